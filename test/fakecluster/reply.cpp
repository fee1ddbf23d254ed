#include "fakecluster/reply.h"

namespace corvanesync::fakecluster {

void WriteBody(httpserver::ResponseWriter& w, int status, std::string_view body, std::string_view content_type) {
  if (!content_type.empty()) w.header().Set("Content-Type", std::string(content_type));
  w.WriteHeader(status);
  if (!body.empty()) (void)w.Write(body);
}

void WriteJsonText(httpserver::ResponseWriter& w, int status, std::string_view json) {
  WriteBody(w, status, json, "application/json; charset=utf-8");
}

void WriteJson(httpserver::ResponseWriter& w, int status, const nlohmann::json& value) {
  // Echoed requests carry whatever bytes the client sent; invalid UTF-8 must
  // not make dump() throw out of the handler.
  WriteJsonText(w, status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void WriteError(httpserver::ResponseWriter& w, const ApiError& err) {
  WriteRecord(w, err.code,
              ErrorEnvelope{.error = true, .code = err.code, .errorNum = err.errorNum, .errorMessage = err.errorMessage});
}

ApiResult<nlohmann::json> ParseBody(const httpserver::Request& req) {
  auto v = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return ApiFail(400, kErrHttpBadParameter, "malformed JSON body");
  return v;
}

}  // namespace corvanesync::fakecluster

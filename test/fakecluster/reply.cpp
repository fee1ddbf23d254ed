#include "fakecluster/reply.h"

namespace corvanesync::fakecluster {

void WriteBody(httpserver::ResponseWriter& w, int status, std::string_view body, std::string_view content_type) {
  if (!content_type.empty()) w.header().Set("Content-Type", std::string(content_type));
  // The whole body is at hand: a large one goes out with its length rather
  // than chunked, so the client has its answer with the last byte, not
  // when the handler has returned and freed what it used.
  if (!body.empty()) w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  // A failed write means the client has gone: no one is left to tell.
  if (!body.empty()) (void)w.Write(body);
}

void WriteError(httpserver::ResponseWriter& w, const ApiError& err) {
  WriteRecord(
      w, err.code,
      ErrorEnvelope{.error = true, .code = err.code, .errorNum = err.errorNum, .errorMessage = err.errorMessage});
}

namespace {

// nlohmann parses deep nesting fine but copies, compares and dumps it
// recursively, so a hostile body could overflow a handler's stack.
constexpr int kMaxBodyDepth = 1000;

bool NestedTooDeeply(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxBodyDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

ApiResult<nlohmann::json> ParseBody(const httpserver::Request& req) {
  if (NestedTooDeeply(req.body)) return ApiFail(400, kErrHttpBadParameter, "JSON body nested too deeply");
  auto v = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return ApiFail(400, kErrHttpBadParameter, "malformed JSON body");
  return v;
}

}  // namespace corvanesync::fakecluster

/*
 * Translates between binary values and JSON at the edge of a request, so that routes handle JSON
 * alone. TakeQuobinBody rewrites the request before a route reads it; QuobinAnswerWriter collects
 * the route's answer, and nothing collected is sent until Finish is called.
 */
#include "fakecluster/quobin_answer.h"

#include "fakecluster/reply.h"
#include "quobin/parser.h"

namespace corvanesync::fakecluster {
namespace {

constexpr std::string_view kQuobinContentType = "application/x-quobin";

// Without a ';' find gives npos and the whole value is compared; "application/json; charset=utf-8"
// is cut to its media type.
bool IsMedia(std::string_view value, std::string_view media) { return value.substr(0, value.find(';')) == media; }

}  // namespace

void TakeQuobinBody(httpserver::Request& req) {
  if (!IsMedia(req.header.Get("Content-Type"), kQuobinContentType) || req.body.empty()) return;
  const quobin::Slice value(req.body);
  auto size = value.ByteSize();
  // The value must fill the body exactly, so trailing bytes leave the request unchanged.
  if (!size || *size != req.body.size()) return;
  auto text = value.JSONString();
  if (!text) return;
  req.body = std::move(*text);
  req.header.Set("Content-Type", "application/json");
}

bool WantsQuobin(const httpserver::Request& req) {
  return req.header.Get("Accept").find(kQuobinContentType) != std::string::npos;
}

// The conversion comes before WriteHeader because it decides the content type, the length and
// whether the answer turns into a 500. The body is moved out, so Finish is meant to be called
// once.
void QuobinAnswerWriter::Finish() {
  std::string body = std::move(body_);
  if (IsMedia(inner_.header().Get("Content-Type"), "application/json") && !body.empty()) {
    auto value = quobin::ParseJSONFromUTF8(body);
    if (!value) return WriteError(inner_, 500, 0, "answer has no binary form: " + value.error().Message());
    body.assign(value->bytes().begin(), value->bytes().end());
    inner_.header().Set("Content-Type", std::string(kQuobinContentType));
  }
  if (!body.empty()) inner_.header().Set("Content-Length", std::to_string(body.size()));
  inner_.WriteHeader(status_.value_or(200));
  // A failed write means the client has gone: no one is left to tell.
  if (!body.empty()) (void)inner_.Write(body);
}

}  // namespace corvanesync::fakecluster

#include "syncapi/server/respond.h"

namespace corvanesync::server {

Status sendJSON(ResponseWriter& w, int status) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  return w.Write("{}");
}

Status sendRaw(ResponseWriter& w, const syncapi::RawAnswer& answer) {
  w.header().Set("Content-Type", answer.ContentType);
  // Known in advance: a large body is not chunked.
  w.header().Set("Content-Length", std::to_string(answer.Body.size()));
  w.WriteHeader(answer.Status);
  return w.Write(answer.Body);
}

void handleError(ResponseWriter& w, const Error& err) {
  const std::string& text = err.Message();
  int code = 0;
  std::string location;
  if (syncapi::IsStatusError(err, &code)) {
    writeError(w, code, text);
  } else if (syncapi::IsRedirectTo(err, &location)) {
    w.header().Set("Location", location);
    writeError(w, 307, text);
  } else if (errors::IsContextDeadlineExpired(err)) {
    writeError(w, 408, text);
  } else if (errors::IsContextCanceled(err)) {
    writeError(w, 500, "context canceled: " + text);
  } else {
    writeError(w, 500, text);
  }
}

void writeError(ResponseWriter& w, int status, std::string_view message) {
  syncapi::ErrorResponse body{.Error = message.empty() ? "Unknown error" : std::string(message)};
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // A record of one string always encodes; a failed write means the client
  // has gone, and no one is left to tell.
  if (auto text = json::Marshal(body)) (void)w.Write(*text);
}

}  // namespace corvanesync::server

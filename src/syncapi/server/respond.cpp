#include "syncapi/server/respond.h"

#include <memory>
#include <span>

namespace corvanesync::server {

namespace {

// A passed-on body goes out in pieces of this size: large enough that the
// writes (and the client's wake-ups) are few, small enough that the client
// has the first bytes while the rest still arrives.
constexpr size_t kRawPiece = size_t{256} << 10;

}  // namespace

Status sendJSON(ResponseWriter& w, int status) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  return w.Write("{}");
}

Status sendRaw(ResponseWriter& w, const syncapi::RawAnswer& head, http::BodyReader& body) {
  // Overwritten before it is read: not cleared first.
  const auto piece = std::make_unique_for_overwrite<char[]>(kRawPiece);
  bool begun = false;
  for (bool more = true; more;) {
    size_t filled = 0;
    while (more && filled < kRawPiece) {
      auto n = body.Read(std::span(piece.get() + filled, kRawPiece - filled));
      if (!n) {
        if (begun) {
          (void)w.Hijack();  // dropped at once: the connection closes
        } else {
          handleError(w, n.error());
        }
        return Fail(n.error());
      }
      filled += *n;
      more = *n > 0;
    }
    if (!begun) {
      if (!head.ContentType.empty()) w.header().Set("Content-Type", head.ContentType);
      // A body whose length is known is not chunked, and its reader can
      // size its buffer once.
      if (head.ContentLength >= 0) w.header().Set("Content-Length", std::to_string(head.ContentLength));
      w.WriteHeader(head.Status);
      begun = true;
    }
    CS_CHECK(w.Write(std::string_view(piece.get(), filled)));
  }
  return Ok();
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

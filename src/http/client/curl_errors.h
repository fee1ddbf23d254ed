// How the libcurl transport reports a failed request: the standard URL and
// network errors, and whether the request reached the wire. Internal to the
// libcurl transport.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace corvanesync::http::detail {

// Says whether a failed request reached the wire.
class WriteFacts final : public ErrorPayload {
 public:
  explicit WriteFacts(bool w) : written(w) {}
  bool written;
};

// `Method "url": inner`, marked with whether the request was written; a
// payload rides on the inner error.
Error UrlError(std::string_view method, std::string_view url, Error inner, bool written,
               std::shared_ptr<const ErrorPayload> payload = nullptr);

// What a failed transfer left behind.
struct Outcome {
  CURLcode code = CURLE_OK;
  long os_errno = 0;
  std::string addr{};
  std::string host{};
  std::string effective_url{};
  std::string message{};
};

// The standard error for what a failed transfer left behind.
Error MapCurlError(const Outcome& o);

// Reads what a failed transfer left behind from its easy handle.
Outcome ReadOutcome(CURL* easy, CURLcode code, const char* errbuf);

}  // namespace corvanesync::http::detail

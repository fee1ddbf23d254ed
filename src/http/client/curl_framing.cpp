/*
 * Refuses a request whose method or header names are not plain tokens, or whose header values hold
 * CR, LF or NUL, and names the first offender in the error.
 */
#include "http/client/curl_framing.h"

#include <string_view>

namespace corvanesync::http::detail {

Status CheckRequestFraming(const Request& req) {
  auto is_token = [](std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
      if (c <= ' ' || c >= 0x7f ||
          std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  if (!is_token(req.method)) return Fail(errors::Newf("invalid method {:?}", req.method));
  for (const auto& [name, value] : req.header.Fields()) {
    if (!is_token(name)) return Fail(errors::Newf("invalid header field name {:?}", name));
    // The explicit length of 3 keeps the NUL in the search set.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(errors::Newf("invalid header field value for {:?}", name));
    }
  }
  return Ok();
}

}  // namespace corvanesync::http::detail

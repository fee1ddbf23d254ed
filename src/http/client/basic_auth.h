// The value of an "Authorization" header for HTTP basic authentication
// (RFC 7617): "Basic " and the padded standard base64 of "user:password".
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvanesync::http {

std::string BasicAuthorization(std::string_view user, std::string_view password);

}  // namespace corvanesync::http

// Percent-encoding of URL parts (RFC 3986) for the client's requests, the
// server core's answers and the drivers' paths: one implementation, through
// Boost.URL. Escapes are written with upper-case hexadecimal digits; every
// function works on bytes (a multi-byte UTF-8 character becomes several
// escapes) and is safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace corvanesync::http {

// One path segment (a name put into a path): letters, digits and
// "-._~:@&=+$" stay, every other byte, "/" included, becomes "%XX".
std::string EscapePathSegment(std::string_view segment);

// A whole path: the bytes a segment may hold unescaped (RFC 3986 "pchar":
// letters, digits, "-._~!$&'()*+,;=:@") and "/" stay.
std::string EscapePath(std::string_view path);

// A key or value of a form-encoded query: letters, digits and "-._~" stay,
// a space becomes "+", every other byte "%XX".
std::string EscapeQueryComponent(std::string_view s);

// Decodes every "%XX" escape and, with `plus_as_space` (form-encoded
// queries), every "+" as a space. A "%" that is not followed by two
// hexadecimal digits fails the whole text.
Result<std::string> PercentDecode(std::string_view s, bool plus_as_space = false);

}  // namespace corvanesync::http

// Digests of this package as lower-case hexadecimal text.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace corvanesync::access {

// 64 hex digits; fails only when the digest cannot be computed.
Result<std::string> Sha256Hex(std::string_view data);
// 40 hex digits; fails only when the digest cannot be computed.
Result<std::string> Sha1Hex(std::string_view data);

}  // namespace corvanesync::access

// Digests of this package as lower-case hexadecimal text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace corvanesync::access {

// 64 hex digits; fails only when the digest cannot be computed.
Result<std::string> Sha256Hex(std::string_view data);
// 40 hex digits; fails only when the digest cannot be computed.
Result<std::string> Sha1Hex(std::string_view data);

// A SHA-256 fed piece by piece, for data too large to hold at once. One
// owner; not safe for concurrent use.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Fails when the digest could not start or take the bytes.
  Status Write(std::string_view data);
  // The 64 hex digits of everything written; ends the digest.
  Result<std::string> HexSum();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvanesync::access

// Secrets sealed for storage in the cluster's agency: AES-256-GCM under a
// key derived by HKDF-SHA-256 from a secret the readers share, written as
// text so that a sealed value takes the place of the plain one in a record:
//
//   "sealed1:" + base64(nonce (12 bytes) | ciphertext | tag (16 bytes))
//
// Each value gets a fresh random nonce. The `context` of Seal (the name of
// the field the value is stored in) is authenticated with it: a sealed text
// opens only under the same key and the same context, so that a value
// copied into another field does not open there.
//
//   auto sealer = CS_TRY(access::SecretSealer::New(masterSecret, "corvanesync synchronization state"));
//   std::string stored = CS_TRY(sealer.Seal(token, "incoming/authentication/clientToken"));
//
// A sealer is a value; Seal and Open are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace corvanesync::access {

// The prefix of a sealed text; its version names the layout above.
inline constexpr std::string_view sealedTextPrefix = "sealed1:";

// Whether `text` is in the sealed form (by its prefix; not whether it opens).
bool IsSealedText(std::string_view text);

// RFC 5869 with SHA-256 and an empty salt: `length` bytes of key material
// from `secret` for the purpose `info`.
Result<std::string> HkdfSha256(std::string_view secret, std::string_view info, size_t length);

class SecretSealer {
 public:
  // The key for `secret` under the fixed `label`; an empty secret fails.
  static Result<SecretSealer> New(std::string_view secret, std::string_view label);
  SecretSealer(const SecretSealer&) = default;
  SecretSealer& operator=(const SecretSealer&) = default;
  ~SecretSealer();

  Result<std::string> Seal(std::string_view plain, std::string_view context) const;
  // The plain value of a sealed text. Fails for a text that is not in the
  // sealed form, is damaged, or was sealed under another key or context;
  // the error never quotes the text.
  Result<std::string> Open(std::string_view text, std::string_view context) const;

 private:
  SecretSealer() = default;
  std::array<unsigned char, 32> key_ = {};
};

}  // namespace corvanesync::access

/*
 * Draws bytes from OpenSSL's generator and maps them to letters and digits. RandomAlphanumeric
 * goes through RandomBytes and turns its error into an exception, because it returns a plain
 * string.
 */
#include "base/utils/random_text.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <string_view>

namespace corvanesync::utils {

std::string RandomAlphanumeric(std::size_t n) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Dropped bytes make the number of rounds vary; n = 0 draws nothing, and n = 100 takes at least
  // four rounds of 32 bytes.
  while (out.size() < n) {
    std::array<unsigned char, 32> raw{};
    if (!RandomBytes(raw)) throw std::runtime_error("RAND_bytes failed");
    for (unsigned char b : raw) {
      // 248 = 4 * 62: dropping the bytes above keeps every character equally likely.
      if (b < 248 && out.size() < n) out += alphabet[b % alphabet.size()];
    }
  }
  return out;
}

Status RandomBytes(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Fail(errors::New("RAND_bytes failed"));
  return Ok();
}

}  // namespace corvanesync::utils

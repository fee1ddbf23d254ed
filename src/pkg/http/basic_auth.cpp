/*
 * Builds the value of a Basic Authorization header from a user and a password.
 */
#include "pkg/http/basic_auth.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace corvanesync::http {

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  const std::string in = fmt::format("{}:{}", user, password);
  // Base64 gives 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a NUL: 5
  // bytes need 8 + 1, and the resize to 8 drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

}  // namespace corvanesync::http

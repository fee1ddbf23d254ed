/*
 * Builds authentication records and flattens them into one text.
 */
#include "syncapi/authentication.h"

#include <fmt/format.h>

namespace corvanesync::syncapi {

// Empty parts keep their colons: secret "s" without a user gives the TLS text followed by ":s::".
std::string Authentication::String() const {
  return fmt::format("{}:{}:{}:{}", TLSAuthentication.String(), JWTSecret, Username, Password);
}

Authentication NewAuthentication(syncapi::TLSAuthentication tlsAuth, std::string jwtSecret) {
  return Authentication{
      .TLSAuthentication = std::move(tlsAuth), .JWTSecret = std::move(jwtSecret), .Username = {}, .Password = {}};
}

}  // namespace corvanesync::syncapi

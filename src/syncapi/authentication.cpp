#include "syncapi/authentication.h"

#include <fmt/format.h>

namespace corvanesync::client {

std::string Authentication::String() const {
  return fmt::format("{}:{}:{}:{}", TLSAuthentication.String(), JWTSecret, Username, Password);
}

Authentication NewAuthentication(tasks::TLSAuthentication tlsAuth, std::string jwtSecret) {
  return Authentication{.TLSAuthentication = std::move(tlsAuth), .JWTSecret = std::move(jwtSecret),
                        .Username = {}, .Password = {}};
}

}  // namespace corvanesync::client

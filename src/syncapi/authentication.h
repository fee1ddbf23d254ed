// The one record with which commands, master and worker describe how to
// reach a cluster or a peer. Held in memory only, never written as JSON.
// Through GetJWTSecret/GetUserName/GetPassword/SetJWTSecret it serves as the
// credential provider of the local database client. A plain value; not
// safe for a write concurrent with reads.
#pragma once

#include <string>

#include "syncapi/tls_authentication.h"

namespace corvanesync::syncapi {

struct Authentication {
  syncapi::TLSAuthentication TLSAuthentication;
  std::string JWTSecret;
  std::string Username;
  std::string Password;

  const std::string& GetJWTSecret() const { return JWTSecret; }
  const std::string& GetUserName() const { return Username; }
  const std::string& GetPassword() const { return Password; }
  void SetJWTSecret(std::string secret) { JWTSecret = std::move(secret); }

  // Compares the TLS parts only.
  bool Equals(const Authentication& other) const { return TLSAuthentication.Equals(other.TLSAuthentication); }
  // The TLS identity text, then ":" and the JWT secret, the user name and
  // the password, each after a ":". Holds secrets in the clear: only for
  // the client-cache key, which is hashed before use; never log it.
  std::string String() const;
};

// An authentication with an empty user name and password.
Authentication NewAuthentication(syncapi::TLSAuthentication tlsAuth, std::string jwtSecret);

}  // namespace corvanesync::syncapi

// Authentication as the database servers check it. A request carries
// "Authorization":
// - "bearer <JWT>" (prefix in any case): an HMAC token signed with the
//   cluster's active secret or one of its passive secrets; "exp", "nbf" and
//   "iat" must hold on the cluster's clock. A token with a
//   "preferred_username" claim speaks for that user (who must exist and be
//   active); one without speaks for the cluster itself (superuser).
// - "Basic <base64 user:password>": an active user with that password.
// Anything else, or nothing, is refused (401).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime/clock.h"
#include "fakecluster/reply.h"
#include "fakecluster/users.h"

namespace corvanesync::fakecluster {

struct Principal {
  // A token signed with the secret itself, without user.
  bool superuser = false;
  std::string user = {};
};

class Authenticator {
 public:
  // An empty secret is replaced by a random one.
  Authenticator(Clock& clock, std::string secret, std::chrono::seconds token_ttl);

  // Replaces the secrets: new tokens are signed with `active`, and tokens
  // signed with it or any of `passive` are accepted. An empty active secret
  // is refused (it would let every token through).
  Status SetSecrets(std::string active, std::vector<std::string> passive = {});
  std::string ActiveSecret() const;

  ApiResult<Principal> Authenticate(std::string_view authorization, const UserStore& users) const;

  // A token for the user, as "/_open/auth" hands out: "preferred_username",
  // "iss" "corvanedb", "iat" now and "exp" now + the token lifetime.
  Result<std::string> IssueToken(std::string_view user) const;

 private:
  Clock& clock_;
  const std::chrono::seconds token_ttl_;
  mutable std::mutex mu_;
  std::string active_;
  std::vector<std::string> passive_;
};

}  // namespace corvanesync::fakecluster

// The client cache: one shared REST client per endpoint source, credentials
// and TLS choice, for the many short-lived users in masters, workers and
// tasks. Clients are built on first use and live as long as the process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors/error.h"
#include "syncapi/authentication.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/endpoint.h"

namespace corvanesync::syncapi {

class Cacher {
 public:
  virtual ~Cacher() = default;
  // The client for the source's endpoints with these credentials; server
  // certificates are verified unless `insecureSkipVerify`.
  virtual Result<std::shared_ptr<API>> GetClient(const EndpointsCreator& source, const Authentication& auth,
                                                 bool insecureSkipVerify) = 0;
};

// Thread-safe. The key is a SHA-1 of the endpoints, the credentials'
// identity text, the fixed-endpoints flag and the skip-verification flag,
// so two callers share a client only when they made the same choices.
// Failures: 412 "no endpoints configured" for a source without endpoints;
// "can not create client: can not create internal|external corvanesync
// client: ..." when a client cannot be built.
class ClientCache final : public Cacher {
 public:
  Result<std::shared_ptr<API>> GetClient(const EndpointsCreator& source, const Authentication& auth,
                                         bool insecureSkipVerify) override;

 private:
  // Held also while a client is built; taken before the HTTP-client
  // cache's lock.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<API>> clients_;
};

// The credentials of `auth`: user name and password when there is a user
// name, else the JWT secret, else the TLS client token as bearer token.
AuthenticationConfig createAuthenticationConfig(const Authentication& auth);

}  // namespace corvanesync::syncapi

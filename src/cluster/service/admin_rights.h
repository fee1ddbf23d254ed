// The check with which the sync master accepts an HTTP basic-authentication
// login: the user must hold the configured grant "rw" on the "_system"
// database of the local cluster. Successful checks are cached for 60 s
// (on `clock`), so a client that sends its credentials with every request
// costs at most one cluster round trip per minute; failures are never
// cached. The cache key is the SHA-1 of "<user>:<password>"; the password
// itself is neither kept nor logged.
//
// Thread-safe: look-ups share a reader lock, inserts and pruning take the
// writer lock, and the check itself runs outside the lock (two requests
// with the same uncached credentials may both ask the cluster).
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "cluster/access/client.h"
#include "http/client/transport.h"

namespace corvanesync::cluster {

inline constexpr Duration basicAuthCacheTTL = std::chrono::seconds(60);

class basicAuth {
 public:
  // `coordinators` gives the endpoints to ask (its version-2 connection's
  // list) and `transport` the connection settings; `log` is the
  // "cluster.auth" logger.
  basicAuth(std::shared_ptr<access::Client> coordinators, std::shared_ptr<http::Transport> transport,
            logging::Logger log, Clock& clock = RealClock());

  // Success from the cache when the same credentials passed less than 60 s
  // ago; otherwise one check against the cluster (blocking, with the
  // version-1 driver's default timeout), cached when it passes. A user
  // without "rw" fails with "Invalid grant. Got '<grant>', needed 'rw'".
  Status VerifyAdminRights(std::string_view userName, std::string_view password);
  // Drops the entries 60 s old or older.
  void cleanupBasicAuthCache();
  size_t cachedLoginsForTest() const;
  // One uncached check.
  Status doVerifyAdminRights(std::string_view userName, std::string_view password) const;

 private:
  const std::shared_ptr<access::Client> coordinators_;
  const std::shared_ptr<http::Transport> transport_;
  const logging::Logger log_;
  Clock& clock_;
  mutable std::shared_mutex mu_;
  // Cache key to the time of the last successful check.
  std::map<std::string, MonoTime> users_;
};

}  // namespace corvanesync::cluster

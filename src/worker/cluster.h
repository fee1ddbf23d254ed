// The local cluster service as the worker and its tasks hold it: made from
// the worker configuration by the worker's creator, it keeps the local
// cluster's JWT secret, which the master may replace while the worker runs.
#pragma once

#include <string>

namespace corvanesync::syncworker {

// Thread-safe.
class Cluster {
 public:
  virtual ~Cluster() = default;
  // Stores `secret` without leading and trailing white space.
  virtual void SetJWTSecret(const std::string& secret) = 0;
  virtual std::string GetJWTSecret() const = 0;
};

}  // namespace corvanesync::syncworker

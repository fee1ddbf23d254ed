// For the package's tests: a credential provider whose secret a test can
// replace, and a local cluster client on a simulated cluster.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "fakecluster/fakecluster.h"
#include "cluster/access/client.h"

namespace corvanesync::access::testing {

class TestAuth final : public ClientAuthProvider {
 public:
  TestAuth(std::string secret, std::string user = "", std::string password = "")
      : secret_(std::move(secret)), user_(std::move(user)), password_(std::move(password)) {}
  std::string GetJWTSecret() const override {
    std::lock_guard lock(mu_);
    return secret_;
  }
  std::string GetPassword() const override { return password_; }
  std::string GetUserName() const override { return user_; }
  void SetJWTSecret(std::string secret) override {
    std::lock_guard lock(mu_);
    secret_ = std::move(secret);
  }

 private:
  mutable std::mutex mu_;
  std::string secret_;
  const std::string user_;
  const std::string password_;
};

// One coordinator (no agents) with the JWT secret "s1".
inline std::unique_ptr<fakecluster::Cluster> StartCluster() {
  fakecluster::ClusterOptions opts;
  opts.coordinators = 1;
  opts.agents = 0;
  opts.jwt_secret = "s1";
  return fakecluster::Cluster::Start(opts).value();
}

}  // namespace corvanesync::access::testing

// For the driver's tests: a selector that always answers one endpoint, and
// a simulated cluster of coordinators.
#pragma once

#include <string>
#include <vector>

#include "driver/v2/connection/connection.h"
#include "fakecluster/fakecluster.h"

namespace corvanesync::connection::testing {

class FixedEndpoint final : public Endpoint {
 public:
  explicit FixedEndpoint(std::string url) : url_(std::move(url)) {}
  Result<std::string> Get(std::string_view, std::string_view, std::string_view) const override { return url_; }
  std::vector<std::string> List() const override { return {url_}; }

 private:
  std::string url_;
};

// A simulated cluster of coordinators only, with a JWT secret; fails the
// test when it cannot start.
inline std::unique_ptr<fakecluster::Cluster> StartCoordinators(int coordinators = 1) {
  fakecluster::ClusterOptions opts;
  opts.coordinators = coordinators;
  opts.agents = 0;
  opts.jwt_secret = "s3cret";
  return fakecluster::Cluster::Start(opts).value();
}

}  // namespace corvanesync::connection::testing

// A LeaderDiscovery over the version-1 driver: the getter hands out the
// cluster's agency connection, which itself finds the leader (it asks the
// agents and takes the reply with a success status, a follower's redirect
// counting as a temporary failure), and the adapter turns it into the
// minimal conn::Connection of the long poll.
//
// The adapter sends with the driver's raw-response slot set, so that the
// reply's bytes are kept as they came; with that slot the agency connection
// asks the agents one after the other, the one that answered last first.
// Safe from several threads as far as the getter is.
#pragma once

#include <functional>
#include <memory>

#include "cluster/agency/cache/state_loader.h"
#include "cluster/agency/conn/connection.h"
#include "driver/v1/connection.h"

namespace corvanesync::agency::cache {

// Returns the driver connection to the agency, or why there is none.
using DriverV1ClientGetter = std::function<Result<std::shared_ptr<driver::Connection>>(const Context&)>;

class DriverV1DiscoveryAdapter final : public LeaderDiscovery {
 public:
  explicit DriverV1DiscoveryAdapter(DriverV1ClientGetter getter) : getter_(std::move(getter)) {}
  // The getter's connection, adapted; "failed to get client" around the
  // getter's error.
  Result<std::shared_ptr<conn::Connection>> Discover(const Context& ctx) override;

 private:
  DriverV1ClientGetter getter_;
};

std::shared_ptr<DriverV1DiscoveryAdapter> NewDriverV1DiscoveryAdapter(DriverV1ClientGetter getter);

// One driver connection as a conn::Connection. Execute fails with
// "NewRequest failed)", "SetBody failed" or "Do failed"; any status is
// returned as it is.
class driverV1AgencyAdapter final : public conn::Connection {
 public:
  explicit driverV1AgencyAdapter(std::shared_ptr<driver::Connection> connection) : connection_(std::move(connection)) {}
  Result<conn::Reply> Execute(const Context& ctx, std::string_view method, std::string_view endpoint,
                              std::optional<std::string> body) override;

 private:
  std::shared_ptr<driver::Connection> connection_;
};

}  // namespace corvanesync::agency::cache

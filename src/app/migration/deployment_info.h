// The facts of the local cluster and of the target deployment that decide
// whether a migration may start, and the rules that compare them.
//
// Plain values and pure functions; safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/v2/corvanedb/version.h"

namespace corvanedb::cloud::data::v1 {
class Deployment;
}

namespace corvanesync::migration {

struct LocalDeploymentInfo {
  corvanedb::Version Version = {};
  int DBServersCount = 0;
  // Bytes in use by the data.
  int64_t DiskUsage = 0;
  // Both at least 1.
  int MaxUsedReplicationFactor = 1;
  int MaxUsedNumberOfShards = 1;
};

struct RemoteDeploymentInfo {
  bool Ready = false;
  std::string Name = {};
  // The lowest server version in the deployment.
  corvanedb::Version Version = {};
  std::string Model = {};
  int DBServersCount = 0;
  // Sum of the DB servers' data volumes, bytes.
  int64_t TotalDiskSpaceAvailable = 0;
  // What the deployment can grow to, bytes; 0 without automatic disk sizing.
  int64_t MaxTotalDiskSpaceAvailable = 0;
  int MaxNumberOfShards = 0;
};

// The largest shard count a deployment supports.
inline constexpr int kMaxNumberOfShards = 1000;

// The facts of the platform's deployment record: the lowest server version,
// the servers of type "Dbserver" and their volumes, the growth limit
// (maximum node disk size in GiB times the DB-server count).
RemoteDeploymentInfo createRemoteDeploymentInfo(const ::corvanedb::cloud::data::v1::Deployment& deployment);

// One message per failed rule, in the rules' order; empty when the local
// cluster fits the target deployment.
std::vector<std::string> CheckDeploymentCompatibility(const LocalDeploymentInfo& local,
                                                      const RemoteDeploymentInfo& remote);

// "1023 B", "1.5 KiB", "10.0 GiB": binary units, one decimal.
std::string humanReadableSize(int64_t bytes);

}  // namespace corvanesync::migration

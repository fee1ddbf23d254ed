/*
 * Condenses a deployment record into plain facts, compares them with the local cluster's facts and
 * turns every broken rule into a message. The comparison does not stop at the first failure, so
 * the caller sees the whole list at once. Sizes stay raw byte counts until a message is built,
 * where humanReadableSize gives them their text.
 */
#include "app/migration/deployment_info.h"

#include <fmt/format.h>

#include "data/v1/data.pb.h"

namespace corvanesync::migration {

RemoteDeploymentInfo createRemoteDeploymentInfo(const ::corvanedb::cloud::data::v1::Deployment& deployment) {
  RemoteDeploymentInfo info;
  bool haveVersion = false;
  for (const auto& server : deployment.status().servers()) {
    const corvanedb::Version version(server.version());
    // The flag lets the first server's version in without comparing it with the
    // default-constructed one; after that only a lower version replaces it. Servers of every type
    // take part, not just DB servers.
    if (!haveVersion || version.CompareTo(info.Version) < 0) {
      info.Version = version;
      haveVersion = true;
    }
    // The match is case-sensitive: a "dbserver" adds neither to the count nor to the bytes.
    if (server.type() == "Dbserver") {
      ++info.DBServersCount;
      info.TotalDiskSpaceAvailable += server.data_volume_info().total_bytes();
    }
  }
  // Both factors are widened first, so the product is formed in 64 bits: 100 GiB per node and 3 DB
  // servers give 300 * 2^30 bytes. An unset node size yields 0, which CheckDeploymentCompatibility
  // reads as no growth limit.
  info.MaxTotalDiskSpaceAvailable = int64_t{deployment.disk_auto_size_settings().maximum_node_disk_size()} *
                                    int64_t{info.DBServersCount} * (int64_t{1} << 30);
  info.Ready = deployment.status().ready();
  info.Name = deployment.name();
  info.Model = deployment.model().model();
  info.MaxNumberOfShards = kMaxNumberOfShards;
  return info;
}

std::vector<std::string> CheckDeploymentCompatibility(const LocalDeploymentInfo& local,
                                                      const RemoteDeploymentInfo& remote) {
  std::vector<std::string> messages;
  if (local.Version.CompareTo(remote.Version) > 0) {
    messages.push_back(
        fmt::format("Target deployment should have the same ({}) or newer version of CorvaneDB. Got '{}'",
                    local.Version.String(), remote.Version.String()));
  }
  if (remote.Model == "developer") {
    messages.push_back(fmt::format("Target deployment has model '{}' which is not supported", remote.Model));
  }
  if (remote.Model == "mevrin" && local.MaxUsedReplicationFactor > 1) {
    messages.push_back(
        fmt::format("Target deployment has solo-slab model, but local cluster uses replication factor {}",
                    local.MaxUsedReplicationFactor));
  }
  if (remote.DBServersCount < local.DBServersCount) {
    messages.push_back(fmt::format("Target deployment has less DB servers running ({}) than required ({})",
                                   remote.DBServersCount, local.DBServersCount));
  }
  // Zero remote DB servers are left to the count rule above, so that one shortage is not reported
  // twice.
  if (remote.DBServersCount != 0 && remote.DBServersCount < local.MaxUsedReplicationFactor) {
    messages.push_back(fmt::format(
        "Local deployment uses collections with replication factor {}, but target deployment can support only {}",
        local.MaxUsedReplicationFactor, remote.DBServersCount));
  }
  if (remote.MaxNumberOfShards < local.MaxUsedNumberOfShards) {
    messages.push_back(fmt::format(
        "Local deployment uses collections with number of shards {}, but target deployment can support only {}.\n"
        "Please contact CorvaneDB Support to start migration with manually-adjusted configuration for your target "
        "deployment.",
        local.MaxUsedNumberOfShards, remote.MaxNumberOfShards));
  }
  // A growth limit, when present, replaces the current volumes instead of adding to them: 20 GiB
  // in use passes against 10 GiB of volumes if the deployment can grow to 20 GiB. Equal sizes pass
  // in both branches.
  if (remote.MaxTotalDiskSpaceAvailable <= 0) {
    if (local.DiskUsage > remote.TotalDiskSpaceAvailable) {
      messages.push_back(fmt::format("Target deployment has less available disk space ({}) than required ({})",
                                     humanReadableSize(remote.TotalDiskSpaceAvailable),
                                     humanReadableSize(local.DiskUsage)));
    }
  } else if (local.DiskUsage > remote.MaxTotalDiskSpaceAvailable) {
    messages.push_back(
        fmt::format("Local requires at least {} disk space, but target deployment can be scaled only up to {}",
                    humanReadableSize(local.DiskUsage), humanReadableSize(remote.MaxTotalDiskSpaceAvailable)));
  }
  return messages;
}

std::string humanReadableSize(int64_t bytes) {
  constexpr int64_t unit = 1024;
  // Negative values also leave here and print as plain bytes.
  if (bytes < unit) return fmt::format("{} B", bytes);
  int64_t divisor = unit;
  int exponent = 0;
  // Each pass moves up one unit while at least 1024 whole units remain. For 10 GiB, n runs
  // 10485760, 10240, 10: two passes give exponent 2 ("G") and divisor 2^30. The largest int64_t
  // stops at exponent 5, the last letter.
  for (int64_t n = bytes >> 10; n >= unit; n >>= 10) {
    divisor *= unit;
    ++exponent;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(bytes) / static_cast<double>(divisor), "KMGTPE"[exponent]);
}

}  // namespace corvanesync::migration

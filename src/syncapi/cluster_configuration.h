// The cluster-configuration answer (a summary of the local cluster for
// compatibility checks) and the small answer records of the sync API.
// Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/event.h"
#include "driver/v1/version.h"
#include "json/record.h"
#include "syncapi/endpoint.h"

namespace corvanesync::syncapi {

struct MasterInfo {
  std::string ID;
  std::string Endpoint;
  bool Leader = false;
  // Its program version.
  std::string Version;
};
CS_RECORD(MasterInfo, CS_FIELD(ID, "id"), CS_FIELD(Endpoint, "endpoint"), CS_FIELD(Leader, "leader"),
          CS_FIELD(Version, "version"))

struct ClusterConfiguration {
  // The database's version record.
  driver::VersionInfo Version;
  int DBServersCount = 0;
  int64_t DiskSpaceTotal = 0;
  int64_t DiskSpaceFree = 0;
  // The deployment has coordinators.
  bool IsCluster = false;
  std::optional<std::vector<MasterInfo>> MastersInfo;
  int MaxUsedReplicationFactor = 0;
  int MaxUsedNumberOfShards = 0;
  // The cluster's upper bound for replication factors.
  int MaxReplicationFactor = 0;
  // The cluster forces single-shard databases.
  bool ForceMevrin = false;
};
CS_RECORD(ClusterConfiguration, CS_FIELD(Version, "versionInfo"), CS_FIELD(DBServersCount, "dbServersCount"),
          CS_FIELD(DiskSpaceTotal, "diskSpaceTotal"), CS_FIELD(DiskSpaceFree, "diskSpaceFree"),
          CS_FIELD(IsCluster, "isCluster"), CS_FIELD(MastersInfo, "mastersInfo"),
          CS_FIELD(MaxUsedReplicationFactor, "maxUsedReplicationFactor"),
          CS_FIELD(MaxUsedNumberOfShards, "maxUsedNumberOfShards"),
          CS_FIELD(MaxReplicationFactor, "maxReplicationFactor"), CS_FIELD(ForceMevrin, "forceMevrin"))

struct MastersResponse {
  std::optional<std::vector<MasterInfo>> Masters;
};
CS_RECORD(MastersResponse, CS_FIELD(Masters, "masters"))

struct EndpointsResponse {
  Endpoint Endpoints;
};
CS_RECORD(EndpointsResponse, CS_FIELD(Endpoints, "endpoints"))

// The prefix of the master's channel names.
struct ChannelPrefixInfo {
  std::string Prefix;
};
CS_RECORD(ChannelPrefixInfo, CS_FIELD(Prefix, "prefix"))

struct MessageTimeoutInfo {
  Duration MessageTimeout{};
};
CS_RECORD(MessageTimeoutInfo, CS_FIELD(MessageTimeout, "messageTimeout"))

struct IsChannelRelevantResponse {
  bool IsRelevant = false;
};
CS_RECORD(IsChannelRelevantResponse, CS_FIELD(IsRelevant, "isRelevant"))

}  // namespace corvanesync::syncapi

// The server-level records of the version-2 driver: the version record, the
// server's mode, role and ID, and the cluster's health.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/runtime/clock.h"
#include "driver/v2/corvanedb/version.h"
#include "json/codec.h"

namespace corvanesync::corvanedb {

struct VersionInfo {
  std::string Server = {};
  corvanedb::Version Version = {};
  std::string License;  // "enterprise" or "community"
  std::map<std::string, nlohmann::json> Details = {};

  bool IsEnterprise() const { return License == "enterprise"; }
  // "<server>, version <version>, license <license>", then, with details, a
  // newline and one "<key>: <value>" line per detail, sorted. Deterministic:
  // the cluster layer compares it to notice a changed version.
  std::string String() const;
};
CS_RECORD(VersionInfo, CS_FIELD(Server, "server", omitempty), CS_FIELD(Version, "version", omitempty),
          CS_FIELD(License, "license", omitempty), CS_FIELD(Details, "details", omitempty))

struct GetVersionOptions {
  std::optional<bool> Details = {};
};

// "default" or "readonly".
using ServerMode = std::string;
inline constexpr std::string_view ServerModeDefault = "default";
inline constexpr std::string_view ServerModeReadOnly = "readonly";

using ServerID = std::string;

// "Single", "SingleActive", "SinglePassive", "DBServer", "Agent",
// "Coordinator" or "Undefined".
using ServerRole = std::string;
inline constexpr std::string_view ServerRoleSingle = "Single";
inline constexpr std::string_view ServerRoleSingleActive = "SingleActive";
inline constexpr std::string_view ServerRoleSinglePassive = "SinglePassive";
inline constexpr std::string_view ServerRoleDBServer = "DBServer";
inline constexpr std::string_view ServerRoleAgent = "Agent";
inline constexpr std::string_view ServerRoleCoordinator = "Coordinator";
inline constexpr std::string_view ServerRoleUndefined = "Undefined";

// One server's entry in the health map. Timestamps stay the RFC 3339 texts
// the server sent.
struct ServerHealth {
  std::string Endpoint = {};
  std::string LastHeartbeatAcked = {};
  std::string LastHeartbeatSent = {};
  std::string LastHeartbeatStatus = {};
  ServerRole Role = {};
  std::string ShortName = {};
  std::string Status = {};
  bool CanBeDeleted = false;
  std::optional<std::string> HostID = {};
  std::optional<corvanedb::Version> Version = {};
  std::optional<std::string> Engine = {};
  std::optional<std::string> SyncStatus = {};
  std::optional<std::string> AdvertisedEndpoint = {};
  std::optional<std::string> Leader = {};
  std::optional<bool> Leading = {};
};
CS_RECORD(ServerHealth, CS_FIELD(Endpoint, "Endpoint"), CS_FIELD(LastHeartbeatAcked, "LastHeartbeatAcked"),
          CS_FIELD(LastHeartbeatSent, "LastHeartbeatSent"), CS_FIELD(LastHeartbeatStatus, "LastHeartbeatStatus"),
          CS_FIELD(Role, "Role"), CS_FIELD(ShortName, "ShortName"), CS_FIELD(Status, "Status"),
          CS_FIELD(CanBeDeleted, "CanBeDeleted"), CS_FIELD(HostID, "Host", omitempty),
          CS_FIELD(Version, "Version", omitempty), CS_FIELD(Engine, "Engine", omitempty),
          CS_FIELD(SyncStatus, "SyncStatus", omitempty), CS_FIELD(AdvertisedEndpoint, "AdvertisedEndpoint", omitempty),
          CS_FIELD(Leader, "Leader", omitempty), CS_FIELD(Leading, "Leading", omitempty))

struct ClusterHealth {
  std::string ID = {};
  std::map<ServerID, ServerHealth> Health = {};
};
CS_RECORD(ClusterHealth, CS_FIELD(ID, "ClusterId"), CS_FIELD(Health, "Health"))

using LogLevels = std::map<std::string, std::string>;
struct LogLevelsGetOptions {
  corvanedb::ServerID ServerID = {};
};
using LogLevelsSetOptions = LogLevelsGetOptions;

// "done" or "pending".
using AsyncJobStatusType = std::string;
// "all", "expired" or "single".
using AsyncJobDeleteType = std::string;

struct AsyncJobListOptions {
  int64_t Count = 0;
};
struct AsyncJobDeleteOptions {
  std::string JobID = {};
  // Seconds since 1970-01-01 UTC; unset is the zero time.
  std::optional<WallTime> Stamp = {};
};

}  // namespace corvanesync::corvanedb

// One DB server as the cluster service knows it, and the rule that turns
// the cluster's health into the list of DB servers.
//
// Values; the list that holds them is guarded by its owner.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "driver/v2/corvanedb/server_info.h"

namespace corvanesync::cluster {

// How long a DB server stays listed after its error began.
inline constexpr Duration serverErrorDropAfter = std::chrono::hours(24);

struct ServerInfo {
  corvanedb::ServerID ID;
  // The endpoint URL without path; empty when it could not be parsed.
  std::string Endpoint;
  std::string HostID;
  // Set when the server is gone or its endpoint is unusable.
  Error Err;
  // When the current error was first seen; zero without one.
  WallTime errorTime{};

  // Same ID, endpoint and host ID, and no error on either or errors with
  // the same text. The error time does not count.
  bool IsEqual(const ServerInfo& other) const;
  // Whether the entry is to be dropped: with an error, its first sight is
  // noted (now, when not yet noted) and true once more than 24 h have passed
  // since; without one the note is cleared and the answer is false.
  bool AdjustErrorTime(Clock& clock);
};

using ServersInfo = std::vector<ServerInfo>;

// The first entry with the ID.
std::pair<ServerInfo, bool> GetServerInfo(const ServersInfo& servers, const corvanedb::ServerID& id);

// One entry per health entry of role "DBServer" (other roles are skipped),
// in the health map's order. An endpoint that cannot be parsed (after the
// driver's scheme names are replaced) leaves the entry's endpoint empty and
// its error set, and is counted as a failed DB-server update.
ServersInfo getDBServersFromHealth(const corvanedb::ClusterHealth& health);

}  // namespace corvanesync::cluster

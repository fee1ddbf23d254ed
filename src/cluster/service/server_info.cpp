/*
 * Compares DB server entries, ages their errors, finds them by ID and builds them from the
 * cluster's health.
 */
#include "cluster/service/server_info.h"

#include "cluster/service/metrics.h"
#include "syncapi/endpoint.h"

namespace corvanesync::cluster {

bool ServerInfo::IsEqual(const ServerInfo& other) const {
  if (ID != other.ID || Endpoint != other.Endpoint || HostID != other.HostID) return false;
  // Past this line both sides hold an error, so comparing the messages is meaningful.
  if (!Err || !other.Err) return !Err && !other.Err;
  return Err.Message() == other.Err.Message();
}

bool ServerInfo::AdjustErrorTime(Clock& clock) {
  if (!Err) {
    errorTime = {};
    return false;
  }
  const WallTime now = clock.Now();
  // Later calls keep the first time, even if the error's text changes. Noted at 10:00, the entry
  // stays through 10:00 the next day and is dropped after that.
  if (errorTime == WallTime{}) errorTime = now;
  return now - errorTime > serverErrorDropAfter;
}

std::pair<ServerInfo, bool> GetServerInfo(const ServersInfo& servers, const corvanedb::ServerID& id) {
  for (const auto& s : servers) {
    if (s.ID == id) return {s, true};
  }
  return {ServerInfo{}, false};
}

ServersInfo getDBServersFromHealth(const corvanedb::ClusterHealth& health) {
  ServersInfo out;
  for (const auto& [id, entry] : health.Health) {
    if (entry.Role != corvanedb::ServerRoleDBServer) continue;
    ServerInfo s{.ID = id, .Endpoint = {}, .HostID = entry.HostID.value_or(""), .Err = {}};
    if (auto endpoint = syncapi::ParseEndpoint(entry.Endpoint, true)) {
      s.Endpoint = *endpoint;
    } else {
      // The entry is still added below, so a server with a bad endpoint stays visible with its
      // error.
      s.Err = endpoint.error();
      clusterMetrics().dbserversUpdates->WithLabelValues("failed").Inc();
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace corvanesync::cluster

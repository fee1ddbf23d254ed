// The DB-server side of the cluster service's state: the merged list of DB
// servers, one client per DB server, the servers' reboot IDs as the agency
// knows them, and the registry of write-ahead-log monitors, one per DB
// server and database, which is emptied for a server that left or
// rebooted.
//
// A server that leaves the health stays listed, marked "server is gone",
// until more than 24 h after its error began; one that comes back keeps its
// place and loses the error.
//
// Thread-safety: every member takes the cache's reader-writer lock. Lock
// order: the cache's lock before a log monitor's own (Update stops
// monitors while it holds it). Nothing here touches the network.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "cluster/service/logger_monitor.h"
#include "cluster/service/server_info.h"
#include "json/record.h"

namespace corvanesync::access {
class Client;
}

namespace corvanesync::cluster {

// One DB server's entry of "/corvane/Current/ServersKnown".
struct ServerKnown {
  int64_t RebootID = 0;
};
CS_RECORD(ServerKnown, CS_FIELD(RebootID, "rebootId"))
using ServersKnown = std::map<corvanedb::ServerID, ServerKnown>;

// The log monitors of one DB server, made while it had `rebootID`.
struct EventMonitor {
  int64_t rebootID = 0;
  std::map<std::string, std::shared_ptr<LoggerMonitor>> databasesMonitor;

  // No error when `rebootID` is at least the monitor's; else the reboot
  // error from the given one to the monitor's.
  Status IsRebooted(int64_t rebootID) const;
};

class DBServerCache {
 public:
  using ClientPtr = std::shared_ptr<access::Client>;

  explicit DBServerCache(Clock& clock = RealClock()) : clock_(clock) {}

  // Merges a list built from the health, replaces the known servers when
  // given, drops the clients of servers that left or carry an error, and
  // stops and drops the log monitors of servers that left ("server is
  // gone") or rebooted (the reboot error). Logs what changed, counts the
  // update and sets the DB-server gauge.
  void Update(const ServersInfo& fromHealth, std::optional<ServersKnown> known, const logging::Logger& log);

  // The list in first-seen order.
  ServersInfo Servers() const;
  // When the last Update ended; zero before the first.
  WallTime LastUpdate() const;
  // The entry of a listed server without error; "dbserver '<id>' found with
  // error" around its error, or "dbserver '<id>' not found" around the
  // cluster-access 404 error.
  Result<ServerInfo> Lookup(const corvanedb::ServerID& id) const;
  // The reboot ID the agency lists for the server, and whether it does.
  std::pair<int64_t, bool> GetRebootID(const corvanedb::ServerID& id) const;

  std::optional<std::string> LocalURL() const;
  void SetLocalURL(std::optional<std::string> url);

  ClientPtr FindClient(const corvanedb::ServerID& id) const;
  // Stores the client made by `make` unless one exists already; returns the
  // stored one. `make` runs under the write lock and must not block on the
  // network.
  Result<ClientPtr> AddClient(const corvanedb::ServerID& id, const std::function<Result<ClientPtr>()>& make);

  // The database's monitor of the server when its registry entry exists;
  // the reboot error when `rebootID` is older than the entry's.
  Result<std::shared_ptr<LoggerMonitor>> FindLoggerMonitor(const corvanedb::ServerID& id, const std::string& database,
                                                           int64_t rebootID) const;
  // As FindLoggerMonitor, but makes the registry entry (with the server's
  // known reboot ID; "unknown reboot ID for DB server <id>" when the agency
  // lists none) and the database's monitor (`make`, under the write lock)
  // when missing.
  Result<std::shared_ptr<LoggerMonitor>> AddLoggerMonitor(const corvanedb::ServerID& id, const std::string& database,
                                                          int64_t rebootID,
                                                          const std::function<std::shared_ptr<LoggerMonitor>()>& make,
                                                          const logging::Logger& log);

 private:
  // Called with mutex held; whether anything changed.
  bool updateCacheDBServers(const ServersInfo& fromHealth);
  // Called with mutex held; the removed servers with the reasons' texts.
  std::map<corvanedb::ServerID, std::string> updateCacheDBServersEventMonitors();

  Clock& clock_;
  mutable std::shared_mutex mutex;
  WallTime lastUpdate{};                                      // guarded by mutex
  std::optional<std::string> localURL;                        // guarded by mutex
  ServersInfo servers;                                        // guarded by mutex
  std::map<corvanedb::ServerID, ClientPtr> clients;           // guarded by mutex
  std::map<corvanedb::ServerID, EventMonitor> eventMonitors;  // guarded by mutex
  ServersKnown serversKnown;                                  // guarded by mutex
};

}  // namespace corvanesync::cluster

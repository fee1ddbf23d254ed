// The cluster service: the local database cluster as a sync master or
// worker sees it. It owns the coordinators' client, follows the cluster's
// health to keep the DB-server list and the agency client current, runs
// the agency's long-poll cache, watches the server mode (worker only), logs
// the cluster's version, and hands out DB-server clients and
// write-ahead-log monitors.
//
// Run drives it: mode detection (every 2 s until it succeeds), then the
// agency-cache loop, in a worker the server-mode watcher, and the main loop
// (every 5 s; after a failed pass ×1.5 up to 30 s; woken early by
// updateClusterHealth). A failed pass never clears what was gathered
// before. The agency client is rebuilt only when the set of agents in the
// health changes.
//
// Every coordinator, agent and DB server is verified against the
// configuration's CA (GetCACertificate), against the system's roots when
// it gives none; the connections count on the "coordinator", "agency" and
// "dbserver" connection meters.
//
// Thread-safety: every operation is safe from any thread. The agency
// state, the server mode, the DB-server cache and the version each have a
// lock of their own; none is held across a network request or together
// with another (the DB-server cache's lock comes before a log monitor's).
// The conditions map and client ID are set once, before the writes that
// use them, and read without a lock.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/trigger/trigger.h"
#include "cluster/access/agency_cache.h"
#include "cluster/access/agency_write.h"
#include "cluster/access/client.h"
#include "cluster/access/inventory.h"
#include "cluster/access/plan.h"
#include "cluster/service/admin_rights.h"
#include "cluster/service/config.h"
#include "cluster/service/dbserver_cache.h"
#include "cluster/service/inventory_monitor.h"
#include "cluster/service/inventory_tasks_cluster.h"
#include "cluster/service/logger_monitor.h"
#include "cluster/service/status_checker.h"
#include "driver/v1/agency/agency.h"
#include "driver/v2/corvanedb/collection_types.h"
#include "driver/v2/corvanedb/server_info.h"
#include "http/client/transport.h"

namespace corvanesync::cluster {

inline constexpr int64_t minMaxDocumentSize = 65536;
inline constexpr Duration clusterSynchronizeEndpointsInterval = std::chrono::seconds(60);
inline constexpr Duration versionCheckInterval = std::chrono::seconds(60);
inline constexpr Duration versionLogInterval = std::chrono::hours(24);

// The main loop's wait after a pass: 5 s after a good one; after a failed
// one the previous wait ×1.5, within 5 s and 30 s.
Duration nextMainLoopDelay(Duration delay, bool failed);
// The server-mode watcher's wait after a failed read: ×1.5, within 2 s
// and 30 s.
Duration nextServerModeDelay(Duration delay);

class Cluster final : public StatusChecker, public access::AgencyController, public InventoryTasksCluster {
 public:
  // The component loggers: "cluster.auth", "cluster.update" and
  // "cluster.logger-events".
  struct Loggers {
    logging::Logger auth;
    logging::Logger update;
    logging::Logger loggerEvents;
  };

  // Fails with "MaxDocumentSize is too low (must be higher than 65536)"
  // below 65536, with "Invalid certificate" when the configuration's CA
  // holds none, or when the coordinators' client cannot be built. Sends
  // nothing.
  static Result<std::unique_ptr<Cluster>> NewCluster(std::shared_ptr<ConfigurationCreator> config, Loggers loggers,
                                                     Clock& clock = RealClock());

  // Blocks until ctx ends and returns its error. A worker also runs the
  // inventory monitor's scan loop and the server-mode watcher.
  Status Run(const Context& ctx, bool isWorker);

  const std::shared_ptr<ConfigurationCreator> Config;
  access::ClusterMode Mode() const override;
  std::shared_ptr<access::Client> Client() const override { return client_; }
  access::AgencyCache& agencyCache() { return *agencyCache_; }
  // The cluster's version number as last read; empty before the first.
  std::string GetVersion() const;
  // The inventory monitor; it watches inventories only while Run runs in a
  // worker.
  InventoryMonitorRegisterer& GetInventoryMonitorRegisterer() { return inventoryMonitor_; }

  // The server mode as the watcher last read it; empty and zero in a master.
  std::pair<corvanedb::ServerMode, WallTime> ServerMode() const override;

  // The agency client; built from the health on first use, afterwards
  // renewed only by the main loop.
  Result<std::shared_ptr<driver::agency::Agency>> Agency(const Context& ctx) override;
  std::string GetAgencyClientID() override { return agencyClientID_; }
  driver::agency::ConditionsMap GetConditions() override { return conditionsMap_; }
  void PreconditionFailed() override { checkLeader_.Fire(); }
  void SetCondition(driver::agency::ConditionsMap conditions) { conditionsMap_ = std::move(conditions); }
  void SetAgencyClientID(std::string id) { agencyClientID_ = std::move(id); }
  Event GetAgencyLeaderTrigger() { return checkLeader_.Done(); }
  std::unique_ptr<trigger::GroupMember> GetAgencyInventoryChangeTrigger() override {
    return agencyCache_->WatchPlanVersion();
  }
  Event GetAgencySyncmasterEndpointsChangeTrigger() { return agencyCache_->SyncmasterEndpointsChange(); }

  // Rebuilds the agency client when the health's agents (sorted) differ
  // from the current ones; "No good agents found" without any, keeping the
  // old client. Called by the main loop.
  Result<std::shared_ptr<driver::agency::Agency>> updateAgency(const corvanedb::ClusterHealth& health);

  // --- DB servers ---------------------------------------------------------
  // One DB server's entry; with `wait`, a failed look-up fires the health
  // refresh, waits the whole duration and looks once more.
  Result<ServerInfo> GetDBServer(const Context& ctx, const corvanedb::ServerID& id,
                                 std::optional<Duration> wait = std::nullopt);
  // The cached list; read from the health when it is empty.
  Result<ServersInfo> DBServers(const Context& ctx);
  // The number of DB servers, at least 1.
  Result<int> MaxReplicationFactor(const Context& ctx) override;
  // The DB server's client, made on first use. A worker pinned to its DB
  // server (SetDBServerLocalURL) reaches only that one: "DB server \"<id>\"
  // is not accessible from this worker" for any other.
  Result<std::shared_ptr<access::Client>> GetDBServerClient(const Context& ctx, const corvanedb::ServerID& id);
  void SetDBServerLocalURL(std::optional<std::string> url) { dbservers_.SetLocalURL(std::move(url)); }
  std::pair<int64_t, bool> GetRebootID(const corvanedb::ServerID& id) const { return dbservers_.GetRebootID(id); }
  // The log monitor of (DB server, database), made on first use;
  // `rebootID` is the one the caller read when it started: an older one
  // than the server's current gives the reboot error.
  Result<std::shared_ptr<LoggerMonitor>> GetLoggerMonitor(const Context& ctx, const corvanedb::ServerID& id,
                                                          const std::string& database, int64_t rebootID);
  // The shard at `shardIndex` (shard-index order) and its leader's entry.
  // In "full" mode: unreadable shards give "GetCollectionShards failed"
  // (counted on the coordinators' tracker), an index out of range or a
  // shard without servers GetShardLeader's not-found error with no shard
  // ID; a leader missing from the DB-server list (looked up with a 2 s
  // wait) gives the shard ID with the look-up's error. A resilient single
  // server answers the collection name and an empty entry: nothing finds
  // its master yet, so callers fail on the empty server ID. Any other mode:
  // "Unknown cluster mode" around PreconditionFailedError.
  struct ShardMaster {
    corvanedb::ShardID shard;
    Result<ServerInfo> master;
  };
  ShardMaster GetShardMaster(const Context& ctx, const std::string& database, const std::string& collection,
                             int shardIndex);
  // The collection with its shards' servers, through the coordinators:
  // "Database failed", "Collection failed" or "Shards failed" around the
  // cause.
  Result<corvanedb::CollectionShards> GetCollectionShards(const Context& ctx, const std::string& database,
                                                          const std::string& collection);
  // The database's inventory as the detected cluster mode reads it.
  Result<access::DatabaseInventory> DatabaseInventory(const Context& ctx, std::string_view database);
  // Fires the refresh of health, DB servers and agency.
  void UpdateClusterHealth() { updateClusterHealth_.Fire(); }

  // The sync master's check of a basic-authentication login
  // (admin_rights.h), cached 60 s on the service's clock; the main loop
  // prunes the cache on every pass.
  Status VerifyAdminRights(std::string_view userName, std::string_view password) {
    return basicAuth_.VerifyAdminRights(userName, password);
  }
  size_t cachedAdminLoginsForTest() const { return basicAuth_.cachedLoginsForTest(); }

 private:
  Cluster(std::shared_ptr<ConfigurationCreator> config, Loggers loggers, Clock& clock,
          std::shared_ptr<access::Client> client, std::shared_ptr<http::Transport> transport);

  Status detectMode(const Context& ctx);
  // One pass of the main loop; the error that ended it, if any.
  Status mainLoopPass(const Context& ctx, bool isWorker, bool& forceCheck);
  void runAgencyCache(const Context& ctx);
  void runServerMode(const Context& ctx);
  void logClusterVersion(const Context& ctx);
  Result<corvanedb::ClusterHealth> getHealth(const Context& ctx);
  Result<ServersKnown> getKnownServers(const Context& ctx);
  ServersInfo updateDBServerInfo(const corvanedb::ClusterHealth& health, std::optional<ServersKnown> known);

  Clock& clock_;
  const Loggers log_;
  const std::shared_ptr<access::Client> client_;
  // Read by tasks on other threads, which may come while Run still
  // detects it.
  mutable std::shared_mutex modeMu_;
  access::ClusterMode mode_;  // guarded by modeMu_

  mutable std::shared_mutex serverModeMu_;
  corvanedb::ServerMode serverMode_;  // guarded by serverModeMu_
  WallTime serverModeUpdate_{};       // guarded by serverModeMu_

  mutable std::shared_mutex agencyMu_;
  WallTime agencyLastCheck_{};                            // guarded by agencyMu_
  std::vector<std::string> agencyEndpoints_;              // guarded by agencyMu_
  std::shared_ptr<access::Client> agencyOwner_;           // guarded by agencyMu_; the agents' client
  std::shared_ptr<driver::agency::Agency> agencyClient_;  // guarded by agencyMu_
  driver::agency::ConditionsMap conditionsMap_;
  std::string agencyClientID_;
  trigger::Trigger checkLeader_;

  std::unique_ptr<access::AgencyCache> agencyCache_;
  DBServerCache dbservers_;
  trigger::Trigger updateClusterHealth_;
  basicAuth basicAuth_;
  inventoryMonitor inventoryMonitor_;

  mutable std::shared_mutex versionMu_;
  WallTime versionLastCheck_{};                        // main loop only
  WallTime versionLastLog_{};                          // main loop only
  std::optional<corvanedb::VersionInfo> lastVersion_;  // guarded by versionMu_
};

}  // namespace corvanesync::cluster

// The DB-server operations of the cluster service.
#include <algorithm>

#include "base/metrics/connection_meter.h"
#include "cluster/access/errors.h"
#include "cluster/access/inventory_readers.h"
#include "cluster/access/shards.h"
#include "cluster/access/status_tracker.h"
#include "cluster/service/client.h"
#include "cluster/service/cluster.h"
#include "driver/v2/corvanedb/collection.h"

namespace corvanesync::cluster {

namespace {
// The log monitor's chunk size, in maximum document sizes.
constexpr int documentToChunkSizeFactor = 10;
// How long GetDBServerClient and GetShardMaster let GetDBServer wait for a server that is not in
// the cache yet.
constexpr Duration kDBServerWait = std::chrono::seconds(2);
}  // namespace

Result<ServersKnown> Cluster::getKnownServers(const Context& ctx) {
  auto agency = CS_TRY_WRAP(Agency(ctx), "failed to get agency client");
  ServersKnown known;
  CS_CHECK(agency->ReadKey(ctx, driver::agency::Key{"corvane", "Current", "ServersKnown"}, known));
  return known;
}

// Rebuilds the server list from a health report and hands it to the shared dbservers_ state
// together with the known servers. Callers that did not read the agency pass nullopt, as DBServers
// does.
ServersInfo Cluster::updateDBServerInfo(const corvanedb::ClusterHealth& health, std::optional<ServersKnown> known) {
  ServersInfo fromHealth = getDBServersFromHealth(health);
  dbservers_.Update(fromHealth, std::move(known), log_.update);
  return fromHealth;
}

// Looks in the cache first. Only a miss with a wait given asks for a health update and then looks
// a second time, and that second outcome is final, error or not.
Result<ServerInfo> Cluster::GetDBServer(const Context& ctx, const corvanedb::ServerID& id,
                                        std::optional<Duration> wait) {
  auto found = dbservers_.Lookup(id);
  if (found || !wait) return found;
  updateClusterHealth_.Fire();
  // Nothing but the context ends this pause early: a server that turns up after 100 ms is still
  // returned only when the full wait is over.
  if (trigger::WaitWithContext(ctx, *wait, clock_) == trigger::Action::ContextDone) return Fail(ctx.Err());
  return dbservers_.Lookup(id);
}

Result<ServersInfo> Cluster::DBServers(const Context& ctx) {
  // An empty list counts as not loaded, so callers that come before the first health update fetch
  // the health themselves and fill the cache for the next ones.
  if (auto cached = dbservers_.Servers(); !cached.empty()) return cached;
  auto health = CS_TRY_WRAP(getHealth(ctx), "getHealth failed");
  return updateDBServerInfo(health, std::nullopt);
}

// A collection cannot have more replicas than there are DB servers: three servers give 3. An empty
// list still gives 1, so that the result is a usable factor.
Result<int> Cluster::MaxReplicationFactor(const Context& ctx) {
  auto servers = CS_TRY_WRAP(DBServers(ctx), "DBServers failed");
  return std::max<int>(1, static_cast<int>(servers.size()));
}

Result<std::shared_ptr<access::Client>> Cluster::GetDBServerClient(const Context& ctx, const corvanedb::ServerID& id) {
  if (auto c = dbservers_.FindClient(id)) return c;
  // Read once, so that the probe, the permission check and the endpoint below all work with the
  // same value.
  const std::optional<std::string> localURL = dbservers_.LocalURL();
  auto newDBServerClient = [&](const std::string& endpoint) -> Result<std::shared_ptr<access::Client>> {
    auto transport =
        CS_TRY(NewClusterTransport(Config->GetCACertificate(), &metrics::NewMetricsDBServerTransportConnection()));
    auto c = newClient(Config, {endpoint}, Duration{}, false, std::move(transport));
    if (!c) return Fail(errors::Wrap(c.error(), "newClient failed"));
    return c;
  };
  corvanedb::ServerID allowed;
  // With a local URL set, the server behind it is asked for its ID through a client that is not
  // added to dbservers_. That ID is the one this worker may reach.
  if (localURL) {
    auto probe = CS_TRY(newDBServerClient(*localURL));
    auto own = CS_TRY_WRAP(probe->ClientV2()->ServerID(ctx), "ServerID failed");
    allowed = own;
  }
  // Comes before the local check below, so an ID that is unknown even after the wait fails here
  // and not as inaccessible.
  auto server = CS_TRY_WRAP(GetDBServer(ctx, id, kDBServerWait), "GetDBServer failed");
  return dbservers_.AddClient(id, [&]() -> Result<std::shared_ptr<access::Client>> {
    std::string endpoint = server.Endpoint;
    if (localURL) {
      if (id != allowed) {
        log_.update.Info()
            .Str("allowed-db-server-id", allowed)
            .Str("allowed-endpoint", *localURL)
            .Str("db-server-id", id)
            .Str("endpoint", server.Endpoint)
            .Msg("DB server is not accessible from this worker");
        return Fail(errors::Newf("DB server \"{}\" is not accessible from this worker", id));
      }
      // The allowed server is reached through the local URL, not through the endpoint that the
      // health report gives for it.
      endpoint = *localURL;
    }
    auto c = CS_TRY(newDBServerClient(endpoint));
    log_.update.Info()
        .Strs("endpoint", std::vector<std::string>{endpoint})
        .Str("host-id", server.HostID)
        .Str("id", id)
        .Msg("New DB server client created");
    return c;
  });
}

// Returns the shard name and its leader as separate results: if only the last server lookup fails,
// the shard name is still filled in.
Cluster::ShardMaster Cluster::GetShardMaster(const Context& ctx, const std::string& database,
                                             const std::string& collection, int shardIndex) {
  const access::ClusterMode mode = Mode();
  // This mode has no shards to look up: the collection's own name stands for the shard and the
  // server info stays empty.
  if (mode == access::ClusterModeResilientSingle) return {collection, ServerInfo{}};
  // Also taken while the mode is still empty, before its detection has succeeded.
  if (mode != access::ClusterModeFull) {
    return {{}, Fail(errors::WithStack(errors::Wrap(access::PreconditionFailedError(), "Unknown cluster mode")))};
  }
  auto shards = GetCollectionShards(ctx, database, collection);
  if (!shards) {
    access::CoordinatorTracker().Track(log_.update, shards.error());
    return {{}, Fail(errors::Wrap(access::DescribeError(shards.error()), "GetCollectionShards failed"))};
  }
  auto leader = access::GetShardLeader(shards->Shards, shardIndex);
  if (!leader) return {{}, Fail(leader.error())};
  auto [shard, server] = *leader;
  return {shard, GetDBServer(ctx, server, kDBServerWait)};
}

Result<corvanedb::CollectionShards> Cluster::GetCollectionShards(const Context& ctx, const std::string& database,
                                                                 const std::string& collection) {
  auto db = CS_TRY_WRAP(client_->ClientV2()->Database(ctx, database), "Database failed");
  auto coll = CS_TRY_WRAP(db->Collection(ctx, collection), "Collection failed");
  auto shards = coll.Shards(ctx, true);
  if (!shards) return Fail(errors::Wrap(shards.error(), "Shards failed"));
  return shards;
}

Result<access::DatabaseInventory> Cluster::DatabaseInventory(const Context& ctx, std::string_view database) {
  return access::GetDatabaseInventory(ctx, *client_, Mode(), database);
}

// Returns the monitor kept for this server, database and reboot ID, or builds one on top of the
// cached server client. A reboot ID that is out of date comes back as an error.
Result<std::shared_ptr<LoggerMonitor>> Cluster::GetLoggerMonitor(const Context& ctx, const corvanedb::ServerID& id,
                                                                 const std::string& database, int64_t rebootID) {
  if (auto m = CS_TRY(dbservers_.FindLoggerMonitor(id, database, rebootID))) return m;
  auto client = CS_TRY_WRAP(GetDBServerClient(ctx, id), "GetDBServerClient failed");
  // Only run by AddLoggerMonitor. The chunk size grows with the configured document size: the
  // default of 524288 gives 5242880.
  auto make = [&] {
    return std::make_shared<LoggerMonitor>(
        LoggerMonitor::Options{.log = log_.loggerEvents.With().Str("dbserver", id).Str("database", database).Build(),
                               .client = client->Replication(),
                               .clusterClient = this,
                               .database = database,
                               .chunkSize = static_cast<int>(documentToChunkSizeFactor * Config->GetMaxDocumentSize()),
                               .dbserverTracker = access::NewDBServerTracker({}),
                               .clock = &clock_});
  };
  return dbservers_.AddLoggerMonitor(id, database, rebootID, make, log_.update);
}

}  // namespace corvanesync::cluster

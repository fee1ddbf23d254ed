/*
 * Watches the cluster's inventory for registered shards and tells their observers when a shard's
 * leader, ID or client changes, or when a collection is replaced or stays missing. Register puts a
 * database into filter_ and wakes run, whose passes copy the filter, fetch inventories and clients
 * without mu_, and then compare and notify under it. A database leaves filter_ once it has been
 * dealt with; while some remain, run comes back with a growing delay, otherwise it idles until a
 * trigger or a timeout. A second thread turns plan changes into full passes, and
 * CreateShardMonitor feeds an observer's channel into its callback.
 */
#include "cluster/service/inventory_monitor.h"

#include <set>
#include <thread>
#include <utility>

#include "base/backoff/error_backoff.h"
#include "base/runtime/thread.h"
#include "base/throttle/throttle.h"
#include "cluster/access/inventory_readers.h"
#include "cluster/access/shards.h"
#include "cluster/service/cluster.h"
#include "cluster/service/metrics.h"
#include "json/time.h"

namespace corvanesync::cluster {

namespace {

constexpr Duration kIdleWait = std::chrono::seconds(300);
constexpr Duration kFullScanInterval = std::chrono::seconds(300);
constexpr Duration kMinCheckDelay = std::chrono::seconds(1);
constexpr Duration kMaxCheckDelay = std::chrono::seconds(30);
constexpr Duration kStillNotFoundAfter = std::chrono::seconds(5);
constexpr Duration kNotFoundTooLong = std::chrono::seconds(300);
constexpr Duration kPlanVersionPause = std::chrono::seconds(1);
constexpr Duration kShardCallbackRetry = std::chrono::seconds(1);

// Returns a reference to the event passed in, so the chain has to be finished with Msg in the same
// statement, while that temporary still lives.
logging::Event& ShardFields(logging::Event&& event, const InventoryMonitorShardData& d) {
  return event.Str("db", d.databaseName)
      .Str("col", d.collectionName)
      .Str("serverID", d.serverID)
      .Str("shardID", d.shardID)
      .Int("shardIndex", d.shardIndex);
}

// RFC 3339 to the second, in UTC.
std::string FormatSince(WallTime t) {
  auto text = json::Time::FromWall(std::chrono::floor<std::chrono::seconds>(t)).Format();
  return text ? *text : std::string();
}

}  // namespace

const Error& ErrAlreadyRegistered() {
  static const Error err = errors::New("shard already registered");
  return err;
}

bool IsAlreadyRegistered(const Error& err) { return errors::IsSentinel(err, ErrAlreadyRegistered()); }

Duration nextInventoryCheckDelay(Duration checkDelay) {
  return backoff::IncreaseDelay(checkDelay, 1.5, kMinCheckDelay, kMaxCheckDelay);
}

// What one pass gathers: the fetches fill the first part under `mu`, the
// comparisons (under the monitor's mutex) the rest.
struct inventoryMonitor::scan {
  databasesFilter filter;

  std::mutex mu;
  std::map<std::string, access::DatabaseInventory> inventories;            // guarded by mu
  std::map<corvanedb::ServerID, std::shared_ptr<access::Client>> clients;  // guarded by mu
  std::set<corvanedb::ServerID> asked;    // guarded by mu; each leader is asked once per scan
  std::map<std::string, Error> failures;  // guarded by mu

  // Databases that must stay in filter_ after this pass, because a fetch failed, a collection has
  // just gone missing or a leader had no client.
  std::set<std::string> checkAgain;
  std::vector<std::string> infos;
  std::vector<std::string> warnings;
  std::vector<InventoryMonitorShardData> changed;
  std::vector<InventoryMonitorShardData> withoutClient;
};

Result<InventoryMonitorRegisterer::Channels> inventoryMonitor::Register(const syncapi::TaskType& taskType,
                                                                        const std::string& database,
                                                                        const std::string& collection,
                                                                        uint16_t shardIndex, bool collectionMonitor) {
  std::lock_guard lock(mu_);
  auto& col = registeredDatabases_[database].collections[collection];
  // A duplicate is refused before any counter moves. The lookups with [] cannot have left empty
  // entries in that case, since the shard found there was already in them.
  if (col.shards.contains(shardIndex)) {
    return Fail(errors::Wrapf(ErrAlreadyRegistered(), "database={} collection={} shard index={}", database, collection,
                              shardIndex));
  }
  // The number serves as a token: if a pass copied 1 and finds 2 at its end, a shard was
  // registered meanwhile and the database stays pending.
  ++filter_[database];
  if (collectionMonitor) ++collectionMonitors_;
  shard s;
  s.shardIndex = shardIndex;
  s.collectionName = collection;
  s.databaseName = database;
  // Room for one value, and senders drop the oldest, so a slow observer gets the latest state and
  // a send does not wait while mu_ is held.
  s.channel = std::make_shared<InventoryShardChannel>(1);
  if (collectionMonitor) s.channelCollection = std::make_shared<InventoryCollectionChannel>(1);
  Channels out{s.channel, s.channelCollection};
  col.shards.emplace(shardIndex, std::move(s));
  ++shardsByType_[taskType];
  trigger_.Fire();
  return out;
}

// An unknown shard is ignored. The task type must be the one given to Register, which does not
// store it in the shard, because the count of that type is lowered here.
void inventoryMonitor::Unregister(const syncapi::TaskType& taskType, const std::string& database,
                                  const std::string& collection, uint16_t shardIndex) {
  std::lock_guard lock(mu_);
  auto db = registeredDatabases_.find(database);
  if (db == registeredDatabases_.end()) return;
  auto col = db->second.collections.find(collection);
  if (col == db->second.collections.end()) return;
  auto sh = col->second.shards.find(shardIndex);
  if (sh == col->second.shards.end()) return;
  // Closing ends the observer's wait: CreateShardMonitor returns when its channel is closed.
  sh->second.channel->Close();
  if (sh->second.channelCollection) {
    sh->second.channelCollection->Close();
    --collectionMonitors_;
  }
  col->second.shards.erase(sh);
  if (col->second.shards.empty()) db->second.collections.erase(col);
  if (db->second.collections.empty()) {
    registeredDatabases_.erase(db);
    // With no shard left there is nothing to compare, so a pending fetch of the database is
    // cancelled too.
    filter_.erase(database);
  }
  // The type stays in the map at zero, so updateMetrics can bring its gauge down to 0.
  --shardsByType_[taskType];
}

Status inventoryMonitor::run(const Context& ctx, Cluster& cluster, const logging::Logger& log) {
  // Watching starts here, not in the listener's thread, so a plan change
  // while that thread starts is not missed.
  std::shared_ptr<trigger::GroupMember> planChanged = cluster.agencyCache().WatchPlanVersion();
  auto listener =
      CS_TRY(StartThread([this, ctx, planChanged, &log] { runInventoryChangeListener(ctx, *planChanged, log); }));
  bool busy = true;
  Duration checkDelay{};
  for (;;) {
    if (busy) {
      checkDelay = nextInventoryCheckDelay(checkDelay);
      // The trigger is not watched here, so registrations during a retry phase wait for the delay
      // and are handled together.
      if (trigger::WaitWithContext(ctx, checkDelay, clock_) == trigger::Action::ContextDone) return Fail(ctx.Err());
    } else {
      if (trigger::WaitWithContextAndTrigger(ctx, kIdleWait, trigger_, clock_) == trigger::Action::ContextDone) {
        return Fail(ctx.Err());
      }
      checkDelay = kMinCheckDelay;
    }
    busy = scanOnce(ctx, cluster, log);
  }
}

// True asks run to come back after the growing delay; false lets it idle. Inventories are fetched
// before mu_ is taken, so Register and Unregister do not wait for the network.
bool inventoryMonitor::scanOnce(const Context& ctx, Cluster& cluster, const logging::Logger& log) {
  scan s;
  s.filter = getDatabasesFilter();
  if (s.filter.empty()) return false;
  getInventories(ctx, cluster, s.filter, s);
  for (const auto& [db, err] : s.failures) {
    log.Warn().Str("db", db).Err(err).Msg("failed fetching cluster inventory");
    s.checkAgain.insert(db);
  }
  if (s.inventories.empty()) return true;

  size_t howManyInTheFilter = 0;
  {
    std::lock_guard lock(mu_);
    informCollectionObservers(s);
    informShardObservers(s);
    for (const auto& [db, token] : s.filter) {
      if (s.checkAgain.contains(db)) continue;
      // A registration during the scan raised the token: keep the database
      // for the next pass, which will see its new shard.
      if (auto it = filter_.find(db); it != filter_.end() && it->second == token) filter_.erase(it);
    }
    howManyInTheFilter = filter_.size();
  }

  for (const auto& m : s.infos) log.Info().Msg(m);
  for (const auto& m : s.warnings) log.Warn().Msg(m);
  for (const auto& d : s.changed) ShardFields(log.Info(), d).Msg("cluster inventory has changed for the shard");
  if (!s.withoutClient.empty() || howManyInTheFilter > 0) {
    for (const auto& d : s.withoutClient) ShardFields(log.Warn(), d).Msg("DB server client does not exist");
    return true;
  }
  // Takes mu_ itself, so it has to come after the locked block above has ended.
  updateMetrics();
  return false;
}

inventoryMonitor::databasesFilter inventoryMonitor::getDatabasesFilter() {
  std::lock_guard lock(mu_);
  const WallTime now = clock_.Now();
  if (triggeredByAgency_ || now - lastFullScan_ > kFullScanInterval) {
    filter_.clear();
    triggeredByAgency_ = false;
  }
  // What is still pending is taken up first; when nothing is, or the filter was just cleared, the
  // pass covers each registered database and restarts the five-minute count.
  if (!filter_.empty()) return filter_;
  lastFullScan_ = now;
  for (const auto& [name, db] : registeredDatabases_) ++filter_[name];
  return filter_;
}

void inventoryMonitor::getInventories(const Context& ctx, Cluster& cluster, const databasesFilter& filter, scan& s) {
  throttle::Throttle fetches(access::defaultGetInventoryInParallel);
  for (const auto& [name, token] : filter) {
    fetches.Add([&ctx, &cluster, &s, db = name]() -> Status {
      auto inventory = access::GetDatabaseInventory(ctx, *cluster.Client(), cluster.Mode(), db);
      if (!inventory) {
        std::lock_guard lock(s.mu);
        s.failures.emplace(db, inventory.error());
        return Ok();
      }
      std::vector<corvanedb::ServerID> leaders;
      for (const auto& col : inventory->Collections) {
        for (const auto& [id, servers] : col.Parameters.Shards) {
          // The first server in a shard's list is its leader; a shard with an empty list has none
          // to ask about.
          if (!servers.empty()) leaders.push_back(servers.front());
        }
      }
      {
        std::lock_guard lock(s.mu);
        s.inventories.emplace(db, std::move(*inventory));
      }
      for (const auto& leader : leaders) {
        {
          std::lock_guard lock(s.mu);
          // Marked before the request, so tasks of other databases with the same leader skip it.
          // If the request fails, the shards concerned end up in withoutClient.
          if (!s.asked.insert(leader).second) continue;
        }
        // Without the lock: an unknown server is waited for (2 s).
        if (auto client = cluster.GetDBServerClient(ctx, leader)) {
          std::lock_guard lock(s.mu);
          s.clients.emplace(leader, std::move(*client));
        }
      }
      return Ok();
    });
  }
  // The fetches never fail; an error here means no worker could start.
  auto notRun = fetches.Run();
  if (notRun.empty()) return;
  std::lock_guard lock(s.mu);
  for (const auto& [name, token] : filter) {
    if (!s.inventories.contains(name)) s.failures.emplace(name, notRun.front());
  }
}

void inventoryMonitor::informCollectionObservers(scan& s) {
  // With no collection observer the tracking is skipped altogether, so InitialID is first learned
  // in a pass after one has registered.
  if (collectionMonitors_ == 0) return;
  const WallTime now = clock_.Now();
  for (const auto& [dbName, inventory] : s.inventories) {
    auto db = registeredDatabases_.find(dbName);
    if (db == registeredDatabases_.end()) continue;
    for (auto& [colName, col] : db->second.collections) {
      bool notify = false;
      if (const auto* found = inventory.CollectionByName(colName)) {
        col.FirstNotFound = WallTime{};
        const std::string& id = found->Parameters.Extended.Info.ID;
        if (col.InitialID.empty()) {
          col.InitialID = id;
        } else if (id != col.InitialID) {
          // InitialID is kept, so each later pass that still sees another ID notifies again.
          s.infos.push_back(
              fmt::format("Collection ID has changed col={} db={} from={} to={}", colName, dbName, col.InitialID, id));
          col.NewID = id;
          notify = true;
        }
      } else if (col.FirstNotFound == WallTime{}) {
        // Example with passes at 0, 6 and 301 s: the first warns and queues another pass, the
        // second logs that the collection is still missing, the third also notifies the observers.
        col.FirstNotFound = now;
        s.checkAgain.insert(dbName);
        s.warnings.push_back(fmt::format("Collection not found col={} db={}", colName, dbName));
      } else {
        const Duration missing = now - col.FirstNotFound;
        if (missing > kStillNotFoundAfter) {
          s.infos.push_back(fmt::format("Collection still not found col={} db={}", colName, dbName));
        }
        if (missing > kNotFoundTooLong) {
          s.infos.push_back(fmt::format("Collection is not found for too long. Canceling tasks. col={} db={} since={}",
                                        colName, dbName, FormatSince(col.FirstNotFound)));
          notify = true;
        }
      }
      if (!notify) continue;
      const InventoryMonitorCollectionData& data = col;
      for (auto& [index, sh] : col.shards) {
        if (sh.channelCollection) sh.channelCollection->SendDroppingOldest(data);
      }
    }
  }
}

void inventoryMonitor::informShardObservers(scan& s) {
  // Call it after the shard's fields are updated, as it takes its snapshot at that moment, for the
  // observer and for the log.
  const auto changed = [&s](shard& sh) {
    const InventoryMonitorShardData& data = sh;
    s.changed.push_back(data);
    sh.channel->SendDroppingOldest(data);
  };
  for (const auto& [dbName, inventory] : s.inventories) {
    auto db = registeredDatabases_.find(dbName);
    if (db == registeredDatabases_.end()) continue;
    for (auto& [colName, col] : db->second.collections) {
      const auto* found = inventory.CollectionByName(colName);
      if (!found) continue;
      const auto sorted = access::SortedShards(found->Parameters.Shards);
      if (sorted.empty()) continue;
      for (auto& [index, sh] : col.shards) {
        // The shard index is a position in the sorted shard list: with 3 shards, 0 to 2 are valid
        // and index 3 loses its server. The emptied fields keep the next pass from notifying
        // again.
        if (index >= sorted.size()) {
          if (!sh.serverID.empty() || sh.DBServerClient) {
            sh.serverID.clear();
            sh.DBServerClient.reset();
            changed(sh);
          }
          continue;
        }
        const auto& planned = sorted[index];
        if (planned.DBServers.empty()) {
          if (!sh.serverID.empty()) {
            sh.serverID.clear();
            sh.DBServerClient.reset();
            changed(sh);
          }
          continue;
        }
        const corvanedb::ServerID& leader = planned.DBServers.front();
        auto client = s.clients.find(leader);
        // The old leader and client stay in place until there is a client for the planned leader,
        // so the observer is not handed a server without one.
        if (client == s.clients.end()) {
          s.checkAgain.insert(dbName);
          InventoryMonitorShardData unchanged = sh;
          s.withoutClient.push_back(std::move(unchanged));
          continue;
        }
        // Clients are compared as pointers, so a new client object for the same leader is passed
        // on too.
        if (client->second != sh.DBServerClient || leader != sh.serverID || planned.ID != sh.shardID) {
          sh.DBServerClient = client->second;
          sh.serverID = leader;
          sh.shardID = planned.ID;
          changed(sh);
        }
      }
    }
  }
}

void inventoryMonitor::updateMetrics() {
  std::lock_guard lock(mu_);
  const Metrics& m = clusterMetrics();
  for (const auto& [type, count] : shardsByType_) {
    m.activeTaskWorkers->WithLabelValues(type).Set(static_cast<double>(count));
  }
  int64_t unknown = 0;
  for (const auto& [dbName, db] : registeredDatabases_) {
    for (const auto& [colName, col] : db.collections) {
      // An empty server ID adds 1: shards not yet resolved by a pass, and those cleared by
      // informShardObservers.
      for (const auto& [index, sh] : col.shards) unknown += sh.serverID.empty();
    }
  }
  m.unknownShardMasterTasks->Set(static_cast<double>(unknown));
}

void inventoryMonitor::runInventoryChangeListener(const Context& ctx, trigger::GroupMember& planChanged,
                                                  const logging::Logger& log) {
  for (;;) {
    if (WaitAny({ctx.Done(), planChanged.Done()}) == 0) return;
    log.Debug().Msg("'inventory changed' callback received for inventory monitor");
    {
      std::lock_guard lock(mu_);
      // The flag makes the next pass cover all registered databases; the trigger alone would wake
      // run but leave a partial filter in place.
      triggeredByAgency_ = true;
      trigger_.Fire();
    }
    // A rate limit rather than a period, so on the real clock: tests that
    // step the loop's clock need not step the listener too.
    if (trigger::WaitWithContext(ctx, kPlanVersionPause) == trigger::Action::ContextDone) return;
  }
}

// Hands received values to the callback until the channel closes or ctx ends. A value the callback
// refuses is offered again after 1 s, unless a newer one arrives first and replaces it.
void CreateShardMonitor(const Context& ctx, InventoryShardChannel& inventoryChannel,
                        const ShardMonitorCallback& onChangeCallback, Clock& clock) {
  std::optional<InventoryMonitorShardData> pending;
  for (;;) {
    std::optional<InventoryMonitorShardData> value;
    if (!pending) {
      auto received = inventoryChannel.Receive(ctx);
      if (!received || !*received) return;
      value = std::move(*received);
    } else {
      auto [action, received, ok] =
          trigger::WaitWithContextAndChannelExt(ctx, kShardCallbackRetry, inventoryChannel, clock);
      if (action == trigger::Action::ContextDone || !ok) return;
      value = action == trigger::Action::Expired ? std::move(pending) : std::move(received);
    }
    const InventoryMonitorShardData& d = *value;
    if (onChangeCallback(ctx, d.shardIndex, d.shardID, d.serverID, d.DBServerClient)) {
      // An optional that was moved from still counts as holding a value, so without this the next
      // round would offer it again.
      pending.reset();
    } else {
      pending = std::move(value);
    }
  }
}

}  // namespace corvanesync::cluster

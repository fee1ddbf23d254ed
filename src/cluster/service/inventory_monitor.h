// The inventory monitor tells each registered shard task which DB server
// leads its shard, and (on request) when its collection was recreated or
// has been missing for long, by watching the cluster inventories of exactly
// the databases that tasks registered for.
//
// Every registration gets a ring channel of one slot for its shard and,
// when it asks for collection notices, another for its collection: the
// monitor never waits for a task, and a task that reads late finds only the
// newest value. Unregister closes them (the task never does); a value still
// unread is delivered before the close.
//
// The scan loop (run, in a worker only) alternates between idle (waits up
// to 300 s or until a registration or a plan-version change wakes it) and
// busy (a fetch failed, a collection went missing, a leader had no client,
// or a registration came in during the scan: scans again after 1 s, then
// ×1.5 up to 30 s). Between full scans only the databases that still have
// something to check are fetched, at most 5 at a time.
//
// Thread-safety: Register, Unregister and run are safe from any thread. One
// mutex guards all registrations; the inventory requests run without it,
// the comparisons and sends under it, so Register and Unregister wait at
// most for one scan's comparisons.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/channel.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/trigger/trigger.h"
#include "cluster/access/client.h"
#include "driver/v2/corvanedb/collection_types.h"
#include "syncapi/task_data.h"

namespace corvanesync::cluster {

class Cluster;

// What a collection channel carries. A zero FirstNotFound with NewID set:
// the collection was recreated under its name; a non-zero FirstNotFound:
// the collection has been missing for more than 300 s since then.
struct InventoryMonitorCollectionData {
  // The ID first seen after the registration's collection entry was made.
  std::string InitialID = {};
  // A later, different ID; empty while the ID is unchanged.
  std::string NewID = {};
  // When a scan first missed the collection; WallTime{} while it is found.
  WallTime FirstNotFound{};
};

// What a shard channel carries: the full current state of one shard.
struct InventoryMonitorShardData {
  // The leader (first DB server of the shard in the plan); empty before the
  // first notice and after a reset.
  corvanedb::ServerID serverID = {};
  // The shard's name at the registered index; kept across a reset.
  corvanedb::ShardID shardID = {};
  uint16_t shardIndex = 0;
  std::string collectionName = {};
  std::string databaseName = {};
  // The leader's client; null whenever serverID is empty.
  std::shared_ptr<access::Client> DBServerClient = {};
};

using InventoryShardChannel = Channel<InventoryMonitorShardData>;
using InventoryCollectionChannel = Channel<InventoryMonitorCollectionData>;

// "shard already registered"; recognised through wrappers with
// IsAlreadyRegistered.
const Error& ErrAlreadyRegistered();
bool IsAlreadyRegistered(const Error& err);

// What the tasks hold of the monitor.
class InventoryMonitorRegisterer {
 public:
  // The reading sides of a registration's channels; `collection` is null
  // without collection notices.
  struct Channels {
    std::shared_ptr<InventoryShardChannel> shard;
    std::shared_ptr<InventoryCollectionChannel> collection;
  };

  // Registers one task's shard and wakes the scan loop. The first shard
  // value follows the first scan in which the shard has a leader with a
  // client; after that a value is sent whenever the leader, its client or
  // the shard's name changes. An index already registered for the database
  // and collection fails with ErrAlreadyRegistered wrapped with
  // "database=<db> collection=<col> shard index=<i>" and changes nothing.
  virtual Result<Channels> Register(const syncapi::TaskType& taskType, const std::string& database,
                                    const std::string& collection, uint16_t shardIndex, bool collectionMonitor) = 0;
  // Ends a registration and closes its channels; an unknown one is ignored.
  virtual void Unregister(const syncapi::TaskType& taskType, const std::string& database, const std::string& collection,
                          uint16_t shardIndex) = 0;

 protected:
  ~InventoryMonitorRegisterer() = default;
};

// The scan loop's wait before a busy pass: ×1.5 (whole nanoseconds),
// within 1 s and 30 s; the first pass after start, or after an idle
// wake-up (checkDelay 1 s), comes after 1 s and 1.5 s.
Duration nextInventoryCheckDelay(Duration checkDelay);

// One per cluster service; the cluster service runs its loop in a worker.
class inventoryMonitor final : public InventoryMonitorRegisterer {
 public:
  // The loop's waits and its 300 s rules run on `clock`; the listener's
  // one-second pause after a plan-version change on the real clock.
  explicit inventoryMonitor(Clock& clock) : clock_(clock) {}
  inventoryMonitor(const inventoryMonitor&) = delete;
  inventoryMonitor& operator=(const inventoryMonitor&) = delete;

  Result<Channels> Register(const syncapi::TaskType& taskType, const std::string& database,
                            const std::string& collection, uint16_t shardIndex, bool collectionMonitor) override;
  void Unregister(const syncapi::TaskType& taskType, const std::string& database, const std::string& collection,
                  uint16_t shardIndex) override;

  // The scan loop and the plan-version listener. Blocks until ctx ends and
  // returns its error. Reads inventories through the cluster's coordinator
  // client and mode, leaders' clients through GetDBServerClient.
  Status run(const Context& ctx, Cluster& cluster, const logging::Logger& log);

 private:
  struct shard : InventoryMonitorShardData {
    std::shared_ptr<InventoryShardChannel> channel;
    std::shared_ptr<InventoryCollectionChannel> channelCollection;  // null without collection notices
  };
  struct collection : InventoryMonitorCollectionData {
    std::map<uint16_t, shard> shards;
  };
  struct database {
    std::map<std::string, collection> collections;
  };
  // Database name -> remove token (the number of registrations it saw).
  using databasesFilter = std::map<std::string, int64_t>;
  struct scan;

  void runInventoryChangeListener(const Context& ctx, trigger::GroupMember& planChanged, const logging::Logger& log);
  databasesFilter getDatabasesFilter();
  static void getInventories(const Context& ctx, Cluster& cluster, const databasesFilter& filter, scan& s);
  // Both called with mu_ held.
  void informCollectionObservers(scan& s);
  void informShardObservers(scan& s);
  void updateMetrics();
  // One pass of the loop; true when it must scan again soon (busy).
  bool scanOnce(const Context& ctx, Cluster& cluster, const logging::Logger& log);

  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, database> registeredDatabases_;  // guarded by mu_
  WallTime lastFullScan_{};                              // guarded by mu_
  databasesFilter filter_;                               // guarded by mu_
  bool triggeredByAgency_ = false;                       // guarded by mu_
  // The registrations that asked for collection notices: collections are
  // checked while there is any, so that a task without notices (receive
  // shard) cannot switch them off for one that has them (send shard).
  int64_t collectionMonitors_ = 0;                     // guarded by mu_
  std::map<syncapi::TaskType, int64_t> shardsByType_;  // guarded by mu_
  trigger::Trigger trigger_;
};

// Called with the shard index, shard ID, leader and leader's client of
// every shard value (empty and null after a reset).
using ShardMonitorCallback =
    std::function<Status(const Context& ctx, int shardIndex, const corvanedb::ShardID& shardID,
                         const corvanedb::ServerID& serverID, std::shared_ptr<access::Client> client)>;

// Runs in the caller's thread until ctx ends or the channel is closed,
// handing each shard value to `onChangeCallback`. A failed value is tried
// again every second (on `clock`) until the callback accepts it or a newer
// value replaces it.
void CreateShardMonitor(const Context& ctx, InventoryShardChannel& inventoryChannel,
                        const ShardMonitorCallback& onChangeCallback, Clock& clock = RealClock());

}  // namespace corvanesync::cluster

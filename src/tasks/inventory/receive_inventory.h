// The receive-inventory task: on the target side, reads the source's
// inventory update messages from the task's data channel and makes the
// target cluster's structure follow the source's. It creates the
// databases the target lacks, adds, changes, recreates and removes
// collections, indexes and views by the inventory diff, removes the
// databases the source no longer lists, and asks its own master to
// synchronize every shard that must be synchronized, or to stop. It never
// writes documents: the shard tasks the master makes do that.
//
// Two sides run together: the receiving side subscribes (for up to 180 s,
// after which the task fails), reassembles messages, commits every piece
// and hands each complete full list to the processing side through a slot
// of one that keeps only the newest; the processing side reconciles one
// message at a time and retries a failed one after 2 s, 3 s, 4.5 s ... up
// to 30 s, unless a newer one arrives.
//
// Names protect the target's data: the source's "_jobs" and "_queues" live
// on the target as "_jobsbackup" and "_queuesbackup"; a source collection
// of such a reserved name is never added or updated; "_graphs", the
// renamed and the reserved collections are never dropped; keel-graph
// collections (a keel child, or a "_local_", "_to_" or "_from_" name) are
// never created, changed or dropped here, while their shards are still
// requested and cancelled like any other's.
//
// Thread-safety: Run's two sides share only the slot; Stop, RenewTokens and
// CleanUp may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/runtime/channel.h"
#include "base/runtime/clock.h"
#include "base/trigger/trigger.h"
#include "cluster/access/status_tracker.h"
#include "cluster/service/inventory_tasks_cluster.h"
#include "driver/v2/corvanedb/collection.h"
#include "driver/v2/corvanedb/view.h"
#include "queue/message.h"
#include "queue/mqueue.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/server/api.h"
#include "syncapi/task_worker.h"
#include "tasks/inventory/diff.h"
#include "tasks/inventory/update_message.h"

namespace corvanesync::inventory {

inline constexpr Duration mqSubscribeTimeout = std::chrono::seconds(180);
inline constexpr Duration mqSubscriptionNextTimeout = std::chrono::seconds(450);
inline constexpr std::size_t msgChanSize = 1;
inline constexpr int shardsEnsureInParallel = 5;

class receiveInventory final : public syncapi::TaskWorker {
 public:
  // Use NewReceiveInventoryWorker.
  receiveInventory(syncapi::CommonConfig config, std::shared_ptr<cluster::InventoryTasksCluster> cluster,
                   server::StatusAPI& statusAPI, std::shared_ptr<queue::MessageQueue> remoteMQ,
                   std::shared_ptr<syncapi::API> masterClient, int64_t minReplicationFactor,
                   int64_t maxReplicationFactor, access::StatusTracker& coordinatorStatus, Clock& clock);

  // Until Stop (no error) or until subscribing failed for 180 s
  // ("runSubscribeAndReceive failed: subscribeAndReceive failed such that
  // task must be ended: subscribe to data channel failed: ...").
  Status Run() override;
  void Stop(bool waitUntilFinished) override;
  Status RenewTokens(const Context& ctx) override;
  // Forgets the total number of shards last reported, so that the next
  // task sends it again.
  Status CleanUp(const Context& ctx) override;

  // The value raised to the task's minimum replication factor, then
  // lowered to its maximum.
  int64_t GetAllowedReplicationFactor(int64_t replicationFactor) const;

 private:
  using Slot = Channel<std::shared_ptr<const UpdateMessage>>;
  struct subscribeResult {
    bool mustEnd = false;
    Error err;
  };

  // Receiving side.
  Status runSubscribeAndReceive(const Context& ctx, Slot& messages);
  subscribeResult subscribeAndReceive(const Context& ctx, Slot& messages);
  void handleMessage(const Context& ctx, queue::MessageQueueSubscription::Message message,
                     queue::DataMessage& collector, Slot& messages);

  // Processing side.
  void processUpdateMessages(const Context& ctx, Slot& messages);
  // Whether the whole message was applied.
  bool processUpdateMessage(const Context& ctx, const UpdateMessage& message);
  Status updateDatabase(const Context& ctx, const DatabaseInventory& source);
  // The value within the target server's replication-factor bounds.
  Result<int64_t> adjustReplicationFactorToAllowedRange(const Context& ctx, int64_t replicationFactor);
  Status removeObsoleteDatabases(const Context& ctx, const std::vector<DatabaseInventory>& databases);
  Status removeObsoleteDatabase(const Context& ctx, const std::string& name,
                                const access::DatabaseInventory& inventory);
  // Asks the master for every shard of the collection, 5 at a time.
  Status ensureSynchronizingShards(const Context& ctx, const std::string& database,
                                   const InventoryCollection& collection);
  Status ensureShardSync(const Context& ctx, const std::string& database, const std::string& collection,
                         int64_t shardIndex);
  Status updateProperties(const Context& ctx, const corvanedb::Database& database, const std::string& collection,
                          const corvanedb::SetCollectionPropertiesOptions& options);

  // Collections, indexes and views of one database.
  Status addCollection(const Context& ctx, const corvanedb::Database& database, const InventoryCollection& remote);
  Status updateCollection(const Context& ctx, const corvanedb::Database& database, const diffCollection& changed);
  // The replication factors, wait-for-sync, write concern and computed
  // values of a changed collection.
  Status updateCollectionProperties(const Context& ctx, const corvanedb::Database& database,
                                    const std::string& targetName, const diffCollection& changed,
                                    const logging::Logger& log);
  Status removeCollection(const Context& ctx, const corvanedb::Database& database, const std::string& reason,
                          const access::CollectionParameters& parameters);
  Status ensureIndexes(const Context& ctx, const corvanedb::Database& database, const std::string& collection,
                       std::vector<InventoryIndex> indexes);
  // Creates the view, or sets the properties of the existing one.
  Status putView(const Context& ctx, const corvanedb::Database& database, InventoryView view, bool create);
  Status addView(const Context& ctx, const corvanedb::Database& database, InventoryView view);
  Status updateView(const Context& ctx, const corvanedb::Database& database, InventoryView view);
  Status removeView(const Context& ctx, const corvanedb::Database& database, const InventoryView& view);

  // Reports a failed call of the target's coordinators; returns `err`.
  Error tracked(const logging::Logger& log, Error err);

  const std::shared_ptr<const syncapi::TaskData> taskData_;
  const logging::Logger log_;
  const std::shared_ptr<cluster::InventoryTasksCluster> cluster_;
  const std::shared_ptr<access::Client> client_;
  server::StatusAPI& statusAPI_;
  const std::shared_ptr<queue::MessageQueue> remoteMQ_;
  const std::shared_ptr<syncapi::MasterAPI> master_;
  const int64_t minReplicationFactor_;
  const int64_t maxReplicationFactor_;
  access::StatusTracker& coordinatorStatus_;
  Clock& clock_;
  ScopedContext root_{WithCancel(Background())};
  trigger::Condition finished_;
  std::atomic<int64_t> lastKnownNumberOfShards_{0};
};

// The task worker of a "receive-inventory" task: reads `remoteMQ`, reports
// the shard total through `statusAPI` (which outlives the task), asks
// `masterClient` (its own master) for shards, and creates collections
// within the replication factors [minReplicationFactor,
// maxReplicationFactor]. Failed calls of the target's coordinators are
// counted on the coordinators' tracker; retry waits are measured on
// `clock`. No I/O.
std::shared_ptr<syncapi::TaskWorker> NewReceiveInventoryWorker(
    syncapi::CommonConfig config, std::shared_ptr<cluster::InventoryTasksCluster> cluster, server::StatusAPI& statusAPI,
    std::shared_ptr<queue::MessageQueue> remoteMQ, std::shared_ptr<syncapi::API> masterClient,
    int64_t minReplicationFactor, int64_t maxReplicationFactor, Clock& clock = RealClock());

}  // namespace corvanesync::inventory

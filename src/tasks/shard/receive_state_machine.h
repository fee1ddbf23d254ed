// The receive-shard state machine: the target side of one shard's
// synchronization. It talks to its peer, the send-shard state machine of
// the source cluster, only through messages: control messages it publishes
// on the task's control channel, data messages the task hands to
// ProcessMessage.
//
// Initial synchronization: a handshake (the sender's restart message, the
// 1001 start request, the 5001 key chunks), then state 2 deletes every
// local chunk that overlaps no source chunk (after truncating the local
// shard when that is much cheaper), state 3 hands every source chunk that
// no local chunk equals to an action (receive_actions.h), at most 25
// pending at a time, and once nothing is left it asks the sender (1010) to
// stream document updates. State 4 applies write-ahead-log events.
//
// Message checks, before any database work: the receiver ID must be this
// task's (empty only for pings and restarts); only the recorded sender is
// heard, except that a restart message from another sender makes it the
// recorded one; counters at or below the last one are duplicates, a gap
// restarts the machine. A malformed message restarts the machine; nothing
// a peer sends can end the process.
//
// Concurrency: one lock guards the machine; every operation holds it for
// its whole length, including the publications (retried up to 300 s) and
// the database work a message or step causes. `Status` alone does not take
// it: it reads the status that the last operation left when it ended (a
// write-ahead-log batch also leaves one as its apply begins), so the
// status loop never waits for a catch-up batch of thousands of events.
// `Run` is called once; the other operations may come from any thread at
// any time. The ping loop runs beside the step loop without the lock.
// `stateNotifierTrigger` is called with the lock held and must neither
// block nor take it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/trigger/trigger.h"
#include "cluster/access/client.h"
#include "cluster/access/key_exchange.h"
#include "cluster/access/replication.h"
#include "cluster/access/restorer.h"
#include "cluster/access/status_tracker.h"
#include "queue/controller.h"
#include "queue/message.h"
#include "queue/publisher.h"
#include "syncapi/shard_status.h"
#include "syncapi/task_worker.h"
#include "tasks/shard/both_sides.h"
#include "tasks/shard/counters.h"
#include "tasks/shard/messages.h"
#include "tasks/shard/receive_actions.h"
#include "tasks/shard/receive_wal_groups.h"

namespace corvanesync::shard {

inline constexpr int defaultRequestedChunkSize = 10000;
inline constexpr Duration minRecentStartIncrementalSyncDelay = std::chrono::seconds(120);
inline constexpr Duration maxRecentStartIncrementalSyncDelay = std::chrono::seconds(1800);
inline constexpr int64_t maxKeyCountToTryTruncateOptimization = 1000;
inline constexpr std::size_t maxPendingActions = 25;

// The status message of a state ("unknown state" for others).
std::string getReceiverStatusMessage(int state);
// The status a state reports to the master.
syncapi::SyncStatus getReceiverSyncStatus(int state);
// The wait before the next re-request of the key chunks: x1.5 within
// [120 s, 1800 s].
Duration nextRecentStartIncrementalSyncDelay(Duration delay);
// Whether a sender in `senderState` is in step with a receiver in
// `receiverState`. States the check skips (sender 9999, receiver 99 and
// 9999) count as in step.
bool isSenderStateInStep(int receiverState, int senderState);
// Whether the local shard should be emptied before the comparison: the
// source has fewer than 1000 keys and the local shard more than twice as
// many documents.
bool shouldTruncateShard(int64_t remoteCount, int64_t localCount);

// What createActions does with one source chunk.
enum class chunkMatch {
  equal,     // exactly one overlapping local chunk, equal in range and hash
  compare,   // some other overlap: compare all keys
  addition,  // no overlap: add all documents
};
chunkMatch classifyChunk(const access::KeysChunkList& overlapping, const access::KeysChunk& chunk);

struct receiveStateMachineConfig {
  int64_t serverID = 0;  // the worker's, for replication batches
  std::string database;
  std::string collection;  // its name in the target cluster
  // Sender ID of every message published, receiver ID incoming data
  // messages must carry.
  std::string taskID;
};

// The restorer for a target collection (the worker's cluster decides).
using RestorerGetter =
    std::function<Result<std::shared_ptr<const access::Restorer>>(const Context&, const access::Collection&)>;

struct receiveStateMachineDeps {
  logging::Logger log;
  RestorerGetter getRestorer;
  // The local cluster's client, reaching the coordinators.
  std::shared_ptr<access::Client> client;
  std::shared_ptr<queue::Publisher> controlPublisher;
  // The worker's task service; outlives the machine.
  syncapi::TaskController* taskController = nullptr;
  // Shared by every task; outlives the machine.
  access::StatusTracker* coordinatorStatus = nullptr;
  std::shared_ptr<access::StatusTracker> dbserverStatus;
  Clock* clock = &RealClock();
};

class receiveStateMachine final : public queue::Controller {
 public:
  receiveStateMachine(receiveStateMachineConfig config, receiveStateMachineDeps deps);
  ~receiveStateMachine() override;

  // Fails the machine from outside: with state 9999 a non-empty reason
  // becomes the failure reason.
  void ChangeState(int state, std::string reason) override;
  // Which DB server leads the shard now. A leader other than the first one
  // seen, or another shard ID, asks the master to recreate the task
  // (ResetTask; its error is returned and the caller asks again).
  corvanesync::Status OnShardChanged(const Context& ctx, int shardIndex, const std::string& shardID,
                                     const std::string& dbServerID, std::shared_ptr<access::Client> client) override;
  // Processes one received data message; what it decides stays in the
  // machine.
  void ProcessMessage(const Context& ctx, const queue::HeaderMessage& header) override;
  // The step loop, until the machine ends or `ctx` ends; then calls
  // `cancelCtx`, closes the control publisher and frees the initial-sync
  // place. Blocks.
  void Run(const Context& ctx, CancelFunc cancelCtx, std::function<void()> stateNotifierTrigger) override;
  // The status the last operation left; never waits for the lock.
  syncapi::SynchronizationStatus Status() override;

  // One pass of the step loop under the lock: the delay until the next,
  // whether the machine ends, the state it ran in, and its failure. Run
  // calls it; tests drive the machine with it while Run is not running.
  struct stepResult {
    Duration delay{};
    bool cancel = false;
    int state = 0;
    corvanesync::Status status = Ok();
  };
  stepResult step(const Context& ctx, Duration lastDelay);

  // The current state.
  int State();

 private:
  friend class chunkAction;
  friend class actionCompareAllKeysOfChunk;

  // Holds mu_ for one operation; as the operation ends, leaves its status
  // for Status().
  class lockedOp {
   public:
    explicit lockedOp(receiveStateMachine& sm) : sm_(sm), lock_(sm.mu_) {}
    ~lockedOp() { sm_.publishStatus(); }
    lockedOp(const lockedOp&) = delete;
    lockedOp& operator=(const lockedOp&) = delete;

   private:
    receiveStateMachine& sm_;
    std::lock_guard<std::mutex> lock_;
  };

  // All below are called with mu_ held.
  void publishStatus();
  Duration onStart(const Context& ctx);
  std::pair<bool, corvanesync::Status> onFailed(const Context& ctx);
  corvanesync::Status sendFailureMessage(const Context& ctx);
  Result<access::Collection> openCollection(const Context& ctx);
  void closeKeyExchange(const Context& ctx, bool resetChunkLists);
  void restart(const Context& ctx);
  void changeState(int newState, bool triggerStateMachine);
  void fail(const std::string& reason);
  void checkValidSenderState(int senderState);
  syncapi::SynchronizationStatus status() const;
  corvanesync::Status publishControl(const Context& ctx, const std::string& actionID,
                                     std::shared_ptr<queue::DataBuilder> payload);
  void notifyState();

  // Message handling.
  void onKeysChunksMessage(const Context& ctx, const queue::HeaderMessage& header, WallTime previousMsgTime);
  void onActionMessage(const Context& ctx, const queue::HeaderMessage& header);
  void onLoggerEventMessage(const Context& ctx, const queue::HeaderMessage& header, WallTime previousMsgTime);
  void onFailMessage(const queue::HeaderMessage& header);
  // Applies one complete batch of write-ahead-log events, grouped as they
  // were read.
  corvanesync::Status processLoggerEvents(const Context& ctx, walGrouping& events, bool databaseReadOnly,
                                          std::size_t msgSize);

  // The key-chunk comparison (states 2 and 3).
  corvanesync::Status compareLocalKeysChunks(const Context& ctx);
  Result<int64_t> tryTruncateShardOptimization(const Context& ctx, int64_t remoteCount);
  corvanesync::Status deleteAllDocumentsInChunk(const Context& ctx, const access::KeysChunk& localChunk,
                                                int localChunkIndex);
  Result<bool> createActions(const Context& ctx);
  corvanesync::Status compareAllKeysOfChunk(const Context& ctx, const access::KeysChunk& chunk, int chunkIndex,
                                            const access::KeysChunkList& localChunks,
                                            const std::vector<int>& localChunkIndices);
  corvanesync::Status requestAdditionOfAllDocumentsOfChunk(const Context& ctx, const access::KeysChunk& chunk,
                                                           int chunkIndex);
  corvanesync::Status onStartSendingDocumentUpdates(const Context& ctx);

  // Empties this task's shard of the target collection and nothing else
  // (receive_truncate_shard.cpp); the write-ahead-log apply and the
  // actions' conflict path both use it.
  corvanesync::Status truncateShard(const Context& ctx, const access::Restorer& restorer,
                                    const access::Collection& col);
  // The keys the shard holds now, read at its leader.
  Result<std::vector<std::string>> shardKeys(const Context& ctx);

  const receiveStateMachineConfig config_;
  const receiveStateMachineDeps deps_;
  Clock& clock_;
  logging::Logger log_;

  std::mutex mu_;
  // Everything below is guarded by mu_.
  struct {
    int current = receiveStateStart;
    WallTime timestamp{};
    bool inSync = false;
  } state_;
  trigger::Trigger changedTrigger_;  // wakes the step loop
  WallTime lastStartIncrementalSyncMsg_{};
  WallTime originalStartIncrementalSyncMsg_{};
  Duration recentStartIncrementalSyncDelay_ = minRecentStartIncrementalSyncDelay;
  int64_t lastMsgCounter_ = 0;
  std::string lastMsgSenderID_;
  WallTime lastMsgTime_{};
  WallTime lastDataChangeTime_{};
  std::string expectedActionID_;
  std::string handshakeID_;
  Duration dataDelay_{};
  std::function<void()> stateNotifierTrigger_;
  struct {
    int requestedChunkSize = defaultRequestedChunkSize;
    std::shared_ptr<access::Batch> currentBatch;
    std::optional<access::KeyExchange> currentKeyExchange;
    queue::DataMessage dataMessage;  // reassembles the 5001
    struct {
      access::KeysChunkList keysChunks;
      std::size_t index = 0;
      int chunksRemoved = 0;
    } local;
    struct {
      IncrementalSyncResponseMessage data;
      std::size_t index = 0;
      int chunksMatched = 0;
    } remote;
  } keyExchange_;
  queue::DataMessage writeAheadLogMessage_;
  struct {
    std::string initialID;
    std::string id;
    std::shared_ptr<access::Client> client;
    std::string shardID;
    int shardIndex = 0;
    WallTime lastChangeTime{};
  } dbserver_;
  actionRegistry incrSyncActions_;
  struct {
    std::string reason;
    bool messageReceived = false;
    bool messageSent = false;
  } failureStatus_;
  bool avoidFailureHandshake_ = false;

  std::mutex statusMu_;
  syncapi::SynchronizationStatus lastStatus_;  // guarded by statusMu_
};

}  // namespace corvanesync::shard

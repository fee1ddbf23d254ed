// The send-shard state machine: the source side of one shard's
// synchronization. It answers the receiver's start request with a
// handshake, takes a replication batch on the shard's leader, sends the
// shard's key chunks, serves the receiver's requests for the keys and
// documents of single chunks, and, once asked, streams the shard's
// write-ahead-log events. It talks to the receiver only through messages:
// data messages on its data publisher, control messages handed to
// ProcessMessage by its task.
//
// States: 0 waiting for a start request (restart messages go out with a
// handshake ID, again after 30 s, 60 s, 120 s... without an answer), 1
// computing the key chunks, 2 serving chunk requests, 3 setting up the
// event stream, 4 streaming, 99 cancelled, 9999 failed. A step loop (Run)
// does each state's work; the failure handshake and the message time-out
// end a failed machine, state 99 ends a cancelled one, and the end of the
// machine ends its task.
//
// Thread-safety: every operation is safe from any thread. One
// reader-writer lock covers the machine: a step, a control message,
// ChangeState, a shard change and the stream's bookkeeping hold it for
// writing for their whole length, publications and database calls
// included; Status holds it for reading. The ping loop and the key-chunk
// keep-alive run beside it without taking it; the stream's two tasks per
// exchange take it only briefly (the sending task publishes without it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/runtime/error_group.h"
#include "base/trigger/trigger.h"
#include "cluster/access/client.h"
#include "cluster/access/key_exchange.h"
#include "cluster/access/status_tracker.h"
#include "cluster/service/cluster.h"
#include "queue/controller.h"
#include "queue/partitioner.h"
#include "queue/publisher.h"
#include "syncapi/task_worker.h"
#include "tasks/shard/both_sides.h"

namespace corvanesync::shard {

inline constexpr int sendStateStart = 0;
inline constexpr int sendStateStartIncrementalSync = 1;
inline constexpr int sendStateKeyChunksSent = 2;
inline constexpr int sendStateStartSendingDocumentUpdates = 3;
inline constexpr int sendStateSendingDocumentUpdates = 4;
inline constexpr int sendStateCancelTask = 99;
inline constexpr int sendStateFailed = 9999;

inline constexpr int minChunkSize = 10;
// The first wait for a start request after a restart message; doubled
// after each unanswered one.
inline constexpr Duration minRestartFromStartTimeout = std::chrono::seconds(30);
// Keep-alives while the key chunks are computed, and after a failed one.
inline constexpr Duration keysChunksKeepAliveInterval = std::chrono::seconds(90);
inline constexpr Duration keysChunksKeepAliveRetryInterval = std::chrono::seconds(2);
// Step delays without a known leader: x1.5 within these bounds.
inline constexpr Duration noShardMasterMinBackoff = std::chrono::milliseconds(100);
inline constexpr Duration noShardMasterMaxBackoff = std::chrono::seconds(5);
inline constexpr Duration stepIdleDelay = std::chrono::hours(1);
inline constexpr Duration stepErrorDelay = std::chrono::seconds(1);
// How long one partition of an answer is tried.
inline constexpr Duration partitionPublishTimeout = std::chrono::seconds(300);
// Event batches waiting between the log monitor and the sending task.
inline constexpr size_t eventBatchBufferSize = 8;
// The sending task looks at the machine at least this often.
inline constexpr Duration eventBatchWait = std::chrono::seconds(30);

// The status message of a state: "waiting for receiver to request a
// start", ..., "unknown state" for a number without a name.
std::string getSenderStatusMessage(int state);

struct sendStateMachineConfig {
  // The worker's numeric server ID, sent to the DB server with the batch
  // and the log listener.
  int64_t serverID = 0;
  std::string database;
  std::string collection;
  // The machine's sender ID in every message it publishes.
  std::string taskID;
};

struct sendStateMachineDeps {
  logging::Logger log;
  std::shared_ptr<queue::Publisher> dataPublisher;
  // The local cluster service; outlives the machine.
  cluster::Cluster* cluster = nullptr;
  // The worker's task service; outlives the machine.
  syncapi::TaskController* TaskController = nullptr;
  // Receives the outcome of failed DB-server calls.
  std::shared_ptr<access::StatusTracker> dbserverStatus;
  // Every wait and time-out of the machine is measured on it.
  Clock* clock = &RealClock();
};

class sendStateMachine final : public queue::StateMachineShardController {
 public:
  sendStateMachine(sendStateMachineConfig config, sendStateMachineDeps deps);
  // Ends and joins whatever the machine still runs.
  ~sendStateMachine() override;
  sendStateMachine(const sendStateMachine&) = delete;
  sendStateMachine& operator=(const sendStateMachine&) = delete;

  bool CanTakeMoreData() override;
  // With the failed state, a non-empty reason becomes the failure reason.
  void ChangeState(int state, std::string reason) override;
  // Logs only: each shard's machine restarts on its own shard change.
  void OnCollectionIDChanged(const std::string& previousID, const std::string& currentID) override;
  // Cancels the machine.
  void OnCollectionNotFound(WallTime since) override;
  // A new shard, or a leader other than the first one seen, cancels the
  // machine (its batch and log belong to the server it began on);
  // otherwise the leader is taken over. Never fails.
  corvanesync::Status OnShardChanged(const Context& ctx, int shardIndex, const std::string& shardID,
                                     const std::string& dbServerID, std::shared_ptr<access::Client> client) override;
  // One control message of the receiver. A message the machine cannot
  // serve (undecodable, a chunk it does not know, a lost predecessor)
  // forces a restart.
  void ProcessMessage(const Context& ctx, const queue::HeaderMessage& header) override;
  // begin, the ping loop, steps until one says stop or `ctx` ends, then
  // the machine is cancelled (unless failed), its batch and publisher are
  // closed, every task it started is joined and `cancelCtx` is called.
  void Run(const Context& ctx, CancelFunc cancelCtx, std::function<void()> stateNotifierTrigger) override;
  syncapi::SynchronizationStatus Status() override;

  // The parts of Run, for a caller that drives the steps itself: begin
  // once, then step; tasks the steps start run until `ctx` ends or the
  // machine is destroyed.
  struct stepResult {
    Duration delay{};
    bool stop = false;
    int state = 0;
    std::string receiverID;
    Error err;
  };
  void begin(const Context& ctx, std::function<void()> stateNotifierTrigger);
  stepResult step(const Context& ctx, Duration lastDelay);

 private:
  struct exchange;

  // Everything below runs with mutex_ held for writing unless it says
  // otherwise.
  Duration onStart(const Context& ctx, const logging::Logger& log);
  void restart(const Context& ctx, const std::string& receiverID);
  void forceStart();
  void changeState(int newState, bool triggerStateMachine);
  corvanesync::Status closeKeyExchange(const Context& ctx);
  corvanesync::Status sendFailureMessage(const Context& ctx);
  std::pair<bool, corvanesync::Status> onFailed(const Context& ctx);
  syncapi::SynchronizationStatus status() const;  // mutex_ held for reading
  void processCommand(const Context& ctx, const queue::HeaderMessage& header);

  corvanesync::Status onStartIncrementalSync(const Context& ctx, int chunkSize, const std::string& receiverID,
                                             const std::string& actionID);
  // Publishes a 5000 every 90 s (2 s after a failure) until `ctx` ends.
  // Runs beside the step without the lock.
  void keepAliveKeysChunks(const Context& ctx, const std::string& receiverID, const std::string& actionID, int state);
  Result<access::KeyRevPairs> chunkKeys(const Context& ctx, const queue::HeaderMessage& header,
                                        const std::optional<access::KeysChunk>& chunk, int chunkIndex);
  corvanesync::Status sendKeysOfChunk(const Context& ctx, const queue::HeaderMessage& header,
                                      const std::optional<access::KeysChunk>& chunk, int chunkIndex);
  corvanesync::Status sendAllDocsOfChunk(const Context& ctx, const queue::HeaderMessage& header,
                                         const std::optional<access::KeysChunk>& chunk, int chunkIndex);
  corvanesync::Status sendSomeDocsOfChunk(const Context& ctx, const queue::HeaderMessage& header,
                                          const std::optional<access::KeysChunk>& chunk, int chunkIndex,
                                          const std::vector<int>& documentIndices);
  // Publishes every partition, each tried for up to 300 s. Needs no lock.
  corvanesync::Status sendBatch(const Context& ctx, queue::Partitioner* partitioner);

  Result<std::string> getCollectionID(const Context& ctx);
  corvanesync::Status onStartSendingDocumentUpdates(const Context& ctx, const std::string& receiverID,
                                                    const std::string& actionID);
  // The exchange's two tasks; they take mutex_ themselves.
  void listenForEvents(const std::shared_ptr<exchange>& ex, std::shared_ptr<cluster::LoggerMonitor> monitor,
                       cluster::LoggerEventPredicate filter);
  void sendEvents(const Context& ctx, const std::shared_ptr<exchange>& ex);
  // Where the sending task waits: a batch, or none when the wait ended
  // otherwise; done when the machine's context ended or the queue closed.
  std::pair<std::optional<cluster::LoggerEventBatch>, bool> waitForEvents(const Context& ctx, exchange& ex);
  bool isStateTheSame(const exchange& ex) const;  // mutex_ held
  // Forces a restart unless the exchange forced one already.
  void forceRestartOnce(exchange& ex);  // mutex_ held for writing

  const sendStateMachineConfig config_;
  const sendStateMachineDeps deps_;
  Clock& clock_;

  mutable std::shared_mutex mutex_;
  int state_ = sendStateStart;
  WallTime lastTransition_{};
  // Wakes the step loop and every streaming exchange's sending task, each
  // of which waits on a member trigger of its own.
  trigger::TriggerGroup changedTrigger_;
  std::shared_ptr<trigger::Trigger> stepTrigger_;
  std::string receiverID_;
  bool forceRestart_ = false;
  std::string actionID_;
  std::string handshakeID_;
  access::Tick lastTick_;
  WallTime lastCommandTime_{};
  int64_t lastCommandCounter_ = 0;
  Duration controlDelay_{};
  std::function<void()> stateNotifierTrigger_;
  struct {
    std::shared_ptr<access::Batch> currentBatch;
    std::shared_ptr<access::KeyExchange> currentKeyExchange;
    int chunkSize = 0;
    // The number of chunks the 5001 listed; requests name one of them.
    size_t chunkCount = 0;
  } keyExchange_;
  struct {
    std::string initialID;
    std::string id;
    std::shared_ptr<access::Client> client;
    std::string collectionID;
    std::string shardID;
    WallTime lastChangeTime{};
  } dbserver_;
  struct {
    std::string reason;
    bool messageReceived = false;
    bool messageSent = false;
  } failureStatus_;
  Duration restartFromStartTimeout_ = minRestartFromStartTimeout;
  bool isNew_ = false;
  bool avoidFailureHandshake_ = false;
  int64_t rebootID_ = 0;
  // The tasks the machine starts (ping loop, stream exchanges), on a
  // context derived from begin's, which runCancel_ ends.
  CancelFunc runCancel_;
  std::unique_ptr<ErrorGroup> tasks_;

  // What the ping builder reads: the last (state, receiver ID) a step
  // reported.
  std::mutex pingMutex_;
  int pingState_ = sendStateStart;
  std::string pingReceiverID_;
};

}  // namespace corvanesync::shard

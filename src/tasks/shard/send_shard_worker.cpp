/*
 * Runs the sending side of one shard as five concurrent jobs around a sendStateMachine. Control
 * messages come from a queue subscription and go to the machine one at a time, while two other
 * jobs pass on collection and shard changes. Each change of the machine's state fires a trigger
 * that wakes the job reporting to the master. All jobs run under one task context, which ends when
 * Stop cancels the root context or when the machine uses the cancel function it was given.
 */
#include "tasks/shard/send_shard_worker.h"

#include "base/retry/retry.h"
#include "base/runtime/error_group.h"
#include "base/trigger/trigger.h"
#include "base/utils/defer.h"
#include "cluster/access/status_tracker.h"
#include "cluster/service/inventory_monitor.h"
#include "tasks/shard/failed_peer.h"
#include "tasks/shard/send_state_machine.h"
#include "tasks/shard/shard_monitor.h"
#include "tasks/shard/task_log.h"

namespace corvanesync::shard {

namespace {

class sendShard final : public syncapi::TaskWorker {
 public:
  // Copies the task data out of the config, so config.TaskData must be set. Nothing is registered
  // or subscribed before Run.
  sendShard(syncapi::CommonConfig config, cluster::Cluster& cluster, std::shared_ptr<queue::MessageQueue> remoteMQ,
            server::StatusAPI& statusAPI, std::shared_ptr<queue::Publisher> publisher, Clock& clock)
      : taskData_(*config.TaskData),
        log_(taskLogger(config)),
        statusAPI_(statusAPI),
        inventoryRegisterer_(cluster.GetInventoryMonitorRegisterer()),
        remoteMQ_(std::move(remoteMQ)),
        clock_(clock),
        root_(WithCancel(Background())),
        stateMachine_(
            std::make_unique<sendStateMachine>(sendStateMachineConfig{.serverID = config.ServerID,
                                                                      .database = taskData_.Database,
                                                                      .collection = taskData_.Collection,
                                                                      .taskID = config.TaskID},
                                               sendStateMachineDeps{.log = log_,
                                                                    .dataPublisher = std::move(publisher),
                                                                    .cluster = &cluster,
                                                                    .TaskController = config.TaskController,
                                                                    .dbserverStatus = access::NewDBServerTracker({}),
                                                                    .clock = &clock})) {}

  // Run's jobs work on the members of this object, so destruction has to wait until Run is over.
  ~sendShard() override { Stop(true); }

  // Passes its context to the status service, unlike updateMasterStatus, which passes none and
  // leaves the entry for the next batch.
  corvanesync::Status CleanUp(const Context& ctx) override {
    return statusAPI_.SendOutgoingStatus(&ctx, statusEntry(stateMachine_->Status()));
  }

  corvanesync::Status RenewTokens(const Context& ctx) override { return remoteMQ_->RenewTokens(ctx); }

  corvanesync::Status Run() override;

  // Cancelling must come before waiting, as nothing else here makes the jobs end. Must not be
  // called with true from one of Run's own jobs: the job would wait for finished_, which is set
  // only after all jobs are done.
  void Stop(bool waitUntilFinished) override {
    root_.cancel()();
    if (waitUntilFinished && running_) finished_.Wait();
  }

 private:
  syncapi::SynchronizationShardStatusRequestEntry statusEntry(syncapi::SynchronizationStatus status) const {
    return {.RemoteID = taskData_.TargetID,
            .Database = taskData_.Database,
            .Collection = taskData_.Collection,
            .ShardIndex = taskData_.ShardIndex,
            .Status = std::move(status)};
  }

  corvanesync::Status runSubscribeAndReceive(const Context& ctx);
  // The bool tells whether the task must end; with false the caller subscribes again. The status
  // is a failure in either case, so its error can be read without a check.
  std::pair<bool, corvanesync::Status> subscribeAndReceive(const Context& ctx);
  // Ends the task with the machine failed for `reason`.
  std::pair<bool, corvanesync::Status> failTask(const std::string& reason, Error err);
  // Queues the machine's status for the worker's next batch to the master
  // when it changed in a way that matters, looked at every 30 s and
  // whenever the machine's state changes, or when the last one is 60 s
  // old.
  void updateMasterStatus(const Context& ctx, trigger::Trigger& stateNotifierTrigger);
  void waitForCollectionEvents(const Context& ctx, cluster::InventoryCollectionChannel& channel);

  // The order of the members matters: the initialiser of stateMachine_ reads taskData_ and log_,
  // so both must be declared before it.
  const syncapi::TaskData taskData_;
  const logging::Logger log_;
  server::StatusAPI& statusAPI_;
  cluster::InventoryMonitorRegisterer& inventoryRegisterer_;
  const std::shared_ptr<queue::MessageQueue> remoteMQ_;
  Clock& clock_;
  ScopedContext root_;
  // Set when Run starts and not cleared afterwards. It keeps Stop from waiting for a Run that was
  // never called.
  std::atomic<bool> running_{false};
  trigger::Condition finished_;
  const std::unique_ptr<sendStateMachine> stateMachine_;
};

corvanesync::Status sendShard::Run() {
  running_ = true;
  // Declared first and therefore run last: a waiting Stop is released only after the jobs have
  // ended and the channels are unregistered. It also fires when the registration below fails.
  utils::Defer finish{[this] { finished_.Set(); }};
  const auto shardIndex = static_cast<uint16_t>(taskData_.ShardIndex);
  auto channels = inventoryRegisterer_.Register(syncapi::TaskTypeSendShard, taskData_.Database, taskData_.Collection,
                                                shardIndex, true);
  if (!channels) return Fail(channels.error());
  utils::Defer unregister{[&] {
    inventoryRegisterer_.Unregister(syncapi::TaskTypeSendShard, taskData_.Database, taskData_.Collection, shardIndex);
  }};

  // Lives outside the block of the group because two of the jobs hold references to it.
  trigger::Trigger stateNotifierTrigger;
  // A child of the root context: Stop reaches the jobs through the root, while the machine can end
  // this task alone through task.cancel().
  ScopedContext task(WithCancel(root_.ctx()));
  corvanesync::Status result;
  {
    ErrorGroup group(task.ctx());
    group.Go([&](const Context& ctx) {
      stateMachine_->Run(ctx, task.cancel(), [&stateNotifierTrigger] { stateNotifierTrigger.Fire(); });
      return Ok();
    });
    // The only job that can return an error; the other four always return Ok.
    group.Go([&](const Context& ctx) -> corvanesync::Status {
      CS_CHECK_WRAP(runSubscribeAndReceive(ctx), "runSubscribeAndReceive failed");
      return Ok();
    });
    group.Go([&](const Context& ctx) {
      // Without a collection channel this job has nothing to watch and ends at once.
      if (channels->collection) waitForCollectionEvents(ctx, *channels->collection);
      return Ok();
    });
    group.Go([&](const Context& ctx) {
      monitorShardChanges(ctx, *channels->shard, *stateMachine_, clock_);
      return Ok();
    });
    group.Go([&](const Context& ctx) {
      updateMasterStatus(ctx, stateNotifierTrigger);
      return Ok();
    });
    result = group.Wait();
  }
  return result;
}

// Keeps a subscription going for the life of the task. Each round ends in an error that either
// ends the task or leads to a pause and a new subscription; the previous delay and the error
// together determine the next delay.
corvanesync::Status sendShard::runSubscribeAndReceive(const Context& ctx) {
  Duration delay = resubscribeClosedDelay;
  for (;;) {
    auto [endTask, s] = subscribeAndReceive(ctx);
    if (endTask) return Fail(errors::Wrap(s.error(), "subscribeAndReceive failed such that task must be ended"));
    const Error err = s ? Error() : s.error();
    // A closed subscription and a cancelled context are ordinary ends and not logged as errors,
    // though they too go through the wait below.
    if (err && !errors::IsSentinel(err, queue::SubscriptionClosedError()) && !errors::IsContextCanceled(err)) {
      log_.Error().Err(err).Msg("Failed to receive messages on control channel");
    }
    delay = nextResubscribeDelay(delay, err);
    // A context that ends during the pause is a normal stop, so it yields Ok.
    if (trigger::WaitWithContext(ctx, delay, clock_) == trigger::Action::ContextDone) return Ok();
  }
}

// The machine is marked failed before the task ends, so its status is already set when CleanUp
// reports it. The true in the result keeps runSubscribeAndReceive from subscribing again.
std::pair<bool, corvanesync::Status> sendShard::failTask(const std::string& reason, Error err) {
  stateMachine_->ChangeState(sendStateFailed, reason);
  return {true, Fail(std::move(err))};
}

// Handles one connection from subscribing to its first fatal error. Failing to subscribe or
// receiving an unusable message ends the task, whereas a failed Next only ends this round.
std::pair<bool, corvanesync::Status> sendShard::subscribeAndReceive(const Context& ctx) {
  const std::string& channel = taskData_.Channels.Control;
  auto conn = remoteMQ_->Connect();
  utils::Defer closeConn{[&] { conn->Close(); }};

  log_.Debug().Str("channel", channel).Msg("subscribing to control channel");
  std::unique_ptr<queue::MessageQueueSubscription> subscription;
  const auto attempt = [&](const Context& tryCtx) -> corvanesync::Status {
    auto sub = conn->Subscribe(tryCtx, channel, taskData_.Database, taskData_.Collection,
                               static_cast<uint64_t>(taskData_.ShardIndex));
    if (sub) {
      subscription = std::move(*sub);
      return Ok();
    }
    log_.Debug().Err(sub.error()).Msg("Failed to subscribe to MQ control channel");
    // A refusal of the peer's master (its receiving task not yet known or
    // assigned, 404 or 412) is tried again until the time is up; only a
    // receiver's shard held as failed ends the tries.
    const Error cause = retry::GetCausePermanentError(sub.error());
    Error err = errors::Wrap(cause, "Subscribe failed");
    if (IsFailedError(cause)) {
      stateMachine_->ChangeState(sendStateFailed, "peer's task failed");
      return Fail(retry::Permanent(std::move(err)));
    }
    return Fail(std::move(err));
  };
  if (auto s = retry::RetryWithContext(ctx, attempt, mqSubscribeTimeout,
                                       static_cast<int>(mqSubscribeTimeout / mqSubscriptionNextTimeout));
      !s) {
    return {true, Fail(errors::Wrap(s.error(), "subscribe to control channel failed"))};
  }
  // Deferred after closeConn and so run before it: the subscription is closed while its connection
  // is still open.
  utils::Defer closeSubscription{[&] { (void)subscription->Close(); }};
  log_.Debug().Str("channel", channel).Msg("subscribed to control channel");

  for (;;) {
    // The receiver's requests wait in the control channel while our data
    // topic is full.
    while (!stateMachine_->CanTakeMoreData()) {
      // On a finished context the break leaves only this inner wait; the ctx.Err() check after
      // Next then ends the call.
      if (trigger::WaitWithContext(ctx, dataTopicFullWait, clock_) == trigger::Action::ContextDone) break;
    }
    // The lambda confines the timed context to a single Next, so every message gets a fresh time
    // limit.
    Result<queue::MessageQueueSubscription::Message> next = [&] {
      ScopedContext nextCtx(WithTimeoutOn(ctx, mqSubscriptionNextTimeout, clock_));
      return subscription->Next(nextCtx.ctx());
    }();
    // Looked at before the result of Next: a message that arrives while the task is stopping is
    // neither processed nor committed.
    if (ctx.Err()) return {false, Fail(ctx.Err())};
    if (!next) {
      if (errors::IsSentinel(next.error(), queue::SubscriptionClosedError())) {
        log_.Debug().Msg("subscription has been closed");
      } else {
        log_.Debug().Err(next.error()).Msg("Failed to get next message from MQ");
      }
      return {false, Fail(next.error())};
    }

    auto header = queue::CreateHeaderMessage(next->bytes);
    if (!header) {
      log_.Warn().Err(header.error()).Msg("failed to decode HeaderMessage");
      return failTask("failed to decode HeaderMessage", errors::Wrap(header.error(), "failed to decode HeaderMessage"));
    }
    // The version must match exactly. A mismatch fails the task before the machine sees the
    // message and before it is committed.
    if (header->MessageVersion != queue::kControlMessageVersion) {
      log_.Error()
          .Int("counter", header->Counter)
          .Int("command", header->Command)
          .Str("expectedVersion", queue::kControlMessageVersion)
          .Str("sender", header->SenderID)
          .Str("version", header->MessageVersion)
          .Msg("invalid message version. Ignoring message");
      const std::string reason = "invalid message version " + header->MessageVersion;
      return failTask(reason, errors::New(reason));
    }
    // Committed only after the machine has handled it, so a message is not given up while its
    // processing is still open. A failed commit is logged and the loop goes on.
    stateMachine_->ProcessMessage(ctx, *header);
    if (auto s = next->commit(ctx); !s) {
      log_.Error()
          .Err(s.error())
          .Int("counter", header->Counter)
          .Int("command", header->Command)
          .Str("sender", header->SenderID)
          .Msg("commit message failed");
    }
  }
}

// The first pass always sends, as there is nothing to compare with. With intervals of 30 s and 60
// s, an unchanged status sent at 0 s is skipped at 30 s and sent again at 60 s; a relevant change
// goes out at the next wake-up.
void sendShard::updateMasterStatus(const Context& ctx, trigger::Trigger& stateNotifierTrigger) {
  std::optional<syncapi::SynchronizationStatus> lastSent;
  MonoTime lastSentAt{};
  while (trigger::WaitWithContextAndTrigger(ctx, minStatusInterval, stateNotifierTrigger, clock_) !=
         trigger::Action::ContextDone) {
    // One snapshot is compared, sent and remembered, so a change made meanwhile by the machine is
    // noticed in the next round.
    syncapi::SynchronizationStatus status = stateMachine_->Status();
    if (lastSent && status.IsSame(*lastSent) && clock_.Monotonic() - lastSentAt < maxStatusInterval) continue;
    // Without a context the status service keeps it for its next batch.
    (void)statusAPI_.SendOutgoingStatus(nullptr, statusEntry(status));
    lastSent = std::move(status);
    lastSentAt = clock_.Monotonic();
  }
}

// Ends quietly when nothing more can be received or an empty value arrives. A default
// FirstNotFound means the collection was found; only then are the IDs compared, so a missing
// collection takes precedence over a changed ID.
void sendShard::waitForCollectionEvents(const Context& ctx, cluster::InventoryCollectionChannel& channel) {
  for (;;) {
    auto value = channel.Receive(ctx);
    if (!value || !*value) return;
    const cluster::InventoryMonitorCollectionData& data = **value;
    if (data.FirstNotFound != WallTime{}) {
      stateMachine_->OnCollectionNotFound(data.FirstNotFound);
    } else if (data.NewID != data.InitialID) {
      stateMachine_->OnCollectionIDChanged(data.InitialID, data.NewID);
    }
  }
}

}  // namespace

// The worker keeps references to cluster, statusAPI and clock, so these must outlive it; remoteMQ
// and publisher are shared.
std::shared_ptr<syncapi::TaskWorker> NewSendShardWorker(syncapi::CommonConfig config, cluster::Cluster& cluster,
                                                        std::shared_ptr<queue::MessageQueue> remoteMQ,
                                                        server::StatusAPI& statusAPI,
                                                        std::shared_ptr<queue::Publisher> publisher, Clock& clock) {
  return std::make_shared<sendShard>(std::move(config), cluster, std::move(remoteMQ), statusAPI, std::move(publisher),
                                     clock);
}

}  // namespace corvanesync::shard

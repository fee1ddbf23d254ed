// The send-shard machine's write-ahead-log streaming: one exchange per
// 1010 (or per listener that ended cleanly), each a listening task attached
// to the leader's log monitor and a sending task that turns the event
// batches into 5010 messages and moves the machine's last tick.
#include <atomic>

#include "cluster/service/errors.h"
#include "cluster/service/logger_event_filter.h"
#include "driver/v2/corvanedb/collection.h"
#include "tasks/shard/messages.h"
#include "tasks/shard/send_state_machine.h"

namespace corvanesync::shard {

// State shared by the two tasks of one exchange. Both hold it through a shared_ptr, so it lives
// until the slower one ends. Batches flow from the listener to the sender through eventBatches;
// the sender answers with cancelListen, which ends the listener, and sendingDone, which the
// listener waits for after a clean end.
struct sendStateMachine::exchange {
  std::string actionID;
  std::string receiverID;
  std::shared_ptr<cluster::LoggerEventBatches> eventBatches;
  Context listenCtx = Background();
  CancelFunc cancelListen;
  // Set by the first of the two tasks that forces a restart.
  std::atomic<bool> forceRestartSent{false};
  // Fixed once the exchange is built, so the listening task can read it without the lock.
  access::Tick initialTick;
  // The value this exchange last saw or wrote in lastTick_. If the two differ, something else has
  // set lastTick_ and this exchange leaves it alone.
  access::Tick prevLastTick;  // guarded by the machine's mutex_
  // The sending task's member of the machine's changedTrigger_.
  std::shared_ptr<trigger::Trigger> changed;
  // Signalled when the sending task has ended.
  Event sendingDone;
  logging::Logger log;
};

// The first successful call looks the ID up on the shard master and keeps it in dbserver_; later
// calls return that copy without a request while it is set.
Result<std::string> sendStateMachine::getCollectionID(const Context& ctx) {
  if (!dbserver_.collectionID.empty()) return dbserver_.collectionID;
  if (!dbserver_.client) return Fail(errors::New("shard master client is nil"));
  auto db = CS_TRY_WRAPF(dbserver_.client->ClientV2()->Database(ctx, config_.database), "could not fetch database: {}",
                         config_.database);
  // On a DB server of a cluster the shard is a collection of its own.
  std::string name;
  const access::ClusterMode mode = deps_.cluster->Mode();
  if (mode == access::ClusterModeFull) {
    name = dbserver_.shardID;
  } else if (mode == access::ClusterModeResilientSingle) {
    name = config_.collection;
  } else {
    return Fail(errors::Newf("unknown cluster mode: {}", mode));
  }
  auto col = CS_TRY_WRAPF(db->Collection(ctx, name), "could not fetch collection: {}", name);
  auto props = CS_TRY_WRAPF(col.Properties(ctx), "could not fetch properties for collection: {}", name);
  const auto& info = props.Extended.Info;
  if (info.Name != name) {
    return Fail(errors::Newf("collection properties return invalid name. Got '{}', expected '{}'", info.Name, name));
  }
  // Stored only after every check has passed, so a failed lookup leaves the cache empty and the
  // next call tries again.
  dbserver_.collectionID = info.GloballyUniqueId;
  return dbserver_.collectionID;
}

// The steps that can fail come first: an early return leaves no task, trigger member or listener
// behind. It takes no lock itself, though it uses state_ and lastTick_, which the tasks below
// touch only under mutex_.
corvanesync::Status sendStateMachine::onStartSendingDocumentUpdates(const Context& ctx, const std::string& receiverID,
                                                                    const std::string& actionID) {
  auto collectionID = CS_TRY_WRAPF(getCollectionID(ctx), "getCollectionID failed for actionID={}", actionID);
  auto monitor = deps_.cluster->GetLoggerMonitor(ctx, dbserver_.id, config_.database, rebootID_);
  if (!monitor) {
    // The batch the comparison used is gone with the reboot: start over.
    if (cluster::IsServerRebooted(monitor.error()) && state_ != sendStateStart) {
      forceRestart_ = true;
      changeState(sendStateStart, true);
    }
    return Fail(errors::Wrap(monitor.error(), "GetLoggerMonitor failed"));
  }

  auto ex = std::make_shared<exchange>();
  ex->actionID = actionID;
  ex->receiverID = receiverID;
  ex->eventBatches = std::make_shared<cluster::LoggerEventBatches>(eventBatchBufferSize);
  // Derived from the task group's context, not from ctx, because the listener goes on after this
  // call has returned.
  auto [listenCtx, cancelListen] = WithCancel(tasks_->ctx());
  ex->listenCtx = listenCtx;
  ex->cancelListen = cancelListen;
  // Starting both from lastTick_ makes the listener resume where the previous exchange stopped,
  // and lets the first tick update in sendEvents pass its comparison.
  ex->initialTick = ex->prevLastTick = lastTick_;
  ex->changed = changedTrigger_.Add();
  ex->log = deps_.log.With().Str("db", config_.database).Str("actionID", actionID).Str("colID", collectionID).Build();
  auto filter = cluster::CreateLoggerEventFilter(config_.database, collectionID);
  tasks_->Go([this, ex, monitor = *monitor, filter = std::move(filter)](const Context&) {
    listenForEvents(ex, monitor, filter);
    return Ok();
  });
  tasks_->Go([this, ex](const Context& c) {
    sendEvents(c, ex);
    return Ok();
  });
  changeState(sendStateSendingDocumentUpdates, true);
  return Ok();
}

// The action ID is compared too, since a newer 1010 leads to the same state: after "stream-2"
// replaces "stream-1", only the ID tells the old exchange that it is over. Callers hold mutex_,
// shared or exclusive.
bool sendStateMachine::isStateTheSame(const exchange& ex) const {
  return state_ == sendStateSendingDocumentUpdates && actionID_ == ex.actionID;
}

// Callers hold mutex_ exclusively. The flag is used up even when the machine is already in the
// start state, so this exchange can't disturb a later handshake.
void sendStateMachine::forceRestartOnce(exchange& ex) {
  bool expected = false;
  if (!ex.forceRestartSent.compare_exchange_strong(expected, true)) return;
  if (state_ == sendStateStart) return;
  forceRestart_ = true;
  changeState(sendStateStart, true);
}

void sendStateMachine::listenForEvents(const std::shared_ptr<exchange>& ex,
                                       std::shared_ptr<cluster::LoggerMonitor> monitor,
                                       cluster::LoggerEventPredicate filter) {
  ex->log.Info().Str("initial-tick", ex->initialTick).Msg("adding listener");
  const corvanesync::Status listened =
      monitor->Listen(ex->listenCtx, config_.serverID, ex->initialTick, std::move(filter), ex->eventBatches);
  const Error err = listened ? Error() : listened.error();
  ex->log.Info().Err(err).Str("initial-tick", ex->initialTick).Msg("ending listener");
  if (!err) {
    // The next exchange starts from the tick the sending task reached, so
    // it must have taken every batch this listener delivered (the queue is
    // closed by now, so it ends once it has).
    WaitAny({ex->sendingDone});
    // Taken only after the wait: the sending task needs mutex_ to finish its batches, so waiting
    // with it held would block both tasks.
    std::unique_lock lock(mutex_);
    if (isStateTheSame(*ex)) changeState(sendStateStartSendingDocumentUpdates, true);
    return;
  }
  // The sending task cancels listenCtx whenever it ends, so a cancellation is a normal end and
  // must not cause a restart.
  if (errors::IsContextCanceled(err)) return;
  std::unique_lock lock(mutex_);
  forceRestartOnce(*ex);
}

// Three outcomes: a batch with false; no batch with false, which only asks the caller to check the
// state again; no batch with true, which ends the sending task.
std::pair<std::optional<cluster::LoggerEventBatch>, bool> sendStateMachine::waitForEvents(const Context& ctx,
                                                                                          exchange& ex) {
  trigger::Expiry expiry(eventBatchWait, clock_);
  const Event changed = ex.changed->Done();
  for (;;) {
    const int fired = expiry.Wait({ctx.Done(), ex.eventBatches->Readable(), changed});
    if (fired == 0) return {std::nullopt, true};
    if (fired != 1) return {std::nullopt, false};
    if (auto batch = ex.eventBatches->TryReceive()) return {std::move(batch), false};
    // Checked after TryReceive, so batches still queued when the queue closes are handed out
    // first. If it is merely empty, the loop waits again.
    if (ex.eventBatches->Drained()) return {std::nullopt, true};
  }
}

// Each batch goes through a state check, the publication and then the tick update. Every exit is a
// break, so the cleanup after the loop always runs.
void sendStateMachine::sendEvents(const Context& ctx, const std::shared_ptr<exchange>& ex) {
  for (;;) {
    auto [batch, done] = waitForEvents(ctx, *ex);
    if (done) {
      if (ctx.Err()) {
        ex->log.Info().Msg("Context canceled, stopping logger event listener");
      } else {
        ex->log.Debug().Msg("eventBatches channel has been closed");
      }
      break;
    }
    int state = 0;
    {
      std::shared_lock lock(mutex_);
      // A batch already taken is dropped here without moving the tick.
      if (!isStateTheSame(*ex)) {
        ex->log.Info().Msg("Current state has changed, stopping logger event listener");
        break;
      }
      // Copied so that the lock is released before publishing.
      state = state_;
    }
    if (!batch) continue;
    if (batch->SendToReceiver) {
      const logging::Logger log = ex->log.With()
                                      .Int("events", batch->Events.size())
                                      .Bool("readonly", batch->DatabaseReadOnly)
                                      .Str("batch-firstTick", batch->FirstTick)
                                      .Str("batch-lastTick", batch->LastTick)
                                      .Build();
      auto payload = std::make_shared<WriteAheadLogEvent>();
      payload->Events = std::move(batch->Events);
      payload->DatabaseReadOnly = batch->DatabaseReadOnly;
      queue::OnePartition message(
          queue::NewDataMessage(config_.taskID, ex->receiverID, ex->actionID, state, std::move(payload)));
      const MonoTime start = clock_.Monotonic();
      if (auto s = sendBatch(ctx, &message); !s) {
        log.Error()
            .Err(s.error())
            .Dur("duration", clock_.Monotonic() - start)
            .Str("receiver", ex->receiverID)
            .Msg("failed to publish event message, restarting");
        std::unique_lock lock(mutex_);
        forceRestartOnce(*ex);
        break;
      }
      log.Debug().Dur("duration", clock_.Monotonic() - start).Msg("LoggerEvent message has been published");
    }
    // Batches that do not go to the receiver move the tick as well.
    if (!batch->LastTick.empty()) {
      std::unique_lock lock(mutex_);
      // Runs only after a successful publication, so the tick never passes unsent events. With
      // both ticks at 100 and a LastTick of 120, both become 120; had lastTick_ been set to 150
      // meanwhile, it would stay 150. The state is checked again because it may have changed
      // during the send.
      if (isStateTheSame(*ex) && lastTick_ == ex->prevLastTick) lastTick_ = ex->prevLastTick = batch->LastTick;
    }
  }
  ex->cancelListen();
  changedTrigger_.Remove(ex->changed);
  // Comes last, so a listener that ended cleanly moves the machine on only when the tick is final.
  ex->sendingDone.Signal();
}

}  // namespace corvanesync::shard

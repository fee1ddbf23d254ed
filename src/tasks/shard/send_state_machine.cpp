/*
 * Runs the sending side of one shard's synchronization as a state machine guarded by `mutex_`. Run
 * repeats step(), which does the work due in the current state and says how long to wait;
 * ProcessMessage, ChangeState and the shard callbacks alter the state from outside and fire
 * `changedTrigger_` to cut that wait short. A sync goes from a Restart message, through the
 * receiver's start request and the exchange of key chunks, to document updates. Lost messages, an
 * unexpected sender or a request that cannot be served lead back to the start, while cancellation
 * and failure end the loop.
 */
#include "tasks/shard/send_state_machine.h"

#include <algorithm>

#include "base/utils/duration.h"
#include "base/utils/random_text.h"
#include "cluster/access/errors.h"
#include "tasks/shard/counters.h"
#include "tasks/shard/messages.h"
#include "tasks/shard/ping_loop.h"

namespace corvanesync::shard {

using queue::HeaderMessage;

// Status() reports this text as the status message, except in the failed state, where the recorded
// failure reason takes its place.
std::string getSenderStatusMessage(int state) {
  switch (state) {
    case sendStateStart:
      return "waiting for receiver to request a start";
    case sendStateStartIncrementalSync:
      return "receiver has requested a start";
    case sendStateKeyChunksSent:
      return "keys chunks have been sent";
    case sendStateStartSendingDocumentUpdates:
      return "start to send document updates";
    case sendStateSendingDocumentUpdates:
      return "sending document updates";
    case sendStateCancelTask:
      return "task has been cancelled";
    case sendStateFailed:
      return "failed";
    default:
      return "unknown state";
  }
}

namespace {

// Whether a receiver in `receiverState` fits this machine's `state`.
bool isValidSenderState(int state, int receiverState) {
  // The default accepts any receiver state, so a cancelled or failed sender never counts as out of
  // sync.
  switch (state) {
    case sendStateStart:
      return receiverState == receiveStateStart;
    case sendStateStartIncrementalSync:
      return receiverState == receiveStateWaitForKeysChunks;
    // The receiver moves on through several states while the sender stays in this one, so a range
    // is accepted. The comparison relies on the numeric order of the receiver's state constants.
    case sendStateKeyChunksSent:
      return receiverState >= receiveStateWaitForKeysChunks && receiverState <= receiveStateWaitForDocumentUpdates;
    case sendStateStartSendingDocumentUpdates:
    case sendStateSendingDocumentUpdates:
      return receiverState == receiveStateWaitForDocumentUpdates;
    default:
      return true;
  }
}

}  // namespace

// Members are initialized in the order of their declaration, so `deps_` must be declared before
// `clock_`, and `changedTrigger_` before `stepTrigger_`. The latter is what Run waits on: each
// Fire of `changedTrigger_` reaches it.
sendStateMachine::sendStateMachine(sendStateMachineConfig config, sendStateMachineDeps deps)
    : config_(std::move(config)), deps_(std::move(deps)), clock_(*deps_.clock), stepTrigger_(changedTrigger_.Add()) {}

// The ping task captures `this`, so the group is released while the other members still exist.
sendStateMachine::~sendStateMachine() { tasks_.reset(); }

// Asks the publisher without taking `mutex_`, so a caller need not wait for a step or a message in
// progress.
bool sendStateMachine::CanTakeMoreData() { return deps_.dataPublisher->CanTakeMoreData(); }

// The reason is kept only for the failed state, and an empty one leaves the earlier reason in
// place. It is stored before the change, under the same lock, so a reader of Status() cannot see
// the new state with the old reason.
void sendStateMachine::ChangeState(int state, std::string reason) {
  std::unique_lock lock(mutex_);
  if (state == sendStateFailed && !reason.empty()) failureStatus_.reason = std::move(reason);
  changeState(state, true);
}

// Changes no state: OnShardChanged cancels the task once a different shard ID is reported.
void sendStateMachine::OnCollectionIDChanged(const std::string& previousID, const std::string& currentID) {
  deps_.log.Info()
      .Str("previous-id", previousID)
      .Str("current-id", currentID)
      .Msg(
          "Collection ID has changed, so shards' IDs should change too (each shard state machine will be restarted "
          "individually)");
}

// Firing the trigger wakes Run, whose next step finds the cancelled state and stops, whether or
// not a leader is known.
void sendStateMachine::OnCollectionNotFound(WallTime since) {
  deps_.log.Info().Time("since", since).Msg("Collection is not found for too long. Canceling task...");
  std::unique_lock lock(mutex_);
  changeState(sendStateCancelTask, true);
}

// Takes in the shard's current location. The first shard ID and first non-empty leader bind the
// machine for good; a later mismatch cancels it and leaves the old values in `dbserver_`.
corvanesync::Status sendStateMachine::OnShardChanged(const Context& ctx, int, const std::string& shardID,
                                                     const std::string& dbServerID,
                                                     std::shared_ptr<access::Client> client) {
  std::unique_lock lock(mutex_);
  const logging::Logger log = deps_.log.With()
                                  .Str("old-db-server-id", dbserver_.id)
                                  .Str("new-db-server-id", dbServerID)
                                  .Str("old-shard-id", dbserver_.shardID)
                                  .Str("new-shard-id", shardID)
                                  .Build();
  // The batch and the write-ahead log belong to the DB server the task
  // began on: another shard or another leader is a new task.
  const bool otherShard = !dbserver_.shardID.empty() && dbserver_.shardID != shardID;
  // An empty leader ID means none is known and does not cancel. With leader A first, the reports
  // "", A keep the task, since `initialID` stays A; a following B cancels it.
  const bool otherLeader = !dbserver_.initialID.empty() && !dbServerID.empty() && dbServerID != dbserver_.initialID;
  if (otherShard || otherLeader) {
    dbserver_.lastChangeTime = clock_.Now();
    (void)closeKeyExchange(ctx);
    log.Info().Msg(
        "shard has changed, canceling task, restart data message will be sent when task is assigned to the worker");
    changeState(sendStateCancelTask, true);
    return Ok();
  }
  // Only a different leader moves the time reported as the last shard master change; a repeated
  // report of the same one does not.
  if (dbServerID != dbserver_.id) dbserver_.lastChangeTime = clock_.Now();
  log.Info().Msg("shard has changed");
  if (dbserver_.initialID.empty()) dbserver_.initialID = dbServerID;
  dbserver_.id = dbServerID;
  dbserver_.client = std::move(client);
  dbserver_.shardID = shardID;
  dbserver_.collectionID.clear();
  // Ends the wait of a step loop that is backing off for want of a leader.
  changedTrigger_.Fire();
  return Ok();
}

// Takes the lock and leaves the work to status(), which expects its caller to hold it.
syncapi::SynchronizationStatus sendStateMachine::Status() {
  std::shared_lock lock(mutex_);
  return status();
}

syncapi::SynchronizationStatus sendStateMachine::status() const {
  syncapi::SynchronizationStatus s;
  // Only the last working state counts as running. A cancelled machine is therefore reported as in
  // initial sync, with the message telling the difference.
  s.Status = state_ == sendStateSendingDocumentUpdates ? syncapi::SyncStatusRunning
             : state_ == sendStateFailed               ? syncapi::SyncStatusFailed
                                                       : syncapi::SyncStatusInitialSync;
  s.StatusMessage = state_ == sendStateFailed ? failureStatus_.reason : getSenderStatusMessage(state_);
  s.Delay = controlDelay_;
  s.LastMessage = json::Time::FromWall(lastCommandTime_);
  s.LastShardMasterChange = json::Time::FromWall(dbserver_.lastChangeTime);
  s.ShardMasterKnown = !dbserver_.id.empty();
  // Only the receiving side knows whether the shard is in sync.
  s.InSync = false;
  return s;
}

// --- The step loop -----------------------------------------------------------

void sendStateMachine::begin(const Context& ctx, std::function<void()> stateNotifierTrigger) {
  std::unique_lock lock(mutex_);
  stateNotifierTrigger_ = std::move(stateNotifierTrigger);
  // Counts the message timeout from the start of the run, so the receiver has a full period in
  // which to send its first message.
  lastCommandTime_ = dbserver_.lastChangeTime = clock_.Now();
  isNew_ = true;
  // A context derived from `ctx` lets Run end the group's tasks on its own, also when the machine
  // stops while `ctx` is still live.
  auto [runCtx, cancel] = WithCancel(ctx);
  runCancel_ = cancel;
  tasks_ = std::make_unique<ErrorGroup>(runCtx);
}

// Blocks until the machine is cancelled or failed for good, or `ctx` ends. Control messages are
// handled on their callers' threads meanwhile.
void sendStateMachine::Run(const Context& ctx, CancelFunc cancelCtx, std::function<void()> stateNotifierTrigger) {
  begin(ctx, std::move(stateNotifierTrigger));
  tasks_->Go([this](const Context& pingCtx) {
    runPingLoop(
        pingCtx, deps_.dataPublisher.get(), deps_.log,
        [this]() -> std::unique_ptr<queue::Messenger> {
          // The ping is built from copies under their own mutex. Taking `mutex_` here would hold
          // pings up whenever a step or a message handler is publishing with retries under it.
          std::lock_guard lock(pingMutex_);
          return queue::NewDataMessage(config_.taskID, pingReceiverID_, "", pingState_, NewDataPingMessage());
        },
        clock_);
    return Ok();
  });

  Duration delay = Duration::zero();
  for (;;) {
    // The previous delay goes back in because step() derives its backoff from it while no leader
    // is known.
    stepResult r = step(ctx, delay);
    if (r.stop) break;
    {
      // Pings carry the state as the last step left it; a change made by a control message shows
      // in them after the next step.
      std::lock_guard lock(pingMutex_);
      pingState_ = r.state;
      pingReceiverID_ = r.receiverID;
    }
    delay = r.delay;
    if (r.err) {
      // An error that comes with the end of the context is an ordinary ending and is not logged as
      // a failed step.
      if (ctx.Err()) break;
      deps_.log.Error().Err(r.err).Int("state", r.state).Msg("Failed to make state machine step");
      delay = stepErrorDelay;
    }
    // A trigger ends the wait early and leads to another step; only the end of the context leaves
    // the loop here.
    if (trigger::WaitWithContextAndTrigger(ctx, delay, *stepTrigger_, clock_) == trigger::Action::ContextDone) break;
  }

  deps_.log.Debug().Msg("ending Run");
  // Stops the group's tasks before the final cleanup. The lock taken next is released again before
  // Wait, since a task needing `mutex_` to finish would otherwise block it.
  runCancel_();
  {
    std::unique_lock lock(mutex_);
    // A failed state is kept, so that the final status still shows the failure and its reason.
    if (state_ != sendStateCancelTask && state_ != sendStateFailed) changeState(sendStateCancelTask, false);
    (void)closeKeyExchange(ctx);
  }
  deps_.dataPublisher->Close();
  (void)tasks_->Wait();
  // Called last, so whoever depends on this context learns of the end only after the machine's
  // tasks have finished.
  cancelCtx();
  deps_.log.Debug().Msg("ended Run");
}

// Makes one pass with `mutex_` held throughout, so control messages and status queries wait until
// it is over. The caller gets copies of the state and receiver to use without the lock.
sendStateMachine::stepResult sendStateMachine::step(const Context& ctx, Duration lastDelay) {
  std::unique_lock lock(mutex_);
  const logging::Logger log = deps_.log.With().Int("state", state_).Build();
  stepResult r;
  // Reads the state on return, not on entry, because the handlers may have changed it.
  const auto finish = [&]() -> stepResult {
    r.state = state_;
    r.receiverID = receiverID_;
    return r;
  };

  // Checked before the message timeout, so the machine cannot time out while it has no leader to
  // work with.
  if (dbserver_.id.empty()) {
    log.Debug().Msg("no shard master known, retry later");
    // Grows the delay by half each time within the two bounds. The first delay of zero stays zero
    // when multiplied and is raised to the minimum.
    r.delay = std::clamp(lastDelay * 3 / 2, Duration(noShardMasterMinBackoff), Duration(noShardMasterMaxBackoff));
    r.stop = state_ == sendStateCancelTask;
    return finish();
  }

  const Duration timeout = deps_.TaskController->GetMessageTimeout();
  // Only messages that pass ProcessMessage's sender and counter checks move `lastCommandTime_`; a
  // stream of duplicates does not keep the machine alive.
  if (clock_.Now() - lastCommandTime_ > timeout) {
    // Comes before the message is sent because the message carries `state_`. No trigger is needed,
    // as this step ends the loop itself.
    changeState(sendStateFailed, false);
    failureStatus_.reason =
        fmt::format("Did not receive any messages for {}. This is a failure.", utils::FormatDuration(timeout));
    if (auto s = sendFailureMessage(ctx); !s) log.Error().Err(s.error()).Msg("sendFailedMessage failed");
    // Stops without waiting for the receiver's Fail message, unlike onFailed: a receiver silent
    // for this long is not expected to answer.
    r.stop = true;
    return finish();
  }

  switch (state_) {
    case sendStateStart:
      r.delay = onStart(ctx, log);
      break;
    case sendStateStartIncrementalSync:
      if (auto s = onStartIncrementalSync(ctx, keyExchange_.chunkSize, receiverID_, actionID_); !s) {
        r.delay = stepErrorDelay;
        // A missing database ends the machine, since Run looks at `stop` before `err`. Other
        // errors lead to another attempt after the delay.
        r.stop = access::IsDatabaseNotFound(s.error());
        r.err = s.error();
      } else {
        r.delay = stepIdleDelay;
      }
      break;
    case sendStateKeyChunksSent:
    case sendStateSendingDocumentUpdates:
      // The work happens in ProcessMessage and in the stream's tasks.
      r.delay = stepIdleDelay;
      break;
    case sendStateStartSendingDocumentUpdates:
      r.delay = stepErrorDelay;
      if (auto s = onStartSendingDocumentUpdates(ctx, receiverID_, actionID_); !s) r.err = s.error();
      break;
    case sendStateCancelTask:
      r.stop = true;
      break;
    case sendStateFailed: {
      r.delay = stepErrorDelay;
      // Stops only once the failure handshake is complete or waived; until then the step is
      // repeated.
      auto [stop, s] = onFailed(ctx);
      r.stop = stop;
      if (!s) r.err = s.error();
      break;
    }
    default:
      log.Warn().Msg("Unknown state");
      r.delay = stepIdleDelay;
  }
  return finish();
}

// --- Handshake ---------------------------------------------------------------

Duration sendStateMachine::onStart(const Context& ctx, const logging::Logger& log) {
  // Returns the time until the next restart is due. A first or forced restart goes out at once and
  // sets the interval back to its minimum; otherwise the interval doubles with each unanswered
  // restart.
  Duration timeout = minRestartFromStartTimeout;
  if (isNew_) {
    isNew_ = false;
    // The receiver must return this ID as the action ID of its start request, which tells an
    // answer to this restart from an older request.
    handshakeID_ = utils::RandomAlphanumeric(8);
    restart(ctx, receiverID_);
    // The machine is normally in the start state already, so changeState neither moves this time
    // nor notifies; both are done here by hand.
    lastTransition_ = clock_.Now();
    if (stateNotifierTrigger_) stateNotifierTrigger_();
  } else if (forceRestart_) {
    forceRestart_ = false;
    log.Info().Msg("sending restart forced");
    restart(ctx, receiverID_);
  } else {
    // With an interval of 30 s, a step at 10 s returns 20 s. The step at 30 s sends a restart,
    // sets the interval to 60 s and returns 60 - 30 = 30 s, so the next is due at 60 s.
    const Duration elapsed = clock_.Now() - lastTransition_;
    if (elapsed < restartFromStartTimeout_) return restartFromStartTimeout_ - elapsed;
    timeout = 2 * restartFromStartTimeout_;
    log.Info()
        .Str("elapsed", utils::FormatDuration(elapsed))
        .Str("timeout", utils::FormatDuration(timeout))
        .Msg("start has not been requested for too long, sending restart");
    restart(ctx, receiverID_);
    restartFromStartTimeout_ = timeout;
    // Restarts are due 30 s, 60 s, 120 s... after the last change of state,
    // which the restart in state 0 does not move.
    return timeout - elapsed;
  }
  restartFromStartTimeout_ = timeout;
  return timeout;
}

// Needs `mutex_` held. `receiverID` only addresses the message; `receiverID_` changes when a start
// request is accepted.
void sendStateMachine::restart(const Context& ctx, const std::string& receiverID) {
  changeState(sendStateStart, false);
  // Zero switches off the counter check, so the next control message is accepted whatever its
  // counter.
  lastCommandCounter_ = 0;
  // A task that is no longer assigned must not make the receiver start over, so it cancels itself
  // instead.
  if (auto valid = deps_.TaskController->Validate(ctx, config_.taskID); !valid) {
    deps_.log.Error()
        .Err(valid.error())
        .Msg("Task assignment validation failed. Ending task, not sending restart message");
    changeState(sendStateCancelTask, false);
  } else {
    deps_.log.Info()
        .Str("handshakeID", handshakeID_)
        .Str("receiver", receiverID)
        .Str("serverID", std::to_string(config_.serverID))
        .Msg("Sending Restart message");
    auto msg = queue::NewDataMessage(config_.taskID, receiverID, handshakeID_, state_,
                                     std::make_shared<queue::typedMessage>(DataTypeRestart));
    // A failed publish is only logged: the machine stays in the start state, where onStart sends
    // another restart when the interval has passed.
    if (auto s = deps_.dataPublisher->PublishWithRetryMessage(ctx, *msg); !s) {
      deps_.log.Error().Err(s.error()).Str("receiver", receiverID).Msg("Failed to publish Restart message");
    }
  }
  changedTrigger_.Fire();
}

// In the start state restarts are already scheduled, so nothing is done. From another state the
// flag makes onStart send at once; without it the fresh transition time would make it wait a whole
// interval.
void sendStateMachine::forceStart() {
  if (state_ == sendStateStart) return;
  forceRestart_ = true;
  changeState(sendStateStart, true);
}

// Needs `mutex_` held, and calls the notifier under it, so the notifier must not call Status()
// itself. Setting the same state again keeps the transition time and does not notify, but still
// wakes the loop if asked to.
void sendStateMachine::changeState(int newState, bool triggerStateMachine) {
  deps_.log.Info().Int("state", newState).Msg("changing state");
  const bool changed = state_ != newState;
  if (changed) {
    state_ = newState;
    lastTransition_ = clock_.Now();
  }
  if (triggerStateMachine) changedTrigger_.Fire();
  if (changed && stateNotifierTrigger_) stateNotifierTrigger_();
}

corvanesync::Status sendStateMachine::closeKeyExchange(const Context& ctx) {
  keyExchange_.currentKeyExchange.reset();
  keyExchange_.chunkCount = 0;
  if (!keyExchange_.currentBatch) return Ok();
  // The batch is taken out of the member before it is closed, so a repeated call finds nothing to
  // do even if Close fails.
  auto batch = std::move(keyExchange_.currentBatch);
  keyExchange_.currentBatch.reset();
  return batch->Close(ctx);
}

// --- Control messages --------------------------------------------------------

void sendStateMachine::ProcessMessage(const Context& ctx, const HeaderMessage& header) {
  // Checks sender and counter before anything is recorded, then runs the command under the same
  // lock, so no step sees a half-handled message.
  std::unique_lock lock(mutex_);
  if (state_ == sendStateCancelTask) return;
  deps_.log.Debug()
      .Int("state", state_)
      .Str("senderID", header.SenderID)
      .Int("senderState", header.SenderState)
      .Str("actionID", header.ActionID)
      .Int("command", header.Command)
      .Int("counter", header.Counter)
      .Msg("process control message");

  // A start request may come from a new sender, as this is how another receiver takes over. Any
  // other command from a stranger is answered with a restart addressed to it.
  if (!receiverID_.empty() && receiverID_ != header.SenderID && header.Command != commandStartIncrementalSync) {
    deps_.log.Warn().Str("receiverID", receiverID_).Msg("control message from wrong sender");
    restart(ctx, header.SenderID);
    return;
  }
  if (lastCommandCounter_ > 0) {
    // If the last counter was 5, a 5 or lower is dropped as a duplicate and 6 is accepted. A 7
    // means that 6 was lost and forces a restart, unless it is a start request, which begins
    // afresh anyway.
    if (header.Counter <= lastCommandCounter_) {
      controlMsgDuplicateCounter().Inc();
      deps_.log.Info().Int("counter", header.Counter).Msg("Control message has old counter. Ignoring it");
      return;
    }
    if (header.Counter > lastCommandCounter_ + 1 && header.Command != commandStartIncrementalSync) {
      controlMsgFutureCounter().Inc();
      deps_.log.Error()
          .Int("counter", header.Counter)
          .Msg("Control message has future counter. We've lost messages. Restarting...");
      forceStart();
      return;
    }
  }
  lastCommandCounter_ = header.Counter;
  lastCommandTime_ = clock_.Now();
  // Compares the local clock with the sender's timestamp, so any difference between the two
  // machines' clocks is part of the delay.
  controlDelay_ = lastCommandTime_ - header.Timestamp.ToWall();
  processCommand(ctx, header);
}

void sendStateMachine::processCommand(const Context& ctx, const HeaderMessage& header) {
  const logging::Logger& log = deps_.log;
  // A request the machine cannot serve forces a restart: the receiver then
  // starts over with a new start request.
  const auto failed = [&](std::string_view what, const Error& err) {
    log.Error().Err(err).Int("chunkSize", keyExchange_.chunkSize).Str("receiver", header.SenderID).Msg(what);
    forceStart();
  };
  switch (header.Command) {
    case commandStartIncrementalSync: {
      log.Debug().Msg("received StartIncrementalSync command");
      // Before the first restart there is no handshake ID to compare with, so a leftover request
      // could not be told apart.
      if (isNew_) {
        log.Debug().Msg("We've not send a restart yet, so I'm ignoring the StartIncrementalSync command");
        return;
      }
      if (!handshakeID_.empty() && handshakeID_ != header.ActionID) {
        log.Warn().Str("handshakeID", handshakeID_).Msg("this incremental sync is not for me");
        return;
      }
      // Once a request has matched, later ones are accepted with any action ID, which lets the
      // receiver start over on its own.
      handshakeID_.clear();
      receiverID_ = header.SenderID;
      actionID_ = header.ActionID;
      IncrementalSyncRequestMessage req;
      if (auto s = header.DecodeControlMessage(req); !s) {
        log.Error().Err(s.error()).Msg("can not decode incremental sync message");
        forceStart();
        return;
      }
      avoidFailureHandshake_ = req.AvoidFailureHandshake;
      keyExchange_.chunkSize = req.ChunkSize;
      // Only records the request; the step loop wakes up and starts the sync with the stored chunk
      // size, receiver and action ID.
      changeState(sendStateStartIncrementalSync, true);
      restartFromStartTimeout_ = minRestartFromStartTimeout;
      return;
    }
    case commandSendKeysOfChunk: {
      log.Debug().Msg("received SendKeysOfChunk command");
      ChunkKeysRequestMessage req;
      if (auto s = header.DecodeControlMessage(req); !s) return failed("can not decode chunk keys message", s.error());
      // Chunk requests are served right here with `mutex_` held, not by the step loop, which waits
      // meanwhile.
      if (auto s = sendKeysOfChunk(ctx, header, req.Chunk, req.ChunkIndex); !s) {
        failed("sendKeysOfChunk failed", s.error());
      }
      return;
    }
    case commandSendAllDocsOfChunk: {
      log.Debug().Msg("received SendAllDocsOfChunk command");
      AllDocumentsRequestMessage req;
      if (auto s = header.DecodeControlMessage(req); !s) {
        return failed("can not parse all documents message", s.error());
      }
      if (auto s = sendAllDocsOfChunk(ctx, header, req.Chunk, req.ChunkIndex); !s) {
        failed("sendAllDocsOfChunk failed", s.error());
      }
      return;
    }
    case commandSendSomeDocsOfChunk: {
      log.Debug().Msg("received SendSomeDocsOfChunk command");
      UpdateDocsRequestMessage req;
      if (auto s = header.DecodeControlMessage(req); !s) {
        return failed("can not parse some documents message", s.error());
      }
      if (auto s = sendSomeDocsOfChunk(ctx, header, req.Chunk, req.ChunkIndex, req.DocumentIndices); !s) {
        failed("sendSomeDocsOfChunk failed", s.error());
      }
      return;
    }
    case commandStartSendingDocumentUpdates:
      log.Debug().Msg("received StartSendingDocumentUpdates command");
      (void)closeKeyExchange(ctx);
      // The step that starts the document updates passes this ID on, so it must be stored before
      // the state changes.
      actionID_ = header.ActionID;
      changeState(sendStateStartSendingDocumentUpdates, true);
      return;
    case commandPing: {
      log.Debug().Msg("received Ping command");
      PingMessage ping;
      // A ping that cannot be decoded is still checked, because the sender's state comes from the
      // header.
      if (auto s = header.DecodeControlMessage(ping); !s) {
        log.Error().Err(s.error()).Msg("can not parse ping message");
      }
      if (header.SenderState == receiveStateFailed || isValidSenderState(state_, header.SenderState)) return;
      sendShardOutOfSyncCounter().Inc();
      if (ping.OutOfSyncRestart) {
        log.Info().Msg("state machines are out of sync, receiver requested restart");
        changeState(sendStateStart, true);
      } else {
        log.Info().Msg("state machines are out of sync");
      }
      return;
    }
    case commandFail: {
      queue::StringMessage fail;
      std::string reason;
      if (auto s = header.DecodeControlMessage(fail); !s) {
        log.Error().Err(s.error()).Msg("failed to decode fail message");
        // An unreadable Fail message still fails the machine; only the reason is lost.
        reason = "could not be deserialized";
      } else {
        reason = fail.Value;
      }
      log.Info().Str("reason", reason).Msg("Received Fail message");
      failureStatus_.reason = reason;
      // This is the receiver's half of the failure handshake: onFailed stops after sending our own
      // message if that has not gone out yet.
      failureStatus_.messageReceived = true;
      changeState(sendStateFailed, true);
      return;
    }
    default:
      log.Warn().Int("command", header.Command).Msg("Unknown command");
  }
}

// --- Failure -----------------------------------------------------------------

corvanesync::Status sendStateMachine::sendFailureMessage(const Context& ctx) {
  // The message goes out once. The flag is set only after a successful publish, so a failed
  // attempt is repeated by the next step in the failed state.
  if (failureStatus_.messageSent) return Ok();
  deps_.log.Info().Str("reason", failureStatus_.reason).Msg("Sending fail message");
  // Once the receiver's fail message is in, ours is addressed to nobody.
  const std::string receiver = failureStatus_.messageReceived ? "" : receiverID_;
  auto msg = queue::NewDataMessage(config_.taskID, receiver, "", state_,
                                   std::make_shared<queue::StringMessage>(DataTypeFail, failureStatus_.reason));
  CS_CHECK_WRAPF(deps_.dataPublisher->PublishWithRetryMessage(ctx, *msg),
                 "Failed to publish Fail message for receiverID {}", receiver);
  failureStatus_.messageSent = true;
  return Ok();
}

// The first value tells whether to stop. That takes both our message sent and the receiver's
// received, unless the start request waived the handshake; if the receiver stays silent, the
// message timeout in step() ends the wait.
std::pair<bool, corvanesync::Status> sendStateMachine::onFailed(const Context& ctx) {
  if (avoidFailureHandshake_) {
    deps_.log.Info().Msg("avoid failure handshake");
    return {true, Ok()};
  }
  if (auto s = sendFailureMessage(ctx); !s) return {false, s};
  return {failureStatus_.messageReceived, Ok()};
}

}  // namespace corvanesync::shard

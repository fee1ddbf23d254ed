/*
 * Drives the target side of one shard's synchronization as a loop of timed steps that messages and
 * leader changes can cut short. Run repeats step, which acts on the current state and returns the
 * wait before the next pass, while ProcessMessage filters incoming data messages and moves the
 * state, waking the loop where the change should not wait. Both work on the same members under
 * mu_, and each operation leaves a status snapshot that Status reads under a separate lock. A
 * failed exchange goes through restart, which drops the partial work and returns to the start
 * state, or through fail, which leads to a failure handshake with the sender before Run ends.
 */
#include "tasks/shard/receive_state_machine.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/runtime/thread.h"
#include "base/utils/defer.h"
#include "base/utils/duration.h"
#include "base/utils/random_text.h"
#include "tasks/shard/ping_loop.h"
#include "tasks/shard/receive_wal_batch.h"

namespace corvanesync::shard {

using namespace std::chrono_literals;

std::string getReceiverStatusMessage(int state) {
  switch (state) {
    case receiveStateStart:
      return "starting";
    case receiveStateWaitForKeysChunks:
      return "waiting for keys chunks";
    case receiveStateReceivedKeysChunks:
      return "received keys chunks";
    case receiveStateWaitForPendingActions:
      return "incremental sync";
    case receiveStateWaitForDocumentUpdates:
      return "waiting for document updates";
    case receiveStateCancelTask:
      return "task has been cancelled";
    case receiveStateFailed:
      return "failed";
    default:
      return "unknown state";
  }
}

// The states before document updates, and values outside the enumeration as well, fall to the
// default and count as initial sync.
syncapi::SyncStatus getReceiverSyncStatus(int state) {
  switch (state) {
    case receiveStateWaitForDocumentUpdates:
      return syncapi::SyncStatusRunning;
    case receiveStateCancelTask:
      return syncapi::SyncStatusCancelling;
    case receiveStateFailed:
      return syncapi::SyncStatusFailed;
    default:
      return syncapi::SyncStatusInitialSync;
  }
}

// The floating-point product has to be cast back before clamping. Starting from 120 s the results
// run 180 s, 270 s, 405 s and so on; from 1500 s the product 2250 s is cut to 1800 s, and a zero
// delay gives 120 s.
Duration nextRecentStartIncrementalSyncDelay(Duration delay) {
  return std::clamp<Duration>(std::chrono::duration_cast<Duration>(delay * 1.5), minRecentStartIncrementalSyncDelay,
                              maxRecentStartIncrementalSyncDelay);
}

// A receiver state without a case counts as out of step unless the sender reports 9999. While
// waiting for document updates, sender states 2, 3 and 4 are accepted, so a sender still at 2
// raises no mismatch but one at 1 does.
bool isSenderStateInStep(int receiverState, int senderState) {
  if (senderState == 9999 || receiverState == receiveStateCancelTask || receiverState == receiveStateFailed) {
    return true;
  }
  switch (receiverState) {
    case receiveStateStart:
      return senderState == 0;
    case receiveStateWaitForKeysChunks:
      return senderState == 0 || senderState == 1;
    case receiveStateReceivedKeysChunks:
    case receiveStateWaitForPendingActions:
      return senderState == 2;
    case receiveStateWaitForDocumentUpdates:
      return senderState >= 2 && senderState <= 4;
    default:
      return false;
  }
}

// clock_ is bound through the deps_ member, not the moved-from parameter, so deps_ must stay
// declared before clock_ and log_ in the class.
receiveStateMachine::receiveStateMachine(receiveStateMachineConfig config, receiveStateMachineDeps deps)
    : config_(std::move(config)), deps_(std::move(deps)), clock_(*deps_.clock), log_(deps_.log) {
  const WallTime now = clock_.Now();
  state_.timestamp = now;
  lastMsgTime_ = now;
  dbserver_.lastChangeTime = now;
  // Gives Status() a real value to return before the first operation has finished.
  lastStatus_ = status();
}

receiveStateMachine::~receiveStateMachine() = default;

int receiveStateMachine::State() {
  std::lock_guard lock(mu_);
  return state_.current;
}

// --- Controller -------------------------------------------------------------

void receiveStateMachine::ChangeState(int state, std::string reason) {
  // The destructor of lockedOp publishes the status in its body, before its lock member is
  // released, so the snapshot still belongs to this operation.
  lockedOp lock(*this);
  // The reason is stored before the state changes, because changeState publishes a status whose
  // message for a failed machine is this reason.
  if (state == receiveStateFailed && !reason.empty()) failureStatus_.reason = std::move(reason);
  changeState(state, true);
}

syncapi::SynchronizationStatus receiveStateMachine::Status() {
  std::lock_guard lock(statusMu_);
  return lastStatus_;
}

// The status is built before statusMu_ is taken, so readers wait at most for a move. The lock
// order is mu_ first, then statusMu_.
void receiveStateMachine::publishStatus() {
  syncapi::SynchronizationStatus now = status();
  std::lock_guard lock(statusMu_);
  lastStatus_ = std::move(now);
}

// Either asks for the task to be recreated and leaves the recorded server as it was, or records
// the new server and wakes the step loop. Since the first branch does not store the new IDs, a
// repeated call with the same arguments takes that branch again.
corvanesync::Status receiveStateMachine::OnShardChanged(const Context& ctx, int shardIndex, const std::string& shardID,
                                                        const std::string& dbServerID,
                                                        std::shared_ptr<access::Client> client) {
  lockedOp lock(*this);
  const logging::Logger log = log_.With()
                                  .Str("old-db-server-id", dbserver_.id)
                                  .Str("new-db-server-id", dbServerID)
                                  .Str("old-shard-id", dbserver_.shardID)
                                  .Str("new-shard-id", shardID)
                                  .Build();
  const bool otherShard = !dbserver_.shardID.empty() && dbserver_.shardID != shardID;
  // An empty server ID means no leader is known and is no change of leader. With A as the first
  // leader, the sequence A, empty, A passes, while A, empty, B resets the task, because initialID
  // keeps A throughout.
  const bool otherLeader = !dbserver_.initialID.empty() && !dbServerID.empty() && dbServerID != dbserver_.initialID;
  if (otherShard || otherLeader) {
    dbserver_.lastChangeTime = clock_.Now();
    log.Debug().Msg("shard has changed, task is being recreated");
    if (corvanesync::Status s =
            deps_.taskController->ResetTask(ctx, config_.database, config_.collection, dbserver_.shardIndex);
        !s) {
      log.Error().Err(s.error()).Msg("shard has changed, cancelling task");
      return Fail(errors::Wrap(s.error(), "can not reset shard"));
    }
    log.Info().Msg("shard has changed, task has been recreated");
    return Ok();
  }
  // Has to run before dbserver_.id is overwritten below, or the comparison would find no change.
  if (dbServerID != dbserver_.id) dbserver_.lastChangeTime = clock_.Now();
  std::vector<std::string> endpoints;
  if (client) {
    if (auto endpoint = client->ClientV2()->Connection()->GetEndpoint()) endpoints = endpoint->List();
  }
  log.Info().Strs("endpoints", endpoints).Msg("shard has changed");
  // Only the first non-empty leader is kept; later calls leave it alone so that they are compared
  // with the leader the task began with.
  if (dbserver_.initialID.empty()) dbserver_.initialID = dbServerID;
  dbserver_.id = dbServerID;
  dbserver_.client = std::move(client);
  dbserver_.shardID = shardID;
  dbserver_.shardIndex = shardIndex;
  // A step that found no leader may be waiting to retry; this lets it go on at once.
  changedTrigger_.Fire();
  return Ok();
}

// --- the step loop ----------------------------------------------------------

void receiveStateMachine::Run(const Context& ctx, CancelFunc cancelCtx, std::function<void()> stateNotifierTrigger) {
  {
    // The clocks start again here so that time spent between construction and Run does not count
    // towards the message timeout.
    lockedOp lock(*this);
    stateNotifierTrigger_ = stateNotifierTrigger;
    const WallTime now = clock_.Now();
    state_.timestamp = now;
    lastMsgTime_ = now;
    dbserver_.lastChangeTime = now;
    recentStartIncrementalSyncDelay_ = minRecentStartIncrementalSyncDelay;
    keyExchange_.requestedChunkSize = defaultRequestedChunkSize;
  }
  // The ping loop reads the state the last step reported, never the lock.
  std::atomic<int> pingState{receiveStateStart};
  // A child context lets the ping loop be stopped when the machine ends by itself while ctx is
  // still alive. The thread holds references to this context and to pingState, so it must be
  // joined before either goes out of scope.
  ScopedContext pingCtx(WithCancel(ctx));
  auto ping = StartThread([&] {
    runPingLoop(
        pingCtx.ctx(), deps_.controlPublisher.get(), log_,
        [&]() -> std::unique_ptr<queue::Messenger> {
          return queue::NewControlMessage(config_.taskID, "", pingState.load(), NewControlPingMessage(false));
        },
        clock_);
  });
  // The machine goes on without pings then, as the sending side does when
  // its ping cannot start.
  if (!ping) log_.Error().Err(ping.error()).Msg("Failed to start the ping loop");
  Duration delay{};
  for (bool first = true;; first = false) {
    stepResult r = step(ctx, delay);
    if (r.cancel) break;
    // This is the state the step ran in, so a change made during the step appears in pings only
    // after the next one.
    pingState.store(r.state);
    // A failed step is retried after 1 s whatever delay it returned. Once ctx has ended the error
    // is an expected result of that, so the loop leaves without logging it.
    if (!r.status) {
      if (ctx.Err()) break;
      log_.Error().Int("state", r.state).Err(r.status.error()).Msg("Failed to make state machine step");
      delay = 1s;
    } else {
      delay = r.delay;
    }
    // Reports once after the first step even if the state did not change; the step has already
    // published its status by then.
    if (first && stateNotifierTrigger) stateNotifierTrigger();
    if (trigger::WaitWithContextAndTrigger(ctx, delay, changedTrigger_, clock_) == trigger::Action::ContextDone) {
      break;
    }
  }
  log_.Debug().Msg("ending Run");
  // Cancelling must come before the join, which would otherwise wait for as long as ctx lives.
  pingCtx.cancel()();
  if (ping) ping->join();
  {
    lockedOp lock(*this);
    // A failed machine keeps its state so that the final status still shows the reason. Any other
    // is moved to cancelled, which makes ProcessMessage drop messages that arrive late.
    if (state_.current != receiveStateFailed && state_.current != receiveStateCancelTask) {
      changeState(receiveStateCancelTask, false);
    }
    closeKeyExchange(ctx, true);
    incrSyncActions_.Clear();
  }
  // The ping loop publishes through the same publisher, so it is closed only after that thread has
  // been joined.
  deps_.controlPublisher->Close();
  cancelCtx();
  // A machine can end before it reaches document updates, where step gives the place back, so it
  // is released here as well.
  deps_.taskController->RemoveTaskFromInitialSyncQueue(config_.taskID);
  log_.Debug().Msg("ended Run");
}

// Two checks come before the state is acted on: a known leader, then the message timeout. Failing
// either returns early, whatever the state.
receiveStateMachine::stepResult receiveStateMachine::step(const Context& ctx, Duration lastDelay) {
  lockedOp lock(*this);
  const int state = state_.current;
  const logging::Logger log =
      log_.With().Int("state", state).Str("control-channel", deps_.controlPublisher->Topic()).Build();
  // Backs off while no leader is known: a last delay of 0 gives 100 ms, then 150 ms and 225 ms, up
  // to 5 s, and a previous 60 s wait is cut to 5 s. The switch is not reached, so cancellation has
  // to be reported from here.
  if (dbserver_.id.empty()) {
    log.Debug().Msg("no shard master known, retry later");
    const Duration next = std::chrono::duration_cast<Duration>(lastDelay * 1.5);
    return {.delay = std::clamp<Duration>(next, 100ms, 5s), .cancel = state == receiveStateCancelTask, .state = state};
  }
  const Duration timeout = deps_.taskController->GetMessageTimeout();
  // lastMsgTime_ moves only for messages that pass the checks in ProcessMessage, or on a restart,
  // so a stream of duplicates does not keep the machine alive.
  if (clock_.Now() - lastMsgTime_ > timeout) {
    changeState(receiveStateFailed, false);
    failureStatus_.reason =
        fmt::format("Did not receive any messages for {}. This is a failure.", utils::FormatDuration(timeout));
    if (corvanesync::Status s = sendFailureMessage(ctx); !s) log.Error().Err(s.error()).Msg("sendFailedMessage failed");
    // Ends the machine at once instead of going through onFailed, since a silent sender cannot be
    // expected to answer with its own fail message.
    return {.delay = Duration::zero(), .cancel = true, .state = receiveStateFailed};
  }
  switch (state) {
    case receiveStateStart:
      return {.delay = onStart(ctx), .state = state};
    case receiveStateWaitForKeysChunks:
      // Keys chunks pings move lastStartIncrementalSyncMsg_ forward, so the limit measures silence
      // rather than total waiting time; the original request time is kept for the log. The first
      // limit is 120 s, and a repeated request is then given 180 s.
      if (clock_.Now() - lastStartIncrementalSyncMsg_ > recentStartIncrementalSyncDelay_) {
        log.Warn()
            .Time("last-request", originalStartIncrementalSyncMsg_)
            .Msg("Did not receive keys chunks response. Requesting again");
        changeState(receiveStateStart, true);
        recentStartIncrementalSyncDelay_ = nextRecentStartIncrementalSyncDelay(recentStartIncrementalSyncDelay_);
        return {.delay = 1ms, .state = state};
      }
      return {.delay = 60s, .state = state};
    // The state moves on only after the comparison succeeds, so a failure is tried again from here
    // 1 s later.
    case receiveStateReceivedKeysChunks:
      if (corvanesync::Status s = compareLocalKeysChunks(ctx); !s) {
        return {.delay = 1s, .state = state, .status = Fail(errors::Wrap(s.error(), "compareLocalKeysChunks failed"))};
      }
      changeState(receiveStateWaitForPendingActions, true);
      return {.delay = Duration::zero(), .state = state};
    case receiveStateWaitForPendingActions: {
      Result<bool> done = createActions(ctx);
      if (!done)
        return {.delay = 1s, .state = state, .status = Fail(errors::Wrap(done.error(), "createActions failed"))};
      // Work remains, so look again in 5 s. An action message fires changedTrigger_ and can bring
      // the next look forward.
      if (!*done) return {.delay = 5s, .state = state};
      if (corvanesync::Status s = onStartSendingDocumentUpdates(ctx); !s) {
        return {.delay = 1s,
                .state = state,
                .status = Fail(errors::Wrap(s.error(), "onStartSendingDocumentUpdates failed"))};
      }
      return {.delay = 1s, .state = state};
    }
    // Initial synchronization is over, so its place in the queue is freed for another task and the
    // re-request delay returns to 120 s. Events are applied in ProcessMessage, which leaves the
    // step loop little to do.
    case receiveStateWaitForDocumentUpdates:
      deps_.taskController->RemoveTaskFromInitialSyncQueue(config_.taskID);
      recentStartIncrementalSyncDelay_ = minRecentStartIncrementalSyncDelay;
      return {.delay = 1h, .state = state};
    case receiveStateCancelTask:
      return {.delay = Duration::zero(), .cancel = true, .state = state};
    case receiveStateFailed: {
      auto [cancel, s] = onFailed(ctx);
      return {.delay = 1s, .cancel = cancel, .state = state, .status = std::move(s)};
    }
    default:
      log.Warn().Msg("Unknown state");
      return {.delay = 1h, .state = state};
  }
}

// Asks the sender for its keys chunks and returns the wait before the next step. The order
// matters: a place in the initial sync queue comes first, then validation, then the request, and
// the state moves on only once the request is published.
Duration receiveStateMachine::onStart(const Context& ctx) {
  if (!deps_.taskController->AddTaskToInitialSyncQueue(config_.taskID)) {
    // A sender that went ahead meanwhile falls back to its start.
    if (corvanesync::Status s = publishControl(ctx, "", NewControlPingMessage(true)); !s) {
      log_.Warn().Err(s.error()).Msg("failed to publish ping message with restart option");
    }
    return 30s;
  }
  if (corvanesync::Status s = deps_.taskController->Validate(ctx, config_.taskID); !s) {
    log_.Error().Err(s.error()).Msg("Task assignment validation failed. Ending task, not sending restart message");
    // No trigger is needed, because the 1 ms delay soon leads to a step that sees the cancelled
    // state and ends the machine.
    changeState(receiveStateCancelTask, false);
    return 1ms;
  }
  // A restart message supplies the ID for one request; the exchange empties it, so later requests
  // get a fresh random one. Replies to an earlier request then carry another ID and are skipped by
  // onKeysChunksMessage.
  if (!handshakeID_.empty()) {
    expectedActionID_ = std::exchange(handshakeID_, "");
  } else {
    expectedActionID_ = utils::RandomAlphanumeric(8);
  }
  log_.Debug().Str("action-id", expectedActionID_).Msg("sending start initial sync message");
  auto request = std::make_shared<IncrementalSyncRequestMessage>();
  request->ChunkSize = keyExchange_.requestedChunkSize;
  request->AvoidFailureHandshake = true;
  if (corvanesync::Status s = publishControl(ctx, expectedActionID_, request); !s) {
    log_.Warn().Err(s.error()).Msg("Failed to publish start initial sync message");
    return 1s;
  }
  log_.Debug().Msg("published start initial sync message");
  // The published message carries the current state, so changing it earlier would make the request
  // go out with the waiting state instead of the start state.
  changeState(receiveStateWaitForKeysChunks, false);
  lastStartIncrementalSyncMsg_ = originalStartIncrementalSyncMsg_ = clock_.Now();
  keyExchange_.remote.data.KeysChunks.clear();
  keyExchange_.local.keysChunks.clear();
  // Clears the sent and received flags too, so that a later failure goes through its own
  // handshake.
  failureStatus_ = {};
  return 60s;
}

// --- messages ---------------------------------------------------------------

void receiveStateMachine::ProcessMessage(const Context& ctx, const queue::HeaderMessage& header) {
  lockedOp lock(*this);
  if (state_.current == receiveStateCancelTask) return;
  const logging::Logger log = log_.With()
                                  .Int("state", state_.current)
                                  .Int("sender-state", header.SenderState)
                                  .Int("type", header.Type)
                                  .Int("counter", header.Counter)
                                  .Str("senderID", header.SenderID)
                                  .Str("actionID", header.ActionID)
                                  .Str("receiverID", header.ReceiverID)
                                  .Build();
  log.Debug().Msg("process data message");
  utils::Defer after{[&] { log.Debug().Msg("after ProcessDataMessage"); }};

  const bool addressed = header.ReceiverID.empty() ? header.Type == DataTypePing || header.Type == DataTypeRestart
                                                   : header.ReceiverID == config_.taskID;
  if (!addressed) {
    log.Info().Msg("Data message is not intended for me");
    return;
  }
  // Has to be worked out before lastMsgSenderID_ is overwritten. Counters are compared only within
  // one sender, so a restart from a new sender may begin at any number.
  const bool fromRecordedSender = header.SenderID == lastMsgSenderID_;
  if (!lastMsgSenderID_.empty() && !fromRecordedSender && header.Type != DataTypeRestart) {
    log.Info().Str("expected-senderID", lastMsgSenderID_).Msg("Data message is from unexpected sender, ignoring it");
    return;
  }
  // With 7 as the last counter, 7 or lower is dropped, 8 is accepted and 9 restarts the machine. A
  // last counter of 0, as restart leaves it, turns the check off, so the next message may carry
  // any number.
  if (fromRecordedSender && lastMsgCounter_ > 0) {
    if (header.Counter <= lastMsgCounter_) {
      dataMsgDuplicateCounter().Inc();
      log.Info().Msg("Data message has old counter. Ignoring it");
      return;
    }
    if (header.Counter > lastMsgCounter_ + 1) {
      dataMsgFutureCounter().Inc();
      log.Error().Msg("Data message has future counter. We've lost messages. Restarting...");
      restart(ctx);
      return;
    }
  }
  // Recorded before the failed-state check, so that messages dropped there do not later look like
  // a gap.
  lastMsgCounter_ = header.Counter;
  lastMsgSenderID_ = header.SenderID;
  // Pings, restarts and fail messages still pass, because a failed machine needs them to finish
  // the handshake or to start again.
  if (state_.current == receiveStateFailed &&
      (header.Type == DataTypeKeyRevPairs || header.Type == DataTypeDocuments || header.Type == DataTypeLoggerEvent)) {
    log.Warn().Msg("Data message can not be processed because receiver task is failed");
    return;
  }
  // Handlers get the earlier time so that they can undo the refresh when a message belongs to an
  // outdated request.
  const WallTime previousMsgTime = lastMsgTime_;
  lastMsgTime_ = clock_.Now();
  // Compares the local clock with the sender's timestamp, so any difference between the two clocks
  // is part of the result.
  dataDelay_ = std::chrono::duration_cast<Duration>(lastMsgTime_ - header.Timestamp.ToWall());

  switch (header.Type) {
    case DataTypeKeysChunksPing:
    case DataTypeKeysChunks:
      onKeysChunksMessage(ctx, header, previousMsgTime);
      return;
    case DataTypeKeyRevPairs:
    case DataTypeDocuments:
      onActionMessage(ctx, header);
      return;
    case DataTypeLoggerEvent:
      onLoggerEventMessage(ctx, header, previousMsgTime);
      return;
    case DataTypePing:
      log.Debug().Msg("Received ping message");
      checkValidSenderState(header.SenderState);
      return;
    case DataTypeRestart:
      log.Info().Str("handshakeID", handshakeID_).Msg("Received restart message");
      // restart leaves handshakeID_ alone, and the next onStart that sends a request uses it as
      // the action ID.
      handshakeID_ = header.ActionID;
      restart(ctx);
      return;
    case DataTypeFail:
      onFailMessage(header);
      return;
    default:
      log.Info().Msg("Received data message of unknown type");
  }
}

void receiveStateMachine::onKeysChunksMessage(const Context& ctx, const queue::HeaderMessage& header,
                                              WallTime previousMsgTime) {
  if (header.ActionID != expectedActionID_) {
    log_.Warn().Str("actionID", header.ActionID).Msg("Skipping message of unexpected action ID");
    // Replies to an outdated request must not postpone the message timeout.
    lastMsgTime_ = previousMsgTime;
    return;
  }
  if (state_.current != receiveStateWaitForKeysChunks) {
    log_.Info().Msgf("received data message of unexpected type \"{}\" when receiver is in \"{}\" state", header.Type,
                     getReceiverStatusMessage(state_.current));
    return;
  }
  // Carries no chunks; it only puts off the repeated request that step would otherwise make.
  if (header.Type == DataTypeKeysChunksPing) {
    lastStartIncrementalSyncMsg_ = clock_.Now();
    return;
  }
  auto data = std::make_shared<IncrementalSyncResponseMessage>();
  Result<queue::Collected> collected = keyExchange_.dataMessage.ChunkCollector(data, header);
  if (!collected) {
    log_.Warn().Err(collected.error()).Msg("failed to collect keys chunks message");
    restart(ctx);
    return;
  }
  if (!collected->complete) {
    notifyState();
    return;
  }
  // The finished message is complete, so an empty assembler is put in place for the next one. The
  // index and match count go back to 0 for the new chunk list.
  keyExchange_.dataMessage = queue::DataMessage();
  keyExchange_.remote.data = std::move(*data);
  avoidFailureHandshake_ = keyExchange_.remote.data.AvoidFailureHandshake;
  keyExchange_.remote.index = 0;
  keyExchange_.remote.chunksMatched = 0;
  log_.Debug().Int("keyCount", keyExchange_.remote.data.KeyCount).Msg("received KeysChunks data message");
  changeState(receiveStateReceivedKeysChunks, true);
}

// No action ID is compared here; the registry gets the whole header and its result decides. A
// stated failure reason fails the machine for good, other errors restart it, and a success that
// changed data updates the time of the last change.
void receiveStateMachine::onActionMessage(const Context& ctx, const queue::HeaderMessage& header) {
  actionResult r = incrSyncActions_.ProcessDataMessage(ctx, header);
  if (!r.status) {
    if (!r.failedReason.empty()) {
      log_.Error()
          .Err(r.status.error())
          .Str("failedReason", r.failedReason)
          .Msg("process actions' registry failed, and it is not recoverable");
      fail(r.failedReason);
    } else if (r.restartWanted) {
      log_.Error().Err(r.status.error()).Msg("process actions' registry failed, restarting state machine");
      restart(ctx);
    } else {
      log_.Error().Err(r.status.error()).Msg("process action message failed, restarting state machine");
      restart(ctx);
      return;
    }
  } else if (r.dataChanged) {
    lastDataChangeTime_ = clock_.Now();
  }
  notifyState();
  // Wakes the step loop so that createActions can run now instead of after its 5 s wait.
  changedTrigger_.Fire();
}

void receiveStateMachine::onLoggerEventMessage(const Context& ctx, const queue::HeaderMessage& header,
                                               WallTime previousMsgTime) {
  if (header.ActionID != expectedActionID_) {
    log_.Info().Str("actionID", header.ActionID).Msg("Skipping message of unexpected action ID");
    lastMsgTime_ = previousMsgTime;
    return;
  }
  // Events are accepted only once document updates have begun. Unlike an outdated action ID, a
  // message refused here still counts as a sign of life.
  if (state_.current != receiveStateWaitForDocumentUpdates) {
    log_.Info().Msgf("received data message of unexpected type \"{}\" when receiver is in \"{}\" state", header.Type,
                     getReceiverStatusMessage(state_.current));
    return;
  }
  auto batch = std::make_shared<walBatch>(log_);
  Result<queue::Collected> collected = writeAheadLogMessage_.ChunkCollector(batch, header);
  if (!collected) {
    log_.Error().Err(collected.error()).Msg("failed to decode write ahead log event");
    restart(ctx);
    return;
  }
  if (!collected->complete) return;
  writeAheadLogMessage_ = queue::DataMessage();
  log_.Debug()
      .Int("events", batch->Events.events())
      .Bool("database-readonly", batch->DatabaseReadOnly)
      .Msg("received LoggerEvent data message");
  // A batch that fails to apply is not repeated by itself; the restart goes back to comparing keys
  // chunks. lastDataChangeTime_ moves only after success.
  if (corvanesync::Status s = processLoggerEvents(ctx, batch->Events, batch->DatabaseReadOnly, collected->size); !s) {
    log_.Error().Err(s.error()).Msg("Process LoggerEvent message failed, restarting");
    restart(ctx);
    return;
  }
  lastDataChangeTime_ = clock_.Now();
}

// A message that cannot be decoded still counts as a failure of the sender, with a substitute
// reason. The received flag is what lets onFailed end the machine.
void receiveStateMachine::onFailMessage(const queue::HeaderMessage& header) {
  queue::StringMessage msg;
  std::string reason;
  if (corvanesync::Status s = header.DecodeDataMessage(msg); !s) {
    log_.Error().Err(s.error()).Msg("failed to decode fail message");
    reason = "could not be deserialized";
  } else {
    reason = msg.Value;
  }
  log_.Info().Str("reason", reason).Msg("Received Fail message");
  failureStatus_.messageReceived = true;
  fail(reason);
}

// Only counts and logs a mismatch; the state is left as it is.
void receiveStateMachine::checkValidSenderState(int senderState) {
  if (isSenderStateInStep(state_.current, senderState)) return;
  receiveShardOutOfSyncCounter().Inc();
  log_.Info().Int("state", state_.current).Int("sender-state", senderState).Msg("State machines are out of sync.");
}

// --- failure, restart, state ------------------------------------------------

void receiveStateMachine::fail(const std::string& reason) {
  failureStatus_.reason = reason;
  changeState(receiveStateFailed, true);
}

// Sends at most one message per failure. The sent flag is set only after publishing succeeds, so
// an error leaves it to be tried again.
corvanesync::Status receiveStateMachine::sendFailureMessage(const Context& ctx) {
  if (failureStatus_.messageSent) return Ok();
  log_.Info().Str("reason", failureStatus_.reason).Msg("Sending fail message");
  auto payload = std::make_shared<queue::StringMessage>(commandFail, failureStatus_.reason);
  if (corvanesync::Status s = publishControl(ctx, "", payload); !s) {
    return Fail(errors::Wrap(s.error(), "Failed to publish Fail message"));
  }
  failureStatus_.messageSent = true;
  return Ok();
}

// The first value tells step whether to end. After a local failure the first pass sends the
// message and returns false; later passes skip the sending and return false until the sender's
// fail message arrives, when the result becomes true. If the last complete keys chunks response
// asked to avoid the handshake, it ends at once.
std::pair<bool, corvanesync::Status> receiveStateMachine::onFailed(const Context& ctx) {
  if (avoidFailureHandshake_) {
    log_.Info().Msg("avoid failure handshake");
    return {true, Ok()};
  }
  if (corvanesync::Status s = sendFailureMessage(ctx); !s) return {false, s};
  return {failureStatus_.messageReceived, Ok()};
}

// The recorded sender is kept, so other senders stay ignored unless they send a restart.
// Refreshing the message time gives the new attempt the full timeout, and even a failed machine
// returns to the start this way.
void receiveStateMachine::restart(const Context& ctx) {
  lastMsgCounter_ = 0;
  lastMsgTime_ = clock_.Now();
  incrSyncActions_.Clear();
  closeKeyExchange(ctx, true);
  changeState(receiveStateStart, true);
}

// The exchange empties currentBatch before closing it, so a second call finds nothing to close.
void receiveStateMachine::closeKeyExchange(const Context& ctx, bool resetChunkLists) {
  keyExchange_.currentKeyExchange.reset();
  if (auto batch = std::exchange(keyExchange_.currentBatch, nullptr)) {
    // The batch expires on the server by its time to live if this fails.
    (void)batch->Close(ctx);
  }
  if (resetChunkLists) {
    keyExchange_.local.keysChunks.clear();
    keyExchange_.remote.data.KeysChunks.clear();
  }
}

// Setting the state it already has fires the trigger if asked, but keeps the timestamp and the
// in-sync flag and sends no notification. Callers outside step pass true, since the loop may be in
// a long wait; a caller within step may pass false and rely on its returned delay.
void receiveStateMachine::changeState(int newState, bool triggerStateMachine) {
  log_.Info().Int("state", newState).Msg("changing state");
  const bool changed = newState != state_.current;
  if (changed) {
    state_.inSync = false;
    state_.current = newState;
    state_.timestamp = clock_.Now();
  }
  if (triggerStateMachine) changedTrigger_.Fire();
  if (changed) notifyState();
}

void receiveStateMachine::notifyState() {
  // The notified reporter may read Status() before this operation ends, so
  // the status it reads must already be the new one.
  publishStatus();
  if (stateNotifierTrigger_) stateNotifierTrigger_();
}

corvanesync::Status receiveStateMachine::publishControl(const Context& ctx, const std::string& actionID,
                                                        std::shared_ptr<queue::DataBuilder> payload) {
  // Uses the state at the moment of the call, so whether a caller publishes before or after
  // changeState decides what the sender sees.
  std::unique_ptr<queue::ControlMessage> msg =
      queue::NewControlMessage(config_.taskID, actionID, state_.current, std::move(payload));
  return deps_.controlPublisher->PublishWithRetryMessage(ctx, *msg);
}

Result<access::Collection> receiveStateMachine::openCollection(const Context& ctx) {
  Result<std::shared_ptr<::corvanesync::corvanedb::Database>> db =
      deps_.client->ClientV2()->Database(ctx, config_.database);
  if (!db) {
    deps_.coordinatorStatus->Track(log_, db.error());
    return Fail(db.error());
  }
  Result<access::Collection> col = (*db)->Collection(ctx, config_.collection);
  if (!col) {
    deps_.coordinatorStatus->Track(log_, col.error());
    return Fail(col.error());
  }
  return col;
}

// Reads members guarded by mu_, so outside the constructor the lock must be held.
syncapi::SynchronizationStatus receiveStateMachine::status() const {
  syncapi::SynchronizationStatus s;
  const int state = state_.current;
  s.Status = getReceiverSyncStatus(state);
  s.StatusMessage = getReceiverStatusMessage(state);
  const auto& remote = keyExchange_.remote;
  const auto& local = keyExchange_.local;
  if (state == receiveStateWaitForKeysChunks && !remote.data.KeysChunks.empty()) {
    s.StatusMessage = fmt::format("waiting for more keys chunks (received {}, want {})", remote.data.KeysChunks.size(),
                                  remote.data.KeyCount);
  } else if (state == receiveStateWaitForPendingActions) {
    // Each triple is done, position and total: 12 matched at index 15 of 40 source chunks prints
    // as "updates 12/15/40".
    s.StatusMessage =
        fmt::format("incremental sync: updates {}/{}/{}, removals {}/{}/{}, pending actions {}", remote.chunksMatched,
                    remote.index, remote.data.KeysChunks.size(), local.chunksRemoved, local.index,
                    local.keysChunks.size(), incrSyncActions_.Pending());
  } else if (state == receiveStateFailed) {
    s.StatusMessage = failureStatus_.reason;
  }
  s.Delay = dataDelay_;
  s.LastMessage = json::Time::FromWall(lastMsgTime_);
  s.LastDataChange = json::Time::FromWall(lastDataChangeTime_);
  s.LastShardMasterChange = json::Time::FromWall(dbserver_.lastChangeTime);
  s.ShardMasterKnown = !dbserver_.id.empty();
  // Both parts are needed; changeState clears the flag on every real change, so a machine that has
  // just entered document updates is not yet in sync.
  s.InSync = state == receiveStateWaitForDocumentUpdates && state_.inSync;
  return s;
}

}  // namespace corvanesync::shard

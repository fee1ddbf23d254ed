/*
 * Runs the two loops of a receiving shard task: one takes messages from the data channel and hands
 * them to the machine, the other reports the machine's status. runSubscribeAndReceive calls
 * subscribeAndReceive, which subscribes, fetches, passes the bytes to receive and then commits.
 * The flag it returns decides what follows: true ends the task, false leads to a new subscription
 * after a delay. The status loop takes no part in this and only asks the machine for its status.
 * Both loops stop when their context ends.
 */
#include "tasks/shard/receive_shard_loops.h"

#include <algorithm>

#include "base/retry/retry.h"
#include "base/utils/defer.h"
#include "json/errors.h"
#include "queue/message.h"
#include "queue/mqueue.h"
#include "tasks/shard/failed_peer.h"

namespace corvanesync::shard {

namespace {

// The state whose reported status is "failed".
constexpr int failedState = 9999;

bool isSubscriptionClosed(const Error& err) { return err && errors::IsSentinel(err, queue::SubscriptionClosedError()); }

// An expired deadline counts too, so a fetch that ends with its own time limit is treated as a
// quiet channel and not as a failure.
bool isCancelled(const Error& err) { return errors::IsContextCanceled(err) || errors::IsContextDeadlineExpired(err); }

// The queue's answer holding the next message is not JSON that can be read
// (a document nested too deep, for one): every fetch gets it back the same.
bool isUnreadable(const Error& err) {
  return errors::As<json::SyntaxError>(err) != nullptr || errors::As<json::UnmarshalTypeError>(err) != nullptr;
}

}  // namespace

// A closed subscription gets a fixed delay, and a cancelled or error-free round resets to the
// minimum. Any other error lengthens the previous delay by half within the limits: 4 s would
// become 6 s, then 9 s.
Duration nextResubscribeDelay(Duration delay, const Error& err) {
  if (isSubscriptionClosed(err)) return resubscribeClosedDelay;
  if (!err || isCancelled(err)) return minResubscribeDelay;
  const auto grown = std::chrono::duration_cast<Duration>(delay * 1.5);
  return std::clamp(grown, minResubscribeDelay, maxResubscribeDelay);
}

Status receiveShardLoops::runSubscribeAndReceive(const Context& ctx) {
  // The first failure grows from this value, which the clamp then brings into range.
  Duration delay = resubscribeClosedDelay;
  for (;;) {
    auto [endTask, err] = subscribeAndReceive(ctx);
    if (endTask) {
      // A subscription cut short because the task ends is no failure.
      if (ctx.Err()) return Ok();
      return Fail(errors::Wrap(err, "subscribeAndReceive failed such that task must be ended"));
    }
    if (err && !isSubscriptionClosed(err) && !isCancelled(err)) {
      log_.Error().Err(err).Msg("Failed to receive messages on data channel");
    }
    delay = nextResubscribeDelay(delay, err);
    if (trigger::WaitWithContext(ctx, delay, clock_) == trigger::Action::ContextDone) return Ok();
  }
}

// Returns a subscription, or an error once the tries are used up or the peer has failed. A failed
// peer also puts the machine in the failed state.
Result<std::unique_ptr<queue::MessageQueueSubscription>> receiveShardLoops::subscribe(
    const Context& ctx, queue::MessageQueueConnection& conn) {
  std::unique_ptr<queue::MessageQueueSubscription> sub;
  const Status st = retry::RetryWithContext(
      ctx,
      [&](const Context& attemptCtx) -> Status {
        auto s = conn.Subscribe(attemptCtx, taskData_->Channels.Data, taskData_->Database, taskData_->Collection,
                                static_cast<uint64_t>(taskData_->ShardIndex));
        if (s) {
          // Handed out through the captured variable, because an attempt can return only a status.
          sub = std::move(*s);
          return Ok();
        }
        log_.Debug().Err(s.error()).Msg("Failed to subscribe to MQ data channel");
        // The peer's master refuses a topic whose task it has not yet
        // registered or assigned (404, 412), as when the target starts its
        // receiving task before the source knows the shard: tried again
        // until the time is up. Only a failed peer ends the tries.
        const Error cause = retry::GetCausePermanentError(s.error());
        // Built from the bare cause, since a permanent mark set further down would end the retries
        // at once.
        Error err = errors::Wrap(cause, "Subscribe failed");
        if (IsFailedError(cause)) {
          machine_->ChangeState(failedState, "peer's task failed");
          return Fail(retry::Permanent(err));
        }
        return Fail(err);
      },
      mqSubscribeTimeout, static_cast<int>(mqSubscribeTimeout / mqSubscriptionNextTimeout));
  if (!st) return Fail(errors::Wrap(st.error(), "subscribe to data channel failed"));
  return sub;
}

std::pair<bool, Error> receiveShardLoops::subscribeAndReceive(const Context& ctx) {
  const std::shared_ptr<queue::MessageQueueConnection> conn = remoteMQ_->Connect();
  utils::Defer closeConn{[&] { conn->Close(); }};
  log_.Debug().Str("channel", taskData_->Channels.Data).Msg("subscribing to data channel");
  auto sub = subscribe(ctx, *conn);
  // Trying again already happened inside subscribe, so a failure here ends the task.
  if (!sub) return {true, sub.error()};
  // Declared after closeConn and therefore run before it: the subscription is closed while its
  // connection is still open.
  utils::Defer closeSub{[&] { (void)(*sub)->Close(); }};
  log_.Debug().Str("channel", taskData_->Channels.Data).Msg("subscribed to data channel");

  for (;;) {
    // The time limit covers this one fetch. Its context ends with the lambda, and handling and
    // committing the message use the task's own context.
    Result<queue::MessageQueueSubscription::Message> msg = [&] {
      ScopedContext next{WithTimeoutOn(ctx, mqSubscriptionNextTimeout, clock_)};
      return (*sub)->Next(next.ctx());
    }();
    // Looked at before the result, so that the end of the task is not taken for a queue failure. A
    // message fetched just then is neither processed nor committed.
    if (ctx.Err()) {
      log_.Debug().Msg("subscribeAndReceive: Context produced an error");
      return {false, ctx.Err()};
    }
    if (!msg && isSubscriptionClosed(msg.error())) {
      log_.Debug().Msg("subscription has been closed");
      return {false, msg.error()};
    }
    if (!msg && isUnreadable(msg.error())) {
      // Subscribing again would fetch the same message and stall the
      // shard behind it while both sides report running.
      const Error err = errors::Wrapf(msg.error(), "cannot read the next message of shard {} of {}/{}",
                                      taskData_->ShardIndex, taskData_->Database, taskData_->Collection);
      log_.Error().Err(err).Msg("cannot read the next message from MQ");
      machine_->ChangeState(failedState, err.Message());
      return {true, err};
    }
    // Whatever is left, an expired fetch included, gives up this subscription but not the task.
    if (!msg) {
      log_.Debug().Err(msg.error()).Msg("Failed to get next message from MQ");
      return {false, msg.error()};
    }
    // The commit comes only after the message was handed over. If receive fails, the message stays
    // uncommitted and the task ends; a failed commit is only logged and the next message is
    // fetched.
    if (Status st = receive(ctx, msg->bytes); !st) return {true, st.error()};
    if (Status st = msg->commit(ctx); !st) {
      log_.Error().Err(st.error()).Msg("commit message failed");
    }
  }
}

// A message that cannot be decoded or has another version puts the machine in the failed state
// before the error is returned, so the status already shows the reason when the task ends.
Status receiveShardLoops::receive(const Context& ctx, const json::RawMessage& bytes) {
  auto header = queue::CreateHeaderMessage(bytes);
  if (!header) {
    log_.Warn().Err(header.error()).Msg("failed to decode HeaderMessage");
    machine_->ChangeState(failedState, "failed to decode HeaderMessage");
    return Fail(errors::Wrap(header.error(), "failed to decode HeaderMessage"));
  }
  if (header->MessageVersion != queue::kDataMessageVersion) {
    log_.Error()
        .Int("counter", header->Counter)
        .Str("expectedVersion", queue::kDataMessageVersion)
        .Str("receiver", header->ReceiverID)
        .Int("type", header->Type)
        .Str("version", header->MessageVersion)
        .Msg("invalid message version");
    const std::string reason = "invalid message version " + header->MessageVersion;
    machine_->ChangeState(failedState, reason);
    return Fail(errors::New(reason));
  }
  // Gives no result back, so Ok means only that the message was handed over. What goes wrong
  // inside the machine has to show in its state.
  machine_->ProcessMessage(ctx, *header);
  return Ok();
}

syncapi::SynchronizationShardStatusRequestEntry receiveShardLoops::statusEntry(
    syncapi::SynchronizationStatus status) const {
  return {.RemoteID = {},
          .Database = taskData_->Database,
          .Collection = taskData_->Collection,
          .ShardIndex = taskData_->ShardIndex,
          .Status = std::move(status)};
}

// Passing the context sends the entry at once, so a failure can be returned, unlike in
// updateMasterStatus.
Status receiveShardLoops::sendStatusNow(const Context& ctx, syncapi::SynchronizationStatus status) {
  return statusAPI_.SendIncomingStatus(&ctx, statusEntry(std::move(status)));
}

// Sends the status when it differs from the last one sent, and repeats an unchanged one after
// maxStatusInterval. A trigger on stateNotifier cuts the wait short, so a change need not wait for
// the interval.
void receiveShardLoops::updateMasterStatus(const Context& ctx, trigger::Trigger& stateNotifier) {
  // Empty until something was sent, so the first round always sends.
  std::optional<syncapi::SynchronizationStatus> lastSent;
  MonoTime lastSentAt{};
  for (;;) {
    if (trigger::WaitWithContextAndTrigger(ctx, minStatusInterval, stateNotifier, clock_) ==
        trigger::Action::ContextDone) {
      return;
    }
    syncapi::SynchronizationStatus status = machine_->Status();
    // Measured on the monotonic clock, so setting the system time neither holds back nor hastens a
    // repeat.
    if (lastSent && status.IsSame(*lastSent) && clock_.Monotonic() - lastSentAt < maxStatusInterval) continue;
    // Without a context the entry waits for the worker's next batch, so
    // this cannot fail.
    (void)statusAPI_.SendIncomingStatus(nullptr, statusEntry(status));
    // Moved only after the entry above took its copy; the next round compares against it.
    lastSent = std::move(status);
    lastSentAt = clock_.Monotonic();
  }
}

}  // namespace corvanesync::shard

/*
 * Receives lists of the source's databases from a message queue and brings the target cluster in
 * line with them. Run starts two tasks that share a bounded channel: one subscribes, puts messages
 * together from their pieces and hands over complete ones, the other applies them. A list still
 * waiting gives way to a newer one, so the processing side may skip versions. A list that could
 * not be fully applied is tried again after a growing delay until it succeeds or a newer one
 * arrives. Stop cancels the context from which both tasks derive theirs, and Run signals its end
 * after both have finished.
 */
#include "tasks/inventory/receive_inventory.h"

#include <algorithm>

#include "base/retry/retry.h"
#include "base/runtime/error_group.h"
#include "base/utils/defer.h"
#include "cluster/access/must_synchronize.h"
#include "queue/message.h"
#include "tasks/inventory/counters.h"

namespace corvanesync::inventory {

namespace {

// The processing side's wait before it tries a failed message again.
Duration nextRetryDelay(Duration delay) {
  // Starting from zero, the waits are 2 s, 3 s, 4.5 s, 6.75 s and so on, up to 30 s. The lower
  // bound is what gets the series going, since zero times 1.5 stays zero.
  const auto grown = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(delay) * 1.5);
  return std::clamp<Duration>(grown, std::chrono::seconds(2), std::chrono::seconds(30));
}

// The sum of the shard counts of the collections whose shards are
// synchronized, ready or not.
int64_t countTotalNumberOfShardsToSync(const std::vector<DatabaseInventory>& databases) {
  int64_t total = 0;
  for (const DatabaseInventory& db : databases) {
    for (const InventoryCollection& c : db.Inventory.Collections) {
      if (access::MustSynchronizeShards(c)) total += c.Parameters.Extended.NumberOfShards;
    }
  }
  return total;
}

}  // namespace

// Members are initialized in the order of their declaration in the class, and client_ is read from
// cluster_, so cluster_ has to be declared first.
receiveInventory::receiveInventory(syncapi::CommonConfig config,
                                   std::shared_ptr<cluster::InventoryTasksCluster> cluster,
                                   server::StatusAPI& statusAPI, std::shared_ptr<queue::MessageQueue> remoteMQ,
                                   std::shared_ptr<syncapi::API> masterClient, int64_t minReplicationFactor,
                                   int64_t maxReplicationFactor, access::StatusTracker& coordinatorStatus, Clock& clock)
    : taskData_(std::move(config.TaskData)),
      log_(std::move(config.Log)),
      cluster_(std::move(cluster)),
      client_(cluster_->Client()),
      statusAPI_(statusAPI),
      remoteMQ_(std::move(remoteMQ)),
      master_(masterClient->Master()),
      minReplicationFactor_(minReplicationFactor),
      maxReplicationFactor_(maxReplicationFactor),
      coordinatorStatus_(coordinatorStatus),
      clock_(clock) {}

// The channel is declared outside the block so that it outlives the group, whose two tasks use it
// by reference. An error from the receiving side cancels the group's context, which also ends the
// processing side.
Status receiveInventory::Run() {
  Slot messages(msgChanSize);
  Status result;
  {
    ErrorGroup group(root_.ctx());
    group.Go([&](const Context& ctx) -> Status {
      CS_CHECK_WRAP(runSubscribeAndReceive(ctx, messages), "runSubscribeAndReceive failed");
      return Ok();
    });
    group.Go([&](const Context& ctx) -> Status {
      // Has no status to pass on: failed messages are retried inside, so only the receiving side
      // can make Run fail.
      processUpdateMessages(ctx, messages);
      return Ok();
    });
    result = group.Wait();
  }
  messages.Close();
  // Set as the last step, after both tasks have ended, so that a waiting Stop returns only when no
  // work is left.
  finished_.Set();
  return result;
}

// Cancelling makes both loops return at their next wait. Run sets the awaited event, so waiting
// makes sense only if Run has been started.
void receiveInventory::Stop(bool waitUntilFinished) {
  root_.cancel()();
  if (waitUntilFinished) finished_.Wait();
}

Status receiveInventory::RenewTokens(const Context& ctx) {
  if (Status st = remoteMQ_->RenewTokens(ctx); !st) return Fail(errors::WithStack(st.error()));
  return Ok();
}

Status receiveInventory::CleanUp(const Context&) {
  // Forgets the last reported total, so the next message with a total other than 0 is reported to
  // the status API again.
  lastKnownNumberOfShards_.store(0);
  return Ok();
}

int64_t receiveInventory::GetAllowedReplicationFactor(int64_t replicationFactor) const {
  // With limits 2 and 4, a factor of 1 becomes 2 and 6 becomes 4. The maximum is applied last and
  // wins if the limits are set the wrong way round: with minimum 3 and maximum 2 the result is 2.
  return std::min(std::max(replicationFactor, minReplicationFactor_), maxReplicationFactor_);
}

// Hands the error back unchanged, so that callers can track and wrap it in one expression. The
// tracker sees it before the wrapping.
Error receiveInventory::tracked(const logging::Logger& log, Error err) {
  coordinatorStatus_.Track(log, err);
  return err;
}

// --- Receiving side -----------------------------------------------------

Status receiveInventory::runSubscribeAndReceive(const Context& ctx, Slot& messages) {
  for (;;) {
    const subscribeResult r = subscribeAndReceive(ctx, messages);
    // Set when subscribing failed throughout its retry time; Run then ends with that error. Other
    // ends of a subscription lead to a new connection on the next pass.
    if (r.mustEnd) {
      if (!r.err) return Ok();
      return Fail(errors::Wrap(r.err, "subscribeAndReceive failed such that task must be ended"));
    }
    Duration delay = std::chrono::milliseconds(1);
    // A closed subscription or a cancelled context is an ordinary end and is followed by a new try
    // after 1 ms. Other errors are logged and slowed down to one try a second.
    if (r.err && !errors::IsSentinel(r.err, queue::SubscriptionClosedError()) && !errors::IsContextCanceled(r.err)) {
      log_.Error().Err(r.err).Msg("Failed to receive messages");
      delay = std::chrono::seconds(1);
    }
    if (trigger::WaitWithContext(ctx, delay, clock_) == trigger::Action::ContextDone) return Ok();
  }
}

// Covers the life of one connection: connect, subscribe, then read until something fails or the
// context ends. There is no return without an error, and mustEnd tells the caller whether another
// try makes sense.
auto receiveInventory::subscribeAndReceive(const Context& ctx, Slot& messages) -> subscribeResult {
  const std::string& channel = taskData_->Channels.Data;
  const std::shared_ptr<queue::MessageQueueConnection> conn = remoteMQ_->Connect();
  // Deferred actions run in reverse order, so the subscription made further down is closed before
  // its connection.
  const utils::Defer closeConnection([&] { conn->Close(); });
  log_.Debug().Str("channel", channel).Msg("subscribing to data channel");

  std::unique_ptr<queue::MessageQueueSubscription> subscription;
  const Status subscribed = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Status {
        auto s = conn->Subscribe(attempt, channel, "", "", 0);
        if (!s) {
          log_.Debug().Err(s.error()).Msg("Failed to subscribe to MQ data channel");
          // Every failure is tried again until the time is up.
          return Fail(errors::Wrap(retry::GetCausePermanentError(s.error()), "Subscribe failed"));
        }
        subscription = std::move(*s);
        return Ok();
      },
      mqSubscribeTimeout);
  if (!subscribed) {
    return {.mustEnd = true, .err = errors::Wrap(subscribed.error(), "subscribe to data channel failed")};
  }
  log_.Debug().Str("channel", channel).Msg("subscribed to data channel");
  const utils::Defer closeSubscription([&] { (void)subscription->Close(); });

  // Holds the pieces of an unfinished message between calls of handleMessage. It lives as long as
  // the subscription, so a half-collected message is dropped on a reconnect.
  queue::DataMessage collector;
  for (;;) {
    auto next = [&] {
      // Limits each wait for a message; running out of time comes back as an error from Next and
      // leads to a new subscription.
      ScopedContext limited(WithTimeout(ctx, mqSubscriptionNextTimeout));
      return subscription->Next(limited.ctx());
    }();
    // Checked before the result, because stopping the task makes Next fail as well and that error
    // would hide the cause. A message that arrived at the same moment is left uncommitted.
    if (ctx.Err()) return {.mustEnd = false, .err = ctx.Err()};
    if (!next) {
      if (errors::IsSentinel(next.error(), queue::SubscriptionClosedError())) {
        log_.Debug().Msg("subscription has been closed");
      } else {
        log_.Debug().Err(next.error()).Msg("Failed to get next message from MQ");
      }
      return {.mustEnd = false, .err = next.error()};
    }
    handleMessage(ctx, std::move(*next), collector, messages);
  }
}

void receiveInventory::handleMessage(const Context& ctx, queue::MessageQueueSubscription::Message message,
                                     queue::DataMessage& collector, Slot& messages) {
  // Every piece is committed, also one that cannot be read: it would
  // otherwise hold the topic's later messages back.
  const utils::Defer commit([&] {
    if (Status st = message.commit(ctx); !st) log_.Error().Err(st.error()).Msg("Commit message failed");
  });
  auto header = queue::CreateHeaderMessage(message.bytes);
  if (!header) {
    log_.Warn().Err(header.error()).Msg("Failed to decode HeaderMessage");
    return;
  }
  // Made anew for each piece, as the collected data stays in the collector. The object is read
  // only once the collector reports the message as complete.
  auto update = std::make_shared<UpdateMessage>();
  auto collected = collector.ChunkCollector(update, *header);
  if (!collected) {
    log_.Error().Err(collected.error()).Msg("failed to decode UpdateMessage");
    return;
  }
  if (!collected->complete) return;
  // Cleared before the version check, so that an ignored message leaves no pieces behind for the
  // next one.
  collector = queue::DataMessage();
  log_.Debug().Str("version", update->MessageVersion).Msg("received update message");
  if (update->MessageVersion != kUpdateMessageVersion) {
    log_.Warn().Msgf("Expected message version '{}', got '{}'. Ignoring message", kUpdateMessageVersion,
                     update->MessageVersion);
    return;
  }
  // Counts messages of the right version, including the pings dropped just below.
  ReceiveInventoryUpdatesCounter().Inc();
  // This check also protects the target: passed on, an empty list would make
  // removeObsoleteDatabases treat every local database as obsolete.
  if (update->Databases.empty()) {
    log_.Debug().Msg("Ignored ping message");
    return;
  }
  // Only the newest list matters: one still waiting is replaced.
  while (!messages.TrySend(update)) {
    // Without this exit the loop would never end once the channel is closed, since sending could
    // no longer succeed.
    if (messages.Drained()) return;
    (void)messages.TryReceive();
  }
}

// --- Processing side ----------------------------------------------------

void receiveInventory::processUpdateMessages(const Context& ctx, Slot& messages) {
  // The message whose last try failed, or null. It decides whether the loop below waits without
  // limit for new work or just until the next try.
  std::shared_ptr<const UpdateMessage> pending;
  Duration delay{};
  for (;;) {
    std::shared_ptr<const UpdateMessage> message;
    if (!pending) {
      auto received = messages.Receive(ctx);
      if (!received || !*received) return;
      message = std::move(**received);
    } else {
      delay = nextRetryDelay(delay);
      // Waits for the delay or for a newer message, whichever comes first. On expiry the failed
      // message is tried again; otherwise the newer one takes its place at once, while the delay
      // already reached is kept.
      auto [action, value, open] = trigger::WaitWithContextAndChannelExt(ctx, delay, messages, clock_);
      if (action == trigger::Action::ContextDone || !open) return;
      message = action == trigger::Action::Expired ? pending : std::move(*value);
    }
    if (!message) {
      log_.Error().Msg("Received update message in channel is nil");
      continue;
    }
    pending = nullptr;
    if (processUpdateMessage(ctx, *message)) {
      ReceiveInventoryUpdatesProcessedCounter().Inc();
      log_.Debug().Msg("processed update message");
      // Only a success resets the delay, so the next failure starts again at 2 s.
      delay = Duration::zero();
    } else {
      pending = std::move(message);
      ReceiveInventoryUpdatesUnprocessedCounter().Inc();
      log_.Error().Msg("update message not processed");
    }
  }
}

// Carries on after a failed database, so that one of them does not hold up the rest, and returns
// false if anything failed. The caller then repeats the whole message, including the databases
// that succeeded.
bool receiveInventory::processUpdateMessage(const Context& ctx, const UpdateMessage& message) {
  const int64_t total = countTotalNumberOfShardsToSync(message.Databases);
  // The total is reported only when it has changed and remembered only once the report went
  // through, so a failed report is made again with the next message or retry. It does not make the
  // message count as failed.
  if (total != lastKnownNumberOfShards_.load()) {
    syncapi::UpdateIncomingSynchronizationStatusRequest request;
    request.TotalNumberOfShards = static_cast<int>(total);
    if (Status st = statusAPI_.UpdateSynchronizationStatus(ctx, request); st) {
      lastKnownNumberOfShards_.store(total);
    } else {
      log_.Error().Err(st.error()).Msg("failed to send total number of shards");
    }
  }
  bool applied = true;
  for (const DatabaseInventory& db : message.Databases) {
    if (Status st = updateDatabase(ctx, db); !st) {
      log_.Error().Err(st.error()).Str("db", db.Name).Msg("failed to update database");
      applied = false;
    }
  }
  // Runs even if updates failed above. The full list is passed, so a database whose update failed
  // is still listed and is not removed.
  if (Status st = removeObsoleteDatabases(ctx, message.Databases); !st) {
    log_.Error().Err(st.error()).Msg("failed to remove obsolete databases");
    applied = false;
  }
  return applied;
}

std::shared_ptr<syncapi::TaskWorker> NewReceiveInventoryWorker(
    syncapi::CommonConfig config, std::shared_ptr<cluster::InventoryTasksCluster> cluster, server::StatusAPI& statusAPI,
    std::shared_ptr<queue::MessageQueue> remoteMQ, std::shared_ptr<syncapi::API> masterClient,
    int64_t minReplicationFactor, int64_t maxReplicationFactor, Clock& clock) {
  return std::make_shared<receiveInventory>(std::move(config), std::move(cluster), statusAPI, std::move(remoteMQ),
                                            std::move(masterClient), minReplicationFactor, maxReplicationFactor,
                                            access::CoordinatorTracker(), clock);
}

}  // namespace corvanesync::inventory

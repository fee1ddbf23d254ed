// The two loops a receive-shard task runs around its state machine: the
// subscription loop, which reads the sender's data channel and feeds every
// message to the machine, and the status loop, which reports the machine's
// status to the master when it changed in a way that matters.
//
// Both end when their context ends. They meet the machine only through its
// Controller operations (which serialize under the machine's lock) and the
// state-notifier trigger; `receiveShardLoops` itself holds no state
// between calls and is used by one task's members at once (each loop by one
// thread).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/trigger/trigger.h"
#include "queue/controller.h"
#include "queue/mqueue.h"
#include "syncapi/server/api.h"
#include "syncapi/shard_status.h"
#include "syncapi/task_data.h"

namespace corvanesync::shard {

inline constexpr Duration mqSubscribeTimeout = std::chrono::seconds(180);
inline constexpr Duration mqSubscriptionNextTimeout = std::chrono::seconds(90);
inline constexpr Duration minStatusInterval = std::chrono::seconds(30);
inline constexpr Duration maxStatusInterval = std::chrono::seconds(60);
// Between two rounds of subscribing: at once after a closed subscription
// (an expired token), otherwise from 250 ms up to 5 s after failures.
inline constexpr Duration resubscribeClosedDelay = std::chrono::milliseconds(1);
inline constexpr Duration minResubscribeDelay = std::chrono::milliseconds(250);
inline constexpr Duration maxResubscribeDelay = std::chrono::seconds(5);

// The wait before the next subscription after a round that ended with
// `err` (none: the round ended without an error): 1 ms after a closed
// subscription; 250 ms after no error or a cancelled context; otherwise
// the previous wait x1.5 within 250 ms and 5 s.
Duration nextResubscribeDelay(Duration delay, const Error& err);

class receiveShardLoops {
 public:
  receiveShardLoops(std::shared_ptr<const syncapi::TaskData> taskData, std::shared_ptr<queue::Controller> machine,
                    std::shared_ptr<queue::MessageQueue> remoteMQ, server::StatusAPI& statusAPI, logging::Logger log,
                    Clock& clock = RealClock())
      : taskData_(std::move(taskData)),
        machine_(std::move(machine)),
        remoteMQ_(std::move(remoteMQ)),
        statusAPI_(statusAPI),
        log_(std::move(log)),
        clock_(clock) {}

  // Subscribes, receives until the round ends, and subscribes again after
  // nextResubscribeDelay, until ctx ends (no error, also when it cut a
  // subscription short) or a round says the task must end: then
  // "subscribeAndReceive failed such that task must be ended" around the
  // round's error.
  Status runSubscribeAndReceive(const Context& ctx);

  // One round: connect, subscribe (retried for 180 s, 90 s per attempt),
  // then hand every message to the machine and commit it. Returns whether
  // the task must end, with the error that ended the round:
  // - subscribing failed in the end ("subscribe to data channel failed");
  //   a peer the master reports as failed fails the machine ("peer's task
  //   failed") and stops the retry;
  // - an undecodable header ("failed to decode HeaderMessage") or a
  //   message of another version than a data message's ("invalid message
  //   version <v>") fail the machine;
  // - a next message that cannot be read at all (the queue's answer is not
  //   JSON the reader takes) fails the machine with a reason naming the
  //   shard, the channel and the offset.
  // The round also ends, with the task going on, when ctx ends, the
  // subscription closes, or no message comes for 90 s. A failed commit is
  // logged and ignored.
  std::pair<bool, Error> subscribeAndReceive(const Context& ctx);

  // Every 30 s, and whenever `stateNotifier` fires, queues the machine's
  // status for the worker's next batch to the master when it is not the
  // same as the last one queued (syncapi::SynchronizationStatus::IsSame) or
  // that one is 60 s old. Returns when ctx ends.
  void updateMasterStatus(const Context& ctx, trigger::Trigger& stateNotifier);

  // Sends `status` to the master at once (the task's final status).
  Status sendStatusNow(const Context& ctx, syncapi::SynchronizationStatus status);

 private:
  Result<std::unique_ptr<queue::MessageQueueSubscription>> subscribe(const Context& ctx,
                                                                     queue::MessageQueueConnection& conn);
  // The entry of this shard with `status`.
  syncapi::SynchronizationShardStatusRequestEntry statusEntry(syncapi::SynchronizationStatus status) const;
  // Decodes, checks and processes one message; the error that ends the
  // task, if any.
  Status receive(const Context& ctx, const json::RawMessage& bytes);

  const std::shared_ptr<const syncapi::TaskData> taskData_;
  const std::shared_ptr<queue::Controller> machine_;
  const std::shared_ptr<queue::MessageQueue> remoteMQ_;
  server::StatusAPI& statusAPI_;
  const logging::Logger log_;
  Clock& clock_;
};

}  // namespace corvanesync::shard

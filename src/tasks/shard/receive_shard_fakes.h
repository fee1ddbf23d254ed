// For the receive-shard task's tests: a machine, a status service and a
// queue that record what the task asks of them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "queue/controller.h"
#include "queue/mqueue.h"
#include "syncapi/server/api.h"
#include "tasks/shard/restorer.h"

namespace corvanesync::shard::testing {

// Records what the task asks of its machine; its status is set by the test.
class RecordingMachine final : public queue::Controller {
 public:
  void ChangeState(int state, std::string reason) override {
    std::lock_guard lock(mu_);
    changes_.emplace_back(state, std::move(reason));
  }
  corvanesync::Status OnShardChanged(const Context&, int, const std::string&, const std::string&,
                                     std::shared_ptr<access::Client>) override {
    return Ok();
  }
  void ProcessMessage(const Context&, const queue::HeaderMessage& header) override {
    std::lock_guard lock(mu_);
    counters_.push_back(header.Counter);
  }
  // Runs until its context ends or End is called, then ends the task as
  // the real machine does.
  void Run(const Context& ctx, CancelFunc cancelCtx, std::function<void()>) override {
    rootUserExcluded = IsRootUserExcluded(ctx);
    running = true;
    WaitAny({ctx.Done(), end_});
    cancelCtx();
  }
  void End() { end_.Signal(); }
  std::atomic<bool> running = false;
  std::atomic<bool> rootUserExcluded = false;
  syncapi::SynchronizationStatus Status() override {
    std::lock_guard lock(mu_);
    ++statusCalls;
    return status_;
  }

  std::atomic<int> statusCalls = 0;

  void SetStatus(syncapi::SynchronizationStatus status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }
  std::vector<int64_t> Counters() const {
    std::lock_guard lock(mu_);
    return counters_;
  }
  std::vector<std::pair<int, std::string>> Changes() const {
    std::lock_guard lock(mu_);
    return changes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> counters_;
  std::vector<std::pair<int, std::string>> changes_;
  syncapi::SynchronizationStatus status_;
  Event end_;
};

class RecordingStatusAPI final : public server::StatusAPI {
 public:
  Status SendIncomingStatus(const Context* ctx, const syncapi::SynchronizationShardStatusRequestEntry& entry) override {
    std::lock_guard lock(mu_);
    sent_.push_back(entry);
    if (ctx != nullptr) ++sentNow_;
    return Ok();
  }
  Status SendOutgoingStatus(const Context*, const syncapi::SynchronizationShardStatusRequestEntry&) override {
    return Ok();
  }
  Status UpdateSynchronizationStatus(const Context&,
                                     const syncapi::UpdateIncomingSynchronizationStatusRequest&) override {
    return Ok();
  }
  std::vector<syncapi::SynchronizationShardStatusRequestEntry> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // How many were sent at once (with a context) rather than batched.
  int SentNow() const {
    std::lock_guard lock(mu_);
    return sentNow_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<syncapi::SynchronizationShardStatusRequestEntry> sent_;
  int sentNow_ = 0;
};

// Subscribing is refused: the master holds the peer's shard as failed, or
// has no way to the topic at all.
class RefusingQueue final : public queue::MessageQueue, public queue::MessageQueueConnection {
 public:
  explicit RefusingQueue(Error err) : err_(std::move(err)) {}
  std::shared_ptr<queue::MessageQueueConnection> Connect() override {
    return std::shared_ptr<queue::MessageQueueConnection>(this, [](auto*) {});
  }
  Status RenewTokens(const Context&) override { return Ok(); }
  bool CanTakeMoreData(std::string_view) override { return true; }
  void Close() override {}
  Status CreateTopic(const Context&, std::string_view) override { return Ok(); }
  Status DeleteTopics(std::span<const std::string>) override { return Ok(); }
  uint64_t GetMaxMessageSize() const override { return 0; }
  Status Publish(std::string_view, json::RawMessage) override { return Ok(); }
  Result<std::unique_ptr<queue::MessageQueueSubscription>> Subscribe(const Context&, std::string_view, std::string_view,
                                                                     std::string_view, uint64_t) override {
    ++attempts;
    return Fail(err_);
  }
  std::atomic<int> attempts = 0;

 private:
  const Error err_;
};

}  // namespace corvanesync::shard::testing

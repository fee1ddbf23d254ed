// For the inventory tasks' tests: a cluster service over a simulated
// cluster whose plan changes when the test says so, and an in-memory queue
// whose topics a test reads and feeds. Included by tests only.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/access/client_testing.h"
#include "cluster/access/status_tracker.h"
#include "base/trigger/trigger.h"
#include "cluster/service/inventory_tasks_cluster.h"
#include "queue/mqueue.h"
#include "syncapi/task_worker.h"

namespace corvanesync::inventory::testing {

// A simulated cluster of one coordinator and `dbservers` DB servers, with
// the JWT secret "s1".
inline std::unique_ptr<fakecluster::Cluster> StartCluster(int dbservers) {
  fakecluster::ClusterOptions opts;
  opts.coordinators = 1;
  opts.agents = 0;
  opts.dbservers = dbservers;
  opts.jwt_secret = "s1";
  return fakecluster::Cluster::Start(opts).value();
}

// The cluster of a simulated cluster's coordinators, in mode "full".
class TestCluster final : public cluster::InventoryTasksCluster {
 public:
  TestCluster(const fakecluster::Cluster& fake, int dbservers)
      : client_(access::InitCorvaneDBClient(
                    {.Auth = std::make_shared<access::testing::TestAuth>("s1"),
                     .TryReAuth = true,
                     .Endpoints = fake.endpoints()})
                    .value()),
        dbservers_(dbservers) {}

  std::shared_ptr<access::Client> Client() const override { return client_; }
  access::ClusterMode Mode() const override { return access::ClusterModeFull; }
  Result<int> MaxReplicationFactor(const Context&) override { return dbservers_; }
  std::unique_ptr<trigger::GroupMember> GetAgencyInventoryChangeTrigger() override {
    return std::make_unique<trigger::GroupMember>(planChanged);
  }

  trigger::TriggerGroup planChanged;

 private:
  const std::shared_ptr<access::Client> client_;
  const int dbservers_;
};

// A coordinator status tracker that counts nothing.
class NoTracker final : public access::StatusTracker {
 public:
  void Track(const logging::Logger&, const Error&) override {}
  void TrackAndLog(const logging::Logger&, const Error&) override {}
};

// A worker's task services as far as the inventory tasks use them: the
// message timeout.
class TestTaskController final : public syncapi::TaskController {
 public:
  bool AddTaskToInitialSyncQueue(const std::string&) override { return true; }
  Duration GetMessageTimeout() override { return messageTimeout; }
  void RemoveTaskFromInitialSyncQueue(const std::string&) override {}
  Status ResetTask(const Context&, const std::string&, const std::string&, int64_t) override { return Ok(); }
  Status Validate(const Context&, const std::string&) override { return Ok(); }

  std::atomic<Duration> messageTimeout{std::chrono::hours(1)};
};

// Topics as lists of messages that stay (commits only count). A
// subscription reads its topic from the first message on. Publications
// fail while refusals are set. Thread-safe.
class MemoryQueue final : public queue::MessageQueue,
                          public queue::MessageQueueConnection,
                          public std::enable_shared_from_this<MemoryQueue> {
 public:
  std::shared_ptr<queue::MessageQueueConnection> Connect() override { return shared_from_this(); }
  Status RenewTokens(const Context&) override { return Ok(); }
  bool CanTakeMoreData(std::string_view) override { return true; }
  void Close() override {}
  Status CreateTopic(const Context&, std::string_view) override { return Ok(); }
  Status DeleteTopics(std::span<const std::string>) override { return Ok(); }
  uint64_t GetMaxMessageSize() const override { return 1 << 24; }

  Status Publish(std::string_view topic, json::RawMessage message) override {
    std::lock_guard lock(mu_);
    if (refusals_ > 0) {
      --refusals_;
      return Fail(errors::New("queue refused the message"));
    }
    topics_[std::string(topic)].push_back(std::move(message));
    published_.Signal();
    published_ = Event();
    return Ok();
  }

  Result<std::unique_ptr<queue::MessageQueueSubscription>> Subscribe(const Context&, std::string_view topic,
                                                                      std::string_view, std::string_view,
                                                                      uint64_t) override {
    ++subscriptions;
    return std::unique_ptr<queue::MessageQueueSubscription>(
        std::make_unique<subscription>(shared_from_this(), std::string(topic)));
  }

  // The next `n` publications fail.
  void Refuse(int n) {
    std::lock_guard lock(mu_);
    refusals_ = n;
  }
  std::vector<std::string> Messages(const std::string& topic) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : topics_[topic]) out.emplace_back(m.View());
    return out;
  }

  std::atomic<int> subscriptions{0};
  std::atomic<int> commits{0};

 private:
  class subscription final : public queue::MessageQueueSubscription {
   public:
    subscription(std::shared_ptr<MemoryQueue> q, std::string topic) : q_(std::move(q)), topic_(std::move(topic)) {}
    Status Close() override { return Ok(); }
    Result<Message> Next(const Context& ctx) override {
      for (;;) {
        Event published;
        {
          std::lock_guard lock(q_->mu_);
          auto& list = q_->topics_[topic_];
          if (next_ < list.size()) {
            return Message{.bytes = list[next_++], .commit = [q = q_](const Context&) -> Status {
                             q->commits.fetch_add(1);
                             return Ok();
                           }};
          }
          published = q_->published_;
        }
        if (WaitAny({ctx.Done(), published}) == 0) return Fail(ctx.Err());
      }
    }

   private:
    const std::shared_ptr<MemoryQueue> q_;
    const std::string topic_;
    std::size_t next_ = 0;
  };

  std::mutex mu_;
  std::map<std::string, std::vector<json::RawMessage>> topics_;  // guarded by mu_
  int refusals_ = 0;                                              // guarded by mu_
  Event published_;                                               // guarded by mu_; signalled by the next Publish
};

}  // namespace corvanesync::inventory::testing

// For the send-shard tests: a simulated cluster with one database "shop"
// and its one-shard collection "orders", the worker's cluster service over
// it, a local queue holding the machine's data topic, and a scripted
// receiver that builds control messages and reads the data messages.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakecluster/fakecluster.h"
#include "base/runtime/eventually.h"
#include "cluster/service/cluster.h"
#include "queue/direct/local.h"
#include "queue/publisher.h"
#include "tasks/shard/messages.h"
#include "syncapi/task_worker.h"

namespace corvanesync::shard::testing {

// Validates while `valid` is set; its message time-out is `timeout`.
class FakeTaskController final : public syncapi::TaskController {
 public:
  std::atomic<bool> valid{true};
  std::atomic<Duration> timeout{std::chrono::hours(1)};

  bool AddTaskToInitialSyncQueue(const std::string&) override { return true; }
  Duration GetMessageTimeout() override { return timeout; }
  void RemoveTaskFromInitialSyncQueue(const std::string&) override {}
  Status ResetTask(const Context&, const std::string&, const std::string&, int64_t) override { return Ok(); }
  Status Validate(const Context&, const std::string&) override {
    if (valid) return Ok();
    return Fail(errors::New("task is not assigned to this worker"));
  }
};

// One data message as the receiver collects it.
struct Received {
  queue::HeaderMessage header;
  std::shared_ptr<queue::DataBuilder> payload;

  template <class T>
  const T& As() const {
    return dynamic_cast<const T&>(*payload);
  }
};

// The receive side of the exchange, played by the test.
class ScriptedReceiver {
 public:
  ScriptedReceiver(std::shared_ptr<direct::DirectLocalMQ> queue, std::string topic)
      : queue_(std::move(queue)), topic_(std::move(topic)) {}

  const std::string id = "receive-task";

  // A control message from this receiver with the next counter (or
  // `counter` when given).
  queue::HeaderMessage Control(std::string actionID, std::shared_ptr<queue::DataBuilder> payload,
                                      int state = 1, std::optional<int64_t> counter = std::nullopt) {
    auto m = queue::NewControlMessage(id, std::move(actionID), state, std::move(payload));
    counter_ = counter.value_or(counter_ + 1);
    m->SetCounter(counter_);
    return queue::CreateHeaderMessage(json::RawMessage(m->ChunkCreator(1 << 20).value())).value();
  }
  // A control message whose "data" is the given JSON text as it stands.
  queue::HeaderMessage RawControl(int command, std::string actionID, std::string data, int state = 2) {
    auto m = queue::NewControlMessage(id, std::move(actionID), state,
                                             std::make_shared<queue::typedMessage>(command));
    m->Data = nullptr;  // no "data" key: the text below is the data
    m->SetCounter(++counter_);
    std::string text = m->ChunkCreator(1 << 20).value();
    text.insert(text.size() - 1, ",\"data\":" + data);
    return queue::CreateHeaderMessage(json::RawMessage(text)).value();
  }
  // The control message `command` without a payload.
  queue::HeaderMessage Command(int command, std::string actionID, int state = 1) {
    return Control(std::move(actionID), std::make_shared<queue::typedMessage>(command), state);
  }

  // Every data message published since the last call, in order; pings
  // (5998) are dropped unless `withPings`.
  std::vector<Received> Read(bool withPings = false) {
    std::vector<Received> out;
    auto got = queue_->GetDirectMQMessages(Background(), topic_, Duration::zero());
    if (!got || got->empty()) return out;
    for (const auto& m : *got) {
      auto header = queue::CreateHeaderMessage(m.Message).value();
      auto payload = PayloadFor(header.Type);
      if (!collector_.ChunkCollector(payload, header).value().complete) continue;
      if (header.Type == DataTypePing && !withPings) continue;
      out.push_back({std::move(header), std::move(payload)});
    }
    EXPECT_TRUE(queue_->CommitDirectMQMessage(Background(), topic_, got->back().Offset));
    return out;
  }
  // Reads until `count` messages have come (bounded); what came.
  std::vector<Received> ReadAtLeast(size_t count, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::vector<Received> out;
    testutil::Eventually(
        [&] {
          for (auto& r : Read()) out.push_back(std::move(r));
          return out.size() >= count;
        },
        bound);
    return out;
  }

  static std::shared_ptr<queue::DataBuilder> PayloadFor(int type) {
    switch (type) {
      case DataTypeKeysChunks:
        return std::make_shared<IncrementalSyncResponseMessage>();
      case DataTypeKeyRevPairs:
        return std::make_shared<ChunkKeysResponseMessage>();
      case DataTypeDocuments:
        return std::make_shared<DocumentsResponseMessage>();
      case DataTypeLoggerEvent:
        return std::make_shared<WriteAheadLogEvent>();
      case DataTypeFail:
        return std::make_shared<queue::StringMessage>(DataTypeFail, "");
      default:
        return std::make_shared<queue::typedMessage>(type);
    }
  }

 private:
  std::shared_ptr<direct::DirectLocalMQ> queue_;
  const std::string topic_;
  int64_t counter_ = 0;
  queue::DataMessage collector_;
};

// The simulated cluster and the cluster service of a worker over it, and
// the machine's data topic in a local queue on a manual clock.
class ClusterFixture : public ::testing::Test {
 protected:
  // The smallest allowed: the log monitor then reads the log in chunks of
  // about 640 KiB, so a few large documents make several batches.
  static constexpr int64_t kMaxDocumentSize = cluster::minMaxDocumentSize + 1;

  void SetUp() override {
    fakecluster::ClusterOptions opts;
    opts.coordinators = 1;
    opts.agents = 1;
    opts.dbservers = 1;
    opts.jwt_secret = "s3cret";
    cluster_ = fakecluster::Cluster::Start(opts).value();
    ASSERT_TRUE(cluster_->databases().Create("shop"));
    for (const char* name : {"orders", "other"}) {
      ASSERT_TRUE(cluster_->documents().CreateCollection("shop", {{"name", name}, {"numberOfShards", 1}}));
    }
    shard_ = cluster_->documents().Shards("shop", "orders").value().at(0).first;
    dbserverID_ = cluster_->server(fakecluster::Role::kDBServer, 0).server_id();
    log_ = logging::NewLogger({{.writer = lines_}}, clock_);
    service_ = cluster::Cluster::NewCluster(std::make_shared<cluster::WorkerConfig>(cluster_->endpoints(), "s3cret",
                                                                                  "http://me",
                                                                                  kMaxDocumentSize),
                                            {.auth = log_, .update = log_, .loggerEvents = log_})
                   .value();
    runner_ = std::jthread([this] { (void)service_->Run(running_.ctx(), true); });
    ASSERT_TRUE(testutil::Eventually([&] { return service_->GetRebootID(dbserverID_).second; },
                                     std::chrono::seconds(30)));
    logs_ = logging::NewService("info", {}).value();
    const direct::MemoryConfig memory{.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100};
    queue_ = direct::NewDirectMessageQueueLocal(memory, *logs_, clock_,
                                                []() -> Result<uint64_t> { return uint64_t{1} << 30; })
                 .value();
    publisher_ = queue::NewPublisher(queue_, "data", nullptr, clock_).value();
    receiver_ = std::make_unique<ScriptedReceiver>(queue_, "data");
  }

  void TearDown() override {
    running_.cancel()();
    runner_ = {};
  }

  // Inserts documents {"_key": "<prefix><i>", "n": i} for i in [from, to),
  // each with `padding` bytes more in a text member.
  void WriteDocuments(const std::string& collection, const std::string& prefix, int from, int to,
                      size_t padding = 0) {
    std::vector<std::string> bodies;
    for (int i = from; i < to; ++i) {
      bodies.push_back("\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(padding, 'p') + "\"");
    }
    std::vector<fakecluster::InputDocument> docs;
    for (int i = from; i < to; ++i) {
      docs.push_back({.key = prefix + std::to_string(i), .rev = {}, .members = {bodies[i - from]}, .error = {}});
    }
    ASSERT_TRUE(cluster_->documents().Write("shop", collection, fakecluster::WriteOp::kInsert, docs, {}));
  }

  std::shared_ptr<access::Client> LeaderClient() {
    return service_->GetDBServerClient(ctx(), dbserverID_).value();
  }
  const Context& ctx() const { return ctx_.ctx(); }

  // The lines logged with `message`.
  std::vector<std::string> Logged(std::string_view message) const {
    std::vector<std::string> out;
    const std::string quoted = "\"" + std::string(message) + "\"";
    for (auto& line : lines_->Lines()) {
      if (line.find(quoted) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  ManualClock clock_;
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::string shard_;
  std::string dbserverID_;
  std::shared_ptr<logging::MemoryWriter> lines_ = std::make_shared<logging::MemoryWriter>();
  logging::Logger log_;
  std::unique_ptr<cluster::Cluster> service_;
  std::shared_ptr<logging::Service> logs_;
  std::shared_ptr<direct::DirectLocalMQ> queue_;
  std::shared_ptr<queue::Publisher> publisher_;
  FakeTaskController controller_;
  std::unique_ptr<ScriptedReceiver> receiver_;

 private:
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(120))};
  ScopedContext running_{WithCancel(Background())};
  std::jthread runner_;
};

}  // namespace corvanesync::shard::testing

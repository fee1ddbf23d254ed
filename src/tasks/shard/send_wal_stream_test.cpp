// The send-shard machine's event stream, with its step loop running: the
// scripted receiver takes it from the handshake to streaming, documents
// are written into the simulated cluster, and the events come out as
// 5010 messages.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <nlohmann/json.hpp>

#include "fixtures/send_shard.h"
#include "tasks/shard/send_state_machine.h"

namespace corvanesync::shard {
namespace {

using testing::Received;

// The fixture's queue, whose publications can be refused as a full topic
// refuses them.
class GatedQueue final : public queue::MessageQueue {
 public:
  explicit GatedQueue(std::shared_ptr<queue::MessageQueue> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<queue::MessageQueueConnection> Connect() override {
    return std::make_shared<connection>(*this, inner_->Connect());
  }
  Status RenewTokens(const Context& ctx) override { return inner_->RenewTokens(ctx); }

  std::atomic<bool> full = false;

 private:
  class connection final : public queue::MessageQueueConnection {
   public:
    connection(GatedQueue& q, std::shared_ptr<queue::MessageQueueConnection> inner) : q_(q), inner_(std::move(inner)) {}
    bool CanTakeMoreData(std::string_view topic) override { return inner_->CanTakeMoreData(topic); }
    void Close() override { inner_->Close(); }
    Status CreateTopic(const Context& ctx, std::string_view topic) override { return inner_->CreateTopic(ctx, topic); }
    Status DeleteTopics(std::span<const std::string> topics) override { return inner_->DeleteTopics(topics); }
    uint64_t GetMaxMessageSize() const override { return inner_->GetMaxMessageSize(); }
    Status Publish(std::string_view topic, json::RawMessage message) override {
      if (q_.full) return Fail(errors::WithStack(queue::TopicFullError()));
      return inner_->Publish(topic, std::move(message));
    }
    Result<std::unique_ptr<queue::MessageQueueSubscription>> Subscribe(const Context& ctx, std::string_view topic,
                                                                       std::string_view database,
                                                                       std::string_view collection,
                                                                       uint64_t shardIndex) override {
      return inner_->Subscribe(ctx, topic, database, collection, shardIndex);
    }

   private:
    GatedQueue& q_;
    const std::shared_ptr<queue::MessageQueueConnection> inner_;
  };

  const std::shared_ptr<queue::MessageQueue> inner_;
};

class SendStreamTest : public testing::ClusterFixture {
 protected:
  // A running machine for one collection's shard, publishing on its own
  // topic.
  struct Streamer {
    std::unique_ptr<sendStateMachine> machine;
    std::unique_ptr<testing::ScriptedReceiver> receiver;
    ScopedContext running{WithCancel(Background())};
    std::jthread run;

    ~Streamer() {
      running.cancel()();
      run = {};
    }
  };

  std::unique_ptr<Streamer> StartMachine(const std::string& collection, std::shared_ptr<queue::Publisher> publisher,
                                         const std::string& topic) {
    auto s = std::make_unique<Streamer>();
    s->machine = std::make_unique<sendStateMachine>(
        sendStateMachineConfig{.serverID = 42, .database = "shop", .collection = collection, .taskID = "send-task"},
        sendStateMachineDeps{.log = log_,
                             .dataPublisher = std::move(publisher),
                             .cluster = service_.get(),
                             .TaskController = &controller_,
                             .dbserverStatus = access::NewDBServerTracker({}),
                             .clock = &clock_});
    const std::string shard = cluster_->documents().Shards("shop", collection).value().at(0).first;
    EXPECT_TRUE(s->machine->OnShardChanged(ctx(), 0, shard, dbserverID_, LeaderClient()));
    s->receiver = std::make_unique<testing::ScriptedReceiver>(queue_, topic);
    s->run = std::jthread(
        [m = s->machine.get(), c = s->running.ctx(), cancel = s->running.cancel()] { m->Run(c, cancel, nullptr); });
    return s;
  }

  void SetUp() override {
    ClusterFixture::SetUp();
    if (HasFatalFailure()) return;
    gate_ = std::make_shared<GatedQueue>(queue_);
    orders_ = StartMachine("orders", queue::NewPublisher(gate_, "data", nullptr, clock_).value(), "data");
    machine_ = orders_->machine.get();
  }
  void TearDown() override {
    orders_.reset();
    ClusterFixture::TearDown();
  }

  std::string StatusMessage() { return machine_->Status().StatusMessage; }

  // Handshake, start request, key chunks, then the 1010 of `actionID`:
  // the machine streams.
  void StartStreaming(const std::string& actionID) { StartStreaming(*orders_, actionID); }
  void StartStreaming(Streamer& s, const std::string& actionID) {
    auto restart = s.receiver->ReadAtLeast(1);
    ASSERT_EQ(restart.size(), 1u);
    ASSERT_EQ(restart[0].header.Type, DataTypeRestart);
    s.machine->ProcessMessage(
        ctx(), s.receiver->Control(restart[0].header.ActionID, std::make_shared<IncrementalSyncRequestMessage>()));
    auto chunks = s.receiver->ReadAtLeast(1);
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].header.Type, DataTypeKeysChunks);
    s.machine->ProcessMessage(ctx(), s.receiver->Command(commandStartSendingDocumentUpdates, actionID, 3));
    ASSERT_TRUE(testutil::Eventually([&] { return s.machine->Status().StatusMessage == "sending document updates"; }));
  }

  // Reads 5010 messages until `count` events have come; their keys.
  std::vector<std::string> ReadEvents(size_t count, const std::string& actionID) {
    return ReadEventsUntil([&] { return keys_.size() >= count; }, actionID);
  }
  // Reads 5010 messages until the key `last` has come; the keys.
  std::vector<std::string> ReadEventsThrough(const std::string& last, const std::string& actionID) {
    return ReadEventsUntil([&] { return !keys_.empty() && keys_.back() == last; }, actionID);
  }
  std::vector<std::string> ReadEventsUntil(const std::function<bool()>& done, const std::string& actionID) {
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          for (const Received& r : orders_->receiver->Read()) {
            EXPECT_EQ(r.header.Type, DataTypeLoggerEvent);
            if (r.header.Type != DataTypeLoggerEvent) continue;
            EXPECT_EQ(r.header.ActionID, actionID);
            EXPECT_TRUE(r.header.LastPart);
            ++messages_;
            for (const auto& e : r.As<WriteAheadLogEvent>().Events) {
              EXPECT_EQ(e.Type, access::LoggerEventTypeDocument);
              EXPECT_EQ(e.DatabaseName, "shop");
              keys_.push_back(nlohmann::json::parse(e.Data.View())["_key"]);
            }
          }
          return done();
        },
        std::chrono::seconds(30)));
    return keys_;
  }

  static std::vector<std::string> Keys(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  }

  std::shared_ptr<cluster::LoggerMonitor> Monitor() {
    return service_->GetLoggerMonitor(ctx(), dbserverID_, "shop", service_->GetRebootID(dbserverID_).first).value();
  }

  // The "adding listener" lines of the exchanges of `actionID`.
  std::vector<std::string> Listeners(const std::string& actionID) {
    std::vector<std::string> out;
    for (auto& line : Logged("adding listener")) {
      if (nlohmann::json::parse(line)["actionID"] == actionID) out.push_back(line);
    }
    return out;
  }
  // The initial tick of the newest listener of `actionID`.
  std::string LastListenerTick(const std::string& actionID) {
    const auto lines = Listeners(actionID);
    if (lines.empty()) return "";
    return nlohmann::json::parse(lines.back())["initial-tick"];
  }

  std::shared_ptr<GatedQueue> gate_;  // over queue_; orders_ publishes through it
  std::unique_ptr<Streamer> orders_;
  sendStateMachine* machine_ = nullptr;
  std::vector<std::string> keys_;
  size_t messages_ = 0;  // 5010 messages read
};

TEST_F(SendStreamTest, TheShardsDocumentEventsStreamUnderTheActionIDOfTheRequest) {
  ASSERT_NO_FATAL_FAILURE(StartStreaming("stream-1"));
  WriteDocuments("orders", "o", 0, 10);
  WriteDocuments("other", "x", 0, 10);
  WriteDocuments("orders", "o", 10, 20);
  EXPECT_EQ(ReadEvents(20, "stream-1"), Keys("o", 0, 20));
}

TEST_F(SendStreamTest, AListenerEndingCleanlyResumesFromTheTickReachedWithoutLossOrRepeat) {
  ASSERT_NO_FATAL_FAILURE(StartStreaming("stream-1"));
  const auto monitor = Monitor();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    WriteDocuments("orders", "o", 10 * round, 10 * round + 5);
    WriteDocuments("other", "x", 10 * round, 10 * round + 10);
    WriteDocuments("orders", "o", 10 * round + 5, 10 * round + 10);
    ReadEvents(10 * (round + 1), "stream-1");
    // The listener ends without an error; the machine attaches a new one.
    monitor->stop(Error());
    ASSERT_TRUE(testutil::Eventually([&] { return Listeners("stream-1").size() == size_t(round) + 2; }));
    ASSERT_TRUE(testutil::Eventually([&] { return StatusMessage() == "sending document updates"; }));
  }
  WriteDocuments("orders", "o", 50, 55);
  EXPECT_EQ(ReadEvents(55, "stream-1"), Keys("o", 0, 55));
  EXPECT_TRUE(orders_->receiver->Read().empty());
}

TEST_F(SendStreamTest, BatchesNotForTheReceiverOnlyMoveTheTick) {
  // The other collection's shard streams from the same log monitor: once
  // its machine has published its last event, the monitor has handed
  // every batch up to that write to both listeners.
  auto other = StartMachine("other", queue::NewPublisher(queue_, "data-other", nullptr, clock_).value(), "data-other");
  ASSERT_NO_FATAL_FAILURE(StartStreaming(*other, "stream-other"));
  ASSERT_NO_FATAL_FAILURE(StartStreaming("stream-1"));
  WriteDocuments("orders", "o", 0, 3);
  ReadEvents(3, "stream-1");
  const size_t before = messages_;

  // About 4 MiB of the other collection: six batches or more, none with
  // an event of ours.
  WriteDocuments("other", "x", 0, 40, 100'000);
  const std::string lastTick = std::to_string(cluster_->documents().Log(dbserverID_).LastIndex());
  size_t otherEvents = 0;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        for (const Received& r : other->receiver->Read()) {
          if (r.header.Type == DataTypeLoggerEvent) otherEvents += r.As<WriteAheadLogEvent>().Events.size();
        }
        return otherEvents == 40;
      },
      std::chrono::seconds(30)));
  // Our listener ends cleanly; the next one starts where the last batch
  // left the tick, though of those batches only the one right after our
  // events went to the receiver (and the new listener's first one may: its
  // server mode is new to it).
  Monitor()->stop(Error());
  ASSERT_TRUE(testutil::Eventually([&] { return Listeners("stream-1").size() == 2; }));
  EXPECT_EQ(LastListenerTick("stream-1"), lastTick);
  ReadEvents(3, "stream-1");
  EXPECT_LE(messages_ - before, 2u);
}

TEST_F(SendStreamTest, ARebootOfTheLeaderForcesARestart) {
  auto restart = orders_->receiver->ReadAtLeast(1);
  ASSERT_EQ(restart.size(), 1u);
  machine_->ProcessMessage(
      ctx(), orders_->receiver->Control(restart[0].header.ActionID, std::make_shared<IncrementalSyncRequestMessage>()));
  ASSERT_EQ(orders_->receiver->ReadAtLeast(1).size(), 1u);
  // The leader reboots after the batch was taken.
  cluster_->agency().Set("/corvane/Current/ServersKnown/" + dbserverID_ + "/rebootId", 2);
  ASSERT_TRUE(
      testutil::Eventually([&] { return service_->GetRebootID(dbserverID_).first == 2; }, std::chrono::seconds(30)));
  machine_->ProcessMessage(ctx(), orders_->receiver->Command(commandStartSendingDocumentUpdates, "stream-1", 3));
  auto again = orders_->receiver->ReadAtLeast(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].header.Type, DataTypeRestart);
  EXPECT_EQ(StatusMessage(), "waiting for receiver to request a start");
}

// A batch of events that cannot be published would leave a gap in the
// stream: the whole synchronization of the shard starts again instead of
// the stream ending while both sides report running.
TEST_F(SendStreamTest, AnEventMessageThatCannotBePublishedForcesARestart) {
  ASSERT_NO_FATAL_FAILURE(StartStreaming("stream-1"));
  WriteDocuments("orders", "o", 0, 3);
  ReadEvents(3, "stream-1");
  gate_->full = true;
  WriteDocuments("orders", "o", 3, 5);
  ASSERT_TRUE(testutil::Eventually([&] { return !Logged("failed to publish event message, restarting").empty(); },
                                   std::chrono::seconds(30)));
  EXPECT_TRUE(testutil::Eventually([&] { return StatusMessage() == "waiting for receiver to request a start"; }));
}

TEST_F(SendStreamTest, ANewRequestForUpdatesEndsTheOldExchangeWithoutARestart) {
  ASSERT_NO_FATAL_FAILURE(StartStreaming("stream-1"));
  WriteDocuments("orders", "o", 0, 5);
  ReadEvents(5, "stream-1");
  machine_->ProcessMessage(ctx(), orders_->receiver->Command(commandStartSendingDocumentUpdates, "stream-2", 4));
  ASSERT_TRUE(testutil::Eventually([&] { return Listeners("stream-2").size() == 1; }));
  ASSERT_TRUE(testutil::Eventually([&] { return StatusMessage() == "sending document updates"; }));
  WriteDocuments("orders", "o", 5, 10);
  keys_.clear();
  // The new exchange starts where the old one's tick stood; a batch the old
  // one published before its tick moved comes again, ahead of the new
  // writes; nothing is missing.
  const auto keys = ReadEventsThrough("o9", "stream-2");
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 5, keys.end()), Keys("o", 5, 10));
  EXPECT_TRUE(Logged("sending restart forced").empty());
}

}  // namespace
}  // namespace corvanesync::shard

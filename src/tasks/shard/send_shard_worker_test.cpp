#include "tasks/shard/send_shard_worker.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/retry/retry.h"
#include "fixtures/send_shard.h"
#include "syncapi/errors.h"

namespace corvanesync::shard {
namespace {

// The receiver's control channel as the task reaches it: subscriptions
// hand out what the test pushes; subscribing fails with `refusal` when set.
class FakeRemoteQueue final : public queue::MessageQueue,
                              public queue::MessageQueueConnection,
                              public std::enable_shared_from_this<FakeRemoteQueue> {
 public:
  class Subscription final : public queue::MessageQueueSubscription {
   public:
    explicit Subscription(FakeRemoteQueue& q) : q_(q) {}
    Status Close() override { return Ok(); }
    Result<Message> Next(const Context& ctx) override {
      ++q_.nexts;
      auto bytes = q_.messages.Receive(ctx);
      if (!bytes) return Fail(bytes.error());
      if (!*bytes) return Fail(errors::WithStack(queue::SubscriptionClosedError()));
      return Message{.bytes = **bytes, .commit = [this](const Context&) {
                       ++q_.commits;
                       return Ok();
                     }};
    }

   private:
    FakeRemoteQueue& q_;
  };

  std::optional<Error> refusal;
  Channel<json::RawMessage> messages{64};
  std::atomic<int> subscribes{0}, nexts{0}, commits{0};

  std::shared_ptr<queue::MessageQueueConnection> Connect() override { return shared_from_this(); }
  Status RenewTokens(const Context&) override { return Ok(); }
  bool CanTakeMoreData(std::string_view) override { return true; }
  void Close() override {}
  Status CreateTopic(const Context&, std::string_view) override { return Ok(); }
  Status DeleteTopics(std::span<const std::string>) override { return Ok(); }
  uint64_t GetMaxMessageSize() const override { return 1 << 20; }
  Status Publish(std::string_view, json::RawMessage) override { return Ok(); }
  Result<std::unique_ptr<queue::MessageQueueSubscription>> Subscribe(const Context&, std::string_view topic,
                                                                     std::string_view database,
                                                                     std::string_view collection,
                                                                     uint64_t shardIndex) override {
    ++subscribes;
    EXPECT_EQ(topic, "control-1");
    EXPECT_EQ(database, "shop");
    EXPECT_EQ(collection, "orders");
    EXPECT_EQ(shardIndex, 0u);
    if (refusal) return Fail(*refusal);
    return std::make_unique<Subscription>(*this);
  }
};

// Keeps every entry it is given.
class RecordingStatusAPI final : public server::StatusAPI {
 public:
  struct Sent {
    bool now;
    syncapi::SynchronizationShardStatusRequestEntry entry;
  };
  Status SendIncomingStatus(const Context*, const syncapi::SynchronizationShardStatusRequestEntry&) override {
    return Ok();
  }
  Status SendOutgoingStatus(const Context* ctx, const syncapi::SynchronizationShardStatusRequestEntry& entry) override {
    std::lock_guard lock(mu_);
    sent_.push_back({ctx != nullptr, entry});
    return Ok();
  }
  Status UpdateSynchronizationStatus(const Context&,
                                     const syncapi::UpdateIncomingSynchronizationStatusRequest&) override {
    return Ok();
  }
  std::vector<Sent> Sent_() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

class SendShardWorkerTest : public testing::ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    if (HasFatalFailure()) return;
    auto data = std::make_shared<syncapi::TaskData>();
    data->Type = syncapi::TaskTypeSendShard;
    data->Channels = {.Data = "data", .Control = "control-1"};
    data->TargetID = "target-1";
    data->Database = "shop";
    data->Collection = "orders";
    worker_ = NewSendShardWorker(
        {.TaskID = "send-task", .TaskData = data, .TaskController = &controller_, .Log = log_, .ServerID = 42},
        *service_, remote_, status_, publisher_, clock_);
  }
  void TearDown() override {
    if (worker_) worker_->Stop(true);
    run_ = {};
    worker_.reset();
    ClusterFixture::TearDown();
  }

  void Start() {
    run_ = std::jthread([this] {
      result_ = worker_->Run();
      done_ = true;
    });
  }

  std::shared_ptr<FakeRemoteQueue> remote_ = std::make_shared<FakeRemoteQueue>();
  RecordingStatusAPI status_;
  std::shared_ptr<syncapi::TaskWorker> worker_;
  Status result_;
  std::atomic<bool> done_{false};
  std::jthread run_;
};

TEST_F(SendShardWorkerTest, APeerReportedFailedEndsTheTaskWithTheMachineFailed) {
  remote_->refusal = syncapi::NewStatusError(404, "shard's status failed");
  Start();
  ASSERT_TRUE(testutil::Eventually([&] { return done_.load(); }, std::chrono::seconds(30)));
  run_.join();
  ASSERT_FALSE(result_);
  EXPECT_EQ(remote_->subscribes, 1);
  EXPECT_EQ(result_.error().Message().rfind("runSubscribeAndReceive failed: subscribeAndReceive failed such that task "
                                            "must be ended: subscribe to control channel failed: ",
                                            0),
            0u)
      << result_.error().Message();
  ASSERT_TRUE(worker_->CleanUp(ctx()));
  const auto sent = status_.Sent_();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().now);
  EXPECT_EQ(sent.back().entry.RemoteID, "target-1");
  EXPECT_EQ(sent.back().entry.Status.Status, syncapi::SyncStatusFailed);
  EXPECT_EQ(sent.back().entry.Status.StatusMessage, "peer's task failed");
}

// The target's master refuses the control topic while its receiving task
// is not yet assigned (412, marked permanent as the REST client marks a
// 4xx answer): the sender asks again instead of ending.
TEST_F(SendShardWorkerTest, AControlTopicNotYetServedIsAskedForAgain) {
  remote_->refusal = retry::Permanent(
      errors::WithMessage(syncapi::PreconditionFailedError(), "Task for channel control-1 is not assigned"));
  Start();
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        clock_.Advance(std::chrono::milliseconds(500));
        return remote_->subscribes.load() >= 2 || done_.load();
      },
      std::chrono::seconds(30)));
  EXPECT_GE(remote_->subscribes.load(), 2);
  EXPECT_FALSE(done_.load());
}

TEST_F(SendShardWorkerTest, AControlMessageOfAnotherVersionEndsTheTask) {
  Start();
  queue::DataMessage m;
  m.MessageVersion = "0.4";
  m.SenderID = "receive-task";
  m.Command = 1001;
  ASSERT_TRUE(remote_->messages.Send(ctx(), json::RawMessage(m.ChunkCreator(1 << 20).value())));
  // Control messages are read once the machine has published (its restart
  // message, as soon as the leader is known) and its topic takes more.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        clock_.Advance(std::chrono::milliseconds(500));
        return done_.load();
      },
      std::chrono::seconds(30)));
  run_.join();
  ASSERT_FALSE(result_);
  EXPECT_EQ(errors::Cause(result_.error()).Message(), "invalid message version 0.4");
  EXPECT_EQ(remote_->commits, 0);
  ASSERT_TRUE(worker_->CleanUp(ctx()));
  EXPECT_EQ(status_.Sent_().back().entry.Status.StatusMessage, "invalid message version 0.4");
}

TEST_F(SendShardWorkerTest, ControlMessagesWaitWhileTheDataTopicHoldsThirtyTwoMebibytes) {
  // 40 MiB in the task's own data topic, not yet taken by the receiver.
  for (int i = 0; i < 4; ++i) {
    auto payload = std::make_shared<queue::StringMessage>(DataTypeFail, std::string(10 << 20, 'x'));
    auto m = queue::NewDataMessage("send-task", "receive-task", "", 0, payload);
    ASSERT_TRUE(publisher_->PublishMessage(*m));
  }
  ASSERT_FALSE(publisher_->CanTakeMoreData());
  Start();
  // The clock moves only while the task waits for its next look: a wait
  // set up while the clock moves would be shorter than a look's.
  const auto waiting = [&] { return clock_.PendingTimers(dataTopicFullWait) == 1; };
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(testutil::Eventually(waiting));
    clock_.Advance(dataTopicFullWait);
    EXPECT_EQ(remote_->nexts, 0);
  }
  // The receiver takes the data: reading resumes at the next look, well
  // within the second that a receiver needs to drain a full topic.
  receiver_->Read(true);
  ASSERT_TRUE(publisher_->CanTakeMoreData());
  ASSERT_TRUE(testutil::Eventually([&] { return remote_->nexts > 0 || waiting(); }));
  if (remote_->nexts == 0) clock_.Advance(dataTopicFullWait);
  EXPECT_TRUE(testutil::Eventually([&] { return remote_->nexts > 0; }));
}

TEST_F(SendShardWorkerTest, TheShardMonitorBringsTheLeaderAndControlMessagesReachTheMachine) {
  WriteDocuments("orders", "k", 0, 30);
  Start();
  // The inventory monitor names the leader; the machine sends its restart.
  auto restart = receiver_->ReadAtLeast(1, std::chrono::seconds(30));
  ASSERT_EQ(restart.size(), 1u);
  ASSERT_EQ(restart[0].header.Type, DataTypeRestart);
  auto request = std::make_shared<IncrementalSyncRequestMessage>();
  request->ChunkSize = 10;
  ASSERT_TRUE(remote_->messages.Send(ctx(), receiver_->Control(restart[0].header.ActionID, request).encodedMsg));
  // The task may have looked at the data topic before the restart made
  // its connection: it looks again after a second.
  std::vector<testing::Received> chunks;
  ASSERT_TRUE(testutil::Eventually([&] {
    clock_.Advance(std::chrono::milliseconds(500));
    chunks = receiver_->Read();
    return !chunks.empty();
  }));
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].header.Type, DataTypeKeysChunks);
  EXPECT_EQ(chunks[0].As<IncrementalSyncResponseMessage>().KeysChunks.size(), 3u);
  EXPECT_EQ(remote_->commits, 1);

  // Stop waits until Run has given up the registration.
  worker_->Stop(true);
  EXPECT_TRUE(
      service_->GetInventoryMonitorRegisterer().Register(syncapi::TaskTypeSendShard, "shop", "orders", 0, false));
  run_.join();
  EXPECT_TRUE(result_) << result_.error().Message();
}

TEST_F(SendShardWorkerTest, TheStatusGoesToTheNextBatchWhenItChangedOrAMinuteLater) {
  const auto queued = [&] {
    std::vector<syncapi::SynchronizationShardStatusRequestEntry> out;
    for (const auto& s : status_.Sent_()) {
      if (!s.now) out.push_back(s.entry);
    }
    return out;
  };
  // Steps the clock only while the status loop waits, so that each look
  // reads the time its wake-up was due. Until the keys chunks are sent the
  // machine waits a 30 s timer too.
  Duration advanced{};
  const auto step = [&](Duration by, size_t waiting) {
    if (clock_.PendingTimers(minStatusInterval) != waiting) return;
    clock_.Advance(by);
    advanced += by;
  };
  Start();
  auto restart = receiver_->ReadAtLeast(1, std::chrono::seconds(30));
  ASSERT_EQ(restart.size(), 1u);
  ASSERT_TRUE(remote_->messages.Send(
      ctx(),
      receiver_->Control(restart[0].header.ActionID, std::make_shared<IncrementalSyncRequestMessage>()).encodedMsg));
  // A change of state is queued at once.
  ASSERT_TRUE(testutil::Eventually([&] {
    const auto q = queued();
    if (!q.empty() && q.back().Status.StatusMessage == "keys chunks have been sent") return true;
    step(std::chrono::milliseconds(100), 2);
    return false;
  }));
  EXPECT_EQ(queued().back().RemoteID, "target-1");
  // The same status again only once the last one is a minute old: at the
  // second look after it, the first being 30 s after it.
  const size_t count = queued().size();
  advanced = {};
  ASSERT_TRUE(testutil::Eventually([&] {
    if (queued().size() > count) return true;
    step(std::chrono::seconds(1), 1);
    return false;
  }));
  EXPECT_GE(advanced, std::chrono::seconds(59));
  EXPECT_LE(advanced, std::chrono::seconds(61));
  EXPECT_EQ(queued().back().Status.StatusMessage, "keys chunks have been sent");
}

}  // namespace
}  // namespace corvanesync::shard

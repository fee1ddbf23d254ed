#include "shardpair/shard_pair.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/runtime/eventually.h"
#include "base/trigger/trigger.h"
#include "queue/message.h"
#include "tasks/shard/messages.h"

namespace corvanesync::shardpair {
namespace {

using namespace std::chrono_literals;

// A stand-in for both shard tasks, doing what they ask of their setting:
// it checks its assignment with the master, publishes one message on its
// own channel (a sender on the data channel, a receiver on the control
// channel), and reads its peer's message through the remote queue.
class probeTask final : public syncapi::TaskWorker {
 public:
  probeTask(syncapi::CommonConfig config, syncworker::MessageQueuePtr remoteMQ, syncworker::PublisherPtr publisher,
            bool sends)
      : config_(std::move(config)), remoteMQ_(std::move(remoteMQ)), publisher_(std::move(publisher)), sends_(sends) {}

  Status Run() override {
    const Status st = run(root_.ctx());
    if (!st) {
      std::lock_guard lock(mu_);
      failure_ = st.error().Message();
    }
    finished_.Set();
    return st;
  }
  void Stop(bool waitUntilFinished) override {
    root_.cancel()();
    if (waitUntilFinished) finished_.Wait();
  }
  Status RenewTokens(const Context& ctx) override { return remoteMQ_->RenewTokens(ctx); }
  Status CleanUp(const Context&) override { return Ok(); }

  // The sender ID of the peer's message once read; empty before.
  std::string Heard() const {
    std::lock_guard lock(mu_);
    return heard_;
  }
  std::string Failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  Status run(const Context& ctx) {
    CS_TRY(config_.TaskController->Validate(ctx, config_.TaskID));
    std::unique_ptr<queue::Messenger> own;
    if (sends_) {
      own = queue::NewDataMessage(config_.TaskID, "", "", 0, shard::NewDataPingMessage());
    } else {
      own = queue::NewControlMessage(config_.TaskID, "", 0, shard::NewControlPingMessage(false));
    }
    CS_TRY(publisher_->PublishWithRetryMessage(ctx, *own));
    // The peer's topic exists once the peer was started and published:
    // until then subscribing fails, and the probe tries again, as the
    // shard tasks do.
    Result<std::string> heard = readPeer(ctx);
    while (!heard && !ctx.Done().Signaled()) {
      (void)trigger::WaitWithContext(ctx, 10ms);
      heard = readPeer(ctx);
    }
    CS_TRY(heard);
    {
      std::lock_guard lock(mu_);
      heard_ = *heard;
    }
    WaitAny({ctx.Done()});
    return Fail(ctx.Err());
  }

  // The sender ID of the first message on the peer's channel, committed.
  Result<std::string> readPeer(const Context& ctx) {
    const syncapi::TaskData& task = *config_.TaskData;
    auto conn = remoteMQ_->Connect();
    auto sub = CS_TRY(conn->Subscribe(ctx, sends_ ? task.Channels.Control : task.Channels.Data, task.Database,
                                      task.Collection, task.ShardIndex));
    auto msg = CS_TRY(sub->Next(ctx));
    const auto header = CS_TRY(queue::CreateHeaderMessage(msg.bytes));
    CS_TRY(msg.commit(ctx));
    (void)sub->Close();
    return header.SenderID;
  }

  const syncapi::CommonConfig config_;
  const syncworker::MessageQueuePtr remoteMQ_;
  const syncworker::PublisherPtr publisher_;
  const bool sends_;
  ScopedContext root_{WithCancel(Background())};
  trigger::Condition finished_;
  mutable std::mutex mu_;
  std::string heard_;    // guarded by mu_
  std::string failure_;  // guarded by mu_
};

// Probes made by the workers, kept for the test to look at.
struct Probes {
  std::mutex mu;
  std::vector<std::shared_ptr<probeTask>> made;  // guarded by mu

  ShardTaskConstructor Make(bool sends) {
    return [this, sends](syncapi::CommonConfig c, std::shared_ptr<cluster::Cluster>,
                         syncworker::MessageQueuePtr remoteMQ, server::StatusAPI&, syncworker::PublisherPtr publisher) {
      auto p = std::make_shared<probeTask>(std::move(c), std::move(remoteMQ), std::move(publisher), sends);
      std::lock_guard lock(mu);
      made.push_back(p);
      return syncworker::TaskWorkerPtr(p);
    };
  }
  std::vector<std::shared_ptr<probeTask>> All() {
    std::lock_guard lock(mu);
    return made;
  }
};

TEST(ShardPair, BothWorkersRegisterWithTheirOwnIdentityAndConfiguration) {
  Probes probes;
  ShardPair pair({probes.Make(true), probes.Make(false)});
  EXPECT_EQ(pair.Source().Worker().WorkerID(), "worker-source");
  EXPECT_EQ(pair.Source().Worker().ServerID(), 1);
  EXPECT_EQ(pair.Target().Worker().WorkerID(), "worker-target");
  EXPECT_EQ(pair.Target().Worker().ServerID(), 2);
  const auto source = pair.Master().Workers().RegisteredWorker("worker-source");
  const auto target = pair.Master().Workers().RegisteredWorker("worker-target");
  ASSERT_TRUE(source && target);
  EXPECT_NE(source->Endpoint, target->Endpoint);
  EXPECT_EQ(source->Token, pair.Source().Worker().MasterAuthToken());
  EXPECT_EQ(target->Token, pair.Target().Worker().MasterAuthToken());
}

TEST(ShardPair, TheMasterRoutesBothShardTasksAndTheirChannelsBetweenTheWorkers) {
  Probes probes;
  ShardPair pair({probes.Make(true), probes.Make(false)});
  ASSERT_TRUE(pair.StartShardTasks("db", "col", 0));

  ASSERT_TRUE(testutil::Eventually([&] { return probes.All().size() == 2; }));
  const auto made = probes.All();
  ASSERT_TRUE(testutil::Eventually([&] { return !made[0]->Heard().empty() && !made[1]->Heard().empty(); }))
      << made[0]->Failure() << " / " << made[1]->Failure();
  // The receiver was started first: it heard the sender, and the sender it.
  EXPECT_EQ(made[0]->Heard(), ShardPair::kSendTaskID);
  EXPECT_EQ(made[1]->Heard(), ShardPair::kReceiveTaskID);
  EXPECT_EQ(pair.Target().Worker().Tasks().TaskIDs(), std::vector<std::string>{ShardPair::kReceiveTaskID});
  EXPECT_EQ(pair.Source().Worker().Tasks().TaskIDs(), std::vector<std::string>{ShardPair::kSendTaskID});
  // Both topics were known to the master before either task looked.
  EXPECT_EQ(pair.Master().UnownedTopicRequests(), 0);
  // Each machine asked the master whether the task is still its own.
  const auto lookups = pair.Master().Workers().TaskLookups();
  for (const char* id : {ShardPair::kSendTaskID, ShardPair::kReceiveTaskID}) {
    EXPECT_NE(std::find(lookups.begin(), lookups.end(), id), lookups.end()) << id;
  }
}

}  // namespace
}  // namespace corvanesync::shardpair

/*
 * Tests the sending task against a fake cluster, a fake master and an in-memory queue, with a
 * manual clock so that no test waits out a real delay. Most tests call runOnce directly and look
 * at the queued payloads; two start Run on its own thread and steer it through the clock and the
 * plan trigger. Captured log lines serve as the signal that a pass has got to a certain point.
 * Those tests also wait for a pending timer before they advance the clock, since time advanced
 * earlier would not count towards that timer.
 */
#include "tasks/inventory/send_inventory.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/runtime/eventually.h"
#include "fakemaster/fakemaster.h"
#include "fixtures/inventory.h"
#include "queue/message.h"
#include "tasks/inventory/counters.h"

namespace corvanesync::inventory {
namespace {

using fakecluster::Fault;
using testutil::Eventually;

constexpr const char* kInventoryTopic = "inventory-data";

// Outgoing shards with the given states, `count` of them by the master's count.
syncapi::SyncInfo Outgoing(int count, std::vector<std::string> states) {
  syncapi::OutgoingSyncInfo out;
  out.ID = "target";
  // The count and the listed shards are independent: the task compares the count with the
  // inventory and uses the states only to decide whether that count has settled.
  out.ShardsCount = count;
  for (const auto& s : states) {
    syncapi::ShardSyncInfo shard;
    shard.Status = s;
    out.Shards.push_back(shard);
  }
  syncapi::SyncInfo info;
  info.Outgoing = {out};
  return info;
}

// Holds the fakes and one task built on them. The collection made in SetUp has 3 shards, which is
// the expected number the tests play the master's count against.
class SendInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = testing::StartCluster(2);
    ASSERT_TRUE(fake_->documents().CreateCollection("_system", {{"name", "c"}, {"numberOfShards", 3}}));
    cluster_ = std::make_shared<testing::TestCluster>(*fake_, 3);
    publisher_ = queue::NewPublisher(queue_, kInventoryTopic, nullptr, clock_).value();
    // Comes last because NewTask hands the cluster and the publisher made above to the task.
    task_ = NewTask(fakemaster::FakeMaster::kJWTSecret);
  }
  // A task whose master client signs with `secret`.
  std::shared_ptr<sendInventory> NewTask(const std::string& secret) {
    // Each task starts without a remembered hash but shares the queue, the publisher and the log
    // with the tasks before it, so its first pass sends a full list.
    auto master =
        syncapi::NewCorvaneSyncClient(syncapi::Endpoint{master_.Endpoint()}, true, true, nullptr, {.JWTSecret = secret})
            .value();
    auto data = std::make_shared<syncapi::TaskData>();
    data->Channels.Data = kInventoryTopic;
    syncapi::CommonConfig config;
    config.TaskID = "t1";
    config.TaskData = data;
    config.TaskController = &controller_;
    config.Log = logging::NewLogger({logging::Output{.writer = lines_}});
    return std::make_shared<sendInventory>(config, cluster_, master, publisher_, tracker_, clock_);
  }
  void TearDown() override { StopRun(); }
  void StopRun() {
    // Makes a second call harmless: a test may stop the run itself, and TearDown calls this again.
    if (!runner_.joinable()) return;
    // Stops without waiting, because this thread has to keep advancing the clock for Run to get
    // out of a one-second wait.
    task_->Stop(false);
    // The second after a plan change is not cut short by the stop.
    EXPECT_TRUE(Eventually([&] {
      clock_.Advance(std::chrono::seconds(1));
      return runEnded_.load();
    }));
    runner_.join();
  }

  // The payloads published so far, as JSON.
  std::vector<nlohmann::json> Published() {
    std::vector<nlohmann::json> out;
    // The queue holds whole envelopes; the update message is under "data".
    for (const auto& m : queue_->Messages(kInventoryTopic)) out.push_back(nlohmann::json::parse(m).at("data"));
    return out;
  }
  int LinesWith(std::string_view a, std::string_view b = "") const {
    int n = 0;
    // Counts the lines that contain both texts; the default empty `b` is found in every line.
    for (const std::string& l : lines_->Lines()) n += l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    return n;
  }
  void StartRun() {
    runner_ = std::jthread([this] {
      runResult_ = task_->Run();
      // Set last, so that once it is seen, Run has returned and its result is stored.
      runEnded_.store(true);
    });
  }

  std::unique_ptr<fakecluster::Cluster> fake_;
  std::shared_ptr<testing::TestCluster> cluster_;
  std::shared_ptr<testing::MemoryQueue> queue_ = std::make_shared<testing::MemoryQueue>();
  std::shared_ptr<queue::Publisher> publisher_;
  fakemaster::FakeMaster master_;
  testing::TestTaskController controller_;
  testing::NoTracker tracker_;
  ManualClock clock_;
  std::shared_ptr<logging::MemoryWriter> lines_ = std::make_shared<logging::MemoryWriter>();
  std::shared_ptr<sendInventory> task_;
  // Bounds the passes that tests call directly, so a blocked one ends with an error after 20 s
  // instead of hanging the test.
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(20))};
  // StopRun joins it in TearDown, before any of the fields its thread uses is destroyed.
  std::jthread runner_;
  std::atomic<bool> runEnded_{false};
  Status runResult_;
};

TEST_F(SendInventoryTest, FirstPassSendsTheFullListThenAnUnchangedInventorySendsThePing) {
  master_.Sync().SetStatus(Outgoing(3, {"running", "running", "running"}));
  // The counter outlives a single test, so the test compares the difference and not the value.
  const double before = SendInventoryUpdatesCounter().Value();

  auto first = task_->runOnce(ctx_.ctx());
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_FALSE(first.retrySoon);
  EXPECT_EQ(master_.Sync().StatusCalls(), 0);  // the first list goes out whatever the master says
  auto second = task_->runOnce(ctx_.ctx());
  ASSERT_FALSE(second.err) << second.err.Message();

  const auto sent = Published();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("version"), "0.1");
  ASSERT_EQ(sent[0].at("database").size(), 1u);
  EXPECT_EQ(sent[0]["database"][0]["name"], "_system");
  EXPECT_EQ(sent[0]["database"][0]["inventory"]["collections"][0]["parameters"]["name"], "c");
  // A ping is the same message with its database list emptied; only the version is left in the
  // JSON.
  EXPECT_EQ(sent[1], (nlohmann::json{{"version", "0.1"}}));
  EXPECT_EQ(LinesWith("Sent update message", R"("ping":false)"), 1);
  EXPECT_EQ(LinesWith("Sent update message", R"("plan-version":0)"), 1);
  EXPECT_EQ(LinesWith(R"("ping":true)", R"("same-hash":true)"), 1);
  // The ping reports 3 expected shards as well, because they are counted before the list is
  // cleared.
  EXPECT_EQ(LinesWith(R"("channel":"inventory-data")", R"("expected-number-shards":3)"), 2);
  EXPECT_EQ(SendInventoryUpdatesCounter().Value() - before, 2);
}

// After a first full list, an unchanged inventory of 3 shards meets the
// master's outgoing shards.
TEST_F(SendInventoryTest, AnUnchangedInventoryIsSentWholeOnlyWhenTheMasterSettledOnAnotherCount) {
  struct Case {
    const char* name;
    syncapi::SyncInfo status;
    bool full;
  };
  // The inventory expects 3 shards. A settled 2 or 4 differs and brings the full list, and so does
  // no synchronization at all, which is a settled 0. The unsettled case also has 2, but its
  // "initializing" shard makes the task send a ping.
  const Case cases[] = {
      {"settled on fewer", Outgoing(2, {"running", "failed"}), true},
      {"settled on more", Outgoing(4, {"failed", "running", "running", "running"}), true},
      {"settled on the same", Outgoing(3, {"running", "running", "failed"}), false},
      {"one still initializing", Outgoing(2, {"running", "initializing"}), false},
      {"no outgoing synchronization", syncapi::SyncInfo{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new task per case makes the first pass a full list again; the hash kept by the previous
    // case's task would turn it into a comparison with the master.
    task_ = NewTask(fakemaster::FakeMaster::kJWTSecret);
    master_.Sync().SetStatus(c.status);
    // Log lines pile up over the cases, so only those added by this one are counted.
    const int warned = LinesWith("different number of tasks");
    ASSERT_FALSE(task_->runOnce(ctx_.ctx()).err);
    // The second pass is the one under test, and its payload is the last one published.
    ASSERT_FALSE(task_->runOnce(ctx_.ctx()).err);
    const auto sent = Published();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.back().contains("database"), c.full);
    EXPECT_EQ(LinesWith("different number of tasks") - warned, c.full ? 1 : 0);
  }
}

TEST_F(SendInventoryTest, AFailedFullListIsSentWholeAgainButAFailedPingKeepsTheHash) {
  master_.Sync().SetStatus(Outgoing(3, {"running", "running", "running"}));
  queue_->Refuse(1);
  // Nothing was remembered yet, so the next pass sends the list as if it were the first.
  auto failed = task_->runOnce(ctx_.ctx());
  ASSERT_TRUE(failed.err);
  EXPECT_TRUE(failed.retrySoon);
  EXPECT_NE(failed.err.Message().find("failed to publish message"), std::string::npos);
  ASSERT_FALSE(task_->runOnce(ctx_.ctx()).err);  // 1: the list
  queue_->Refuse(1);
  // The failed ping leaves the remembered hash alone, so the pass after it sends a ping again and
  // not the list.
  ASSERT_TRUE(task_->runOnce(ctx_.ctx()).err);   // a ping that did not go out
  ASSERT_FALSE(task_->runOnce(ctx_.ctx()).err);  // 2: the ping

  // A change whose list fails, undone before the next pass: the receiver
  // may hold part of the failed list, so the old one goes out whole.
  ASSERT_TRUE(fake_->documents().CreateCollection("_system", {{"name", "d"}}));
  queue_->Refuse(1);
  // The new collection changes the hash, so this pass tries a full list, and its failure clears
  // the remembered hash. Without that, the hash from before the change would match again after the
  // drop below, and a ping would go out.
  ASSERT_TRUE(task_->runOnce(ctx_.ctx()).err);
  ASSERT_TRUE(fake_->documents().DropCollection("_system", "d", false));
  ASSERT_FALSE(task_->runOnce(ctx_.ctx()).err);  // 3: the list again

  const auto sent = Published();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].contains("database"));
  EXPECT_FALSE(sent[1].contains("database"));
  EXPECT_TRUE(sent[2].contains("database"));
}

TEST_F(SendInventoryTest, AnUnchangedInventoryIsNotSentWhileTheMasterCannotBeAsked) {
  task_ = NewTask("not-the-master-secret");
  // Succeeds in spite of the wrong secret, because the master is asked only once the hash is
  // unchanged. The second pass is the first to ask, and it publishes nothing.
  ASSERT_FALSE(task_->runOnce(ctx_.ctx()).err);
  auto refused = task_->runOnce(ctx_.ctx());
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(refused.retrySoon);
  EXPECT_NE(refused.err.Message().find("getActualNumberOfTasks failed"), std::string::npos);
  EXPECT_EQ(Published().size(), 1u);
}

TEST_F(SendInventoryTest, WithoutDatabasesNothingIsSentAndTheNextPassFollowsAfterFiveSeconds) {
  // The coordinator answers the database listing with an empty result, in the direct pass as well
  // as in those of Run.
  fake_->coordinator(0).InjectFault(
      Fault::Respond(200, R"({"error":false,"code":200,"result":[]})").OnPath("/_db/_system/_api/database"));
  auto pass = task_->runOnce(ctx_.ctx());
  ASSERT_FALSE(pass.err) << pass.err.Message();
  EXPECT_TRUE(pass.retrySoon);
  EXPECT_TRUE(Published().empty());

  StartRun();
  // One line comes from the direct pass above and the second from Run's first pass; the pending
  // timer shows that Run has begun its wait.
  ASSERT_TRUE(Eventually([&] { return LinesWith("0 databases in a result") == 2 && clock_.PendingTimers() == 1; }));
  clock_.Advance(std::chrono::milliseconds(4999));
  // Completes the 5000 ms of the delay, which lets Run's second pass log the third line.
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return LinesWith("0 databases in a result") == 3; }));
  EXPECT_TRUE(Published().empty());
}

TEST_F(SendInventoryTest, APlanChangeCutsTheWaitShortAndThePassFollowsASecondLater) {
  master_.Sync().SetStatus(Outgoing(3, {"running", "running", "running"}));
  StartRun();
  // All ready: the next pass is 300 s away.
  ASSERT_TRUE(Eventually([&] { return LinesWith("Sent update message") == 1 && clock_.PendingTimers() == 1; }));
  cluster_->planChanged.Fire();
  ASSERT_TRUE(Eventually([&] { return LinesWith("'inventory changed' callback received") == 1; }));
  // The 300 s timer ended with the wait that was cut short, so the one pending now is that of the
  // one-second wait.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
  EXPECT_EQ(LinesWith("Sent update message"), 1);
  clock_.Advance(std::chrono::seconds(1));
  // The inventory is unchanged and the master has settled on the same 3 shards, so the early pass
  // sends a ping.
  ASSERT_TRUE(Eventually([&] { return LinesWith("Sent update message", R"("ping":true)") == 1; }));

  // Joins the thread first, which makes `runResult_` readable here and lets Run's closing of the
  // publisher finish.
  StopRun();
  EXPECT_TRUE(runResult_);
  EXPECT_FALSE(publisher_->CanTakeMoreData());  // closed: no connection
}

}  // namespace
}  // namespace corvanesync::inventory

/*
 * Drives the receive-inventory task end to end against two simulated clusters, an in-memory queue
 * and a fake master, and judges it by what the target, the master and the log show afterwards. A
 * test shapes the clusters, starts the task on a thread of its own, turns the source's current
 * state into an update message and publishes it to the topic the task reads. As the task works in
 * the background, tests wait for a log line or a commit count before they assert. The fixture and
 * the task write to the same log in memory, which is also how a finished pass is recognized. A
 * test that needs another clock or number of DB servers must replace the task before starting it.
 */
#include "tasks/inventory/receive_inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/runtime/eventually.h"
#include "cluster/access/inventory_readers.h"
#include "fakemaster/fakemaster.h"
#include "fixtures/inventory.h"
#include "queue/publisher.h"
#include "tasks/inventory/counters.h"
#include "tasks/inventory/create_update_message.h"

namespace corvanesync::inventory {
namespace {

using Json = nlohmann::json;
using testutil::Eventually;

// The publisher and the task's data channel both use this name; if they differed, no message would
// reach the task.
constexpr const char* kTopic = "inventory-data";

// Passes the total number of shards to the master, as the worker does.
class MasterStatus final : public server::StatusAPI {
 public:
  explicit MasterStatus(std::shared_ptr<syncapi::MasterAPI> master) : master_(std::move(master)) {}
  // Shard statuses are accepted and dropped; the tests look at the shard total alone.
  Status SendIncomingStatus(const Context*, const syncapi::SynchronizationShardStatusRequestEntry&) override {
    return Ok();
  }
  Status SendOutgoingStatus(const Context*, const syncapi::SynchronizationShardStatusRequestEntry&) override {
    return Ok();
  }
  // The totals that tests read back from the fake master arrive through this call.
  Status UpdateSynchronizationStatus(const Context& ctx,
                                     const syncapi::UpdateIncomingSynchronizationStatusRequest& request) override {
    return master_->UpdateIncomingSynchronizationStatus(ctx, request);
  }

 private:
  std::shared_ptr<syncapi::MasterAPI> master_;
};

// A collection definition for the simulated cluster's store.
Json Col(const std::string& name, int shards = 1, Json more = Json::object()) {
  // Name and shard count are written last, so they win over the same keys in `more`.
  more["name"] = name;
  more["numberOfShards"] = shards;
  return more;
}

// Names shards as "database/collection/index", counted from 0, the form the fake master records:
// ("old", "a", 2) gives "old/a/0" and "old/a/1".
std::vector<std::string> Shards(const std::string& db, const std::string& col, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(db + "/" + col + "/" + std::to_string(i));
  return out;
}

// The task runs on `runner_`, so `runResult_` may be read only after the thread is joined, and
// `task_` must not be replaced once Start was called.
class ReceiveInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = testing::StartCluster(2);
    target_ = testing::StartCluster(3);
    sourceCluster_ = std::make_shared<testing::TestCluster>(*source_, 2);
    publisher_ = queue::NewPublisher(queue_, kTopic, nullptr).value();
    // The client signs in with the fake master's own secret.
    masterClient_ = syncapi::NewCorvaneSyncClient(syncapi::Endpoint{master_.Endpoint()}, true, true, nullptr,
                                                  {.JWTSecret = fakemaster::FakeMaster::kJWTSecret})
                        .value();
    status_ = std::make_unique<MasterStatus>(masterClient_->Master());
    // The default task measures its retry waits in real time; tests of the delays swap in one on
    // `manualClock_`.
    task_ = NewTask(RealClock());
  }
  // A task on `clock` whose target has `dbservers` DB servers.
  std::shared_ptr<receiveInventory> NewTask(Clock& clock, int dbservers = 3) {
    // Wraps the same `target_` again, so collections shaped before or after this call are seen by
    // the new task too.
    cluster_ = std::make_shared<testing::TestCluster>(*target_, dbservers);
    auto data = std::make_shared<syncapi::TaskData>();
    data->Channels.Data = kTopic;
    syncapi::CommonConfig config;
    config.TaskID = "t2";
    config.TaskData = data;
    // LinesWith and Processed depend on the task logging to `lines_`.
    config.Log = logging::NewLogger({logging::Output{.writer = lines_}});
    // The replication factor limits are 1 and 3: a source value of 5 becomes 3.
    return std::make_shared<receiveInventory>(config, cluster_, *status_, queue_, masterClient_, 1, 3, tracker_, clock);
  }
  void TearDown() override {
    // Must come before Stop: if a test ends early while shard requests are held, the pass waiting
    // for them could not finish, and a Stop that waits for the end would hang.
    master_.Sync().ReleaseShardRequests();
    // False when the test has already called Stop or never reached Start. The thread's own
    // destructor would join without stopping the task, so the stop has to be made here.
    if (runner_.joinable()) {
      task_->Stop(true);
      runner_.join();
    }
  }
  // For tests that look at the result of Run or at what must not have happened: after the join, no
  // further work of the task can change either.
  void Stop() {
    task_->Stop(true);
    runner_.join();
  }

  void Start() {
    runner_ = std::jthread([this] { runResult_ = task_->Run(); });
  }
  // Creates the database (unless it is "_system") and its collections.
  static void Shape(fakecluster::Cluster& c, const std::string& db, const std::vector<Json>& collections) {
    // "_system" is there from the start in a new cluster, so creating it is skipped.
    if (db != "_system") {
      ASSERT_TRUE(c.databases().Create(db));
    }
    for (const Json& col : collections) ASSERT_TRUE(c.documents().CreateCollection(db, col)) << col.dump();
  }
  // A snapshot of the source at the time of the call. Shape the source first; later changes to it
  // show up only in a new message.
  UpdateMessage SourceMessage() {
    return createUpdateMessage(ctx_.ctx(), *sourceCluster_->Client(), access::ClusterModeFull, tracker_, log_, clock_)
        .value();
  }
  void Send(const UpdateMessage& message) {
    // A new envelope is made around a copy each time, so a test can send the same update message
    // repeatedly.
    auto envelope = queue::NewDataMessage("", "", "", 0, std::make_shared<UpdateMessage>(message));
    ASSERT_TRUE(publisher_->PublishWithRetryMessage(ctx_.ctx(), *envelope));
  }
  // Counts the lines that hold both texts, in whatever order; a line counts once however often it
  // holds them.
  int LinesWith(std::string_view a, std::string_view b = "") const {
    int n = 0;
    for (const std::string& l : lines_->Lines()) n += l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    return n;
  }
  // The count runs from the start of the test, not from the last call: after a second message,
  // wait for 2.
  bool Processed(int n) {
    return Eventually([&] { return LinesWith("processed update message") >= n; }, std::chrono::seconds(30));
  }
  std::vector<std::string> TargetCollections(const std::string& db) { return target_->documents().Collections(db); }
  bool HasCollection(const std::string& db, const std::string& col) {
    const auto all = TargetCollections(db);
    return std::ranges::find(all, col) != all.end();
  }
  // The collections created on the target, in the order they were asked for.
  std::vector<std::string> Created(const std::string& db) {
    // Taken from the request journal rather than the final state, so a collection that was created
    // and dropped again would still show up, and one created twice would be listed twice.
    std::vector<std::string> out;
    for (const auto& e : target_->journal().Entries()) {
      if (e.method == "POST" && e.path == "/_db/" + db + "/_api/collection") out.push_back(Json::parse(e.body)["name"]);
    }
    return out;
  }
  // The journal's sequence number of the first request with this method
  // and path; 0 when there is none.
  uint64_t FirstRequest(const std::string& method, const std::string& path, const std::string& body_part = "") {
    for (const auto& e : target_->journal().Entries()) {
      // Comparing two such numbers tells which request came first.
      if (e.method == method && e.path == path && e.body.find(body_part) != std::string::npos) return e.seq;
    }
    return 0;
  }
  // A set hides repeated requests; a test that cares about them must count the master's list
  // itself.
  std::set<std::string> Requested() {
    const auto all = master_.Sync().ShardRequests();
    return {all.begin(), all.end()};
  }
  std::set<std::string> Cancelled() {
    const auto all = master_.Sync().Cancellations();
    return {all.begin(), all.end()};
  }

  std::unique_ptr<fakecluster::Cluster> source_;
  std::unique_ptr<fakecluster::Cluster> target_;
  std::shared_ptr<testing::TestCluster> sourceCluster_;
  std::shared_ptr<testing::TestCluster> cluster_;
  std::shared_ptr<testing::MemoryQueue> queue_ = std::make_shared<testing::MemoryQueue>();
  std::shared_ptr<queue::Publisher> publisher_;
  fakemaster::FakeMaster master_;
  std::shared_ptr<syncapi::API> masterClient_;
  // The task keeps references to the status API, the tracker and its clock. They are declared
  // before `task_` so that they are destroyed after it.
  std::unique_ptr<MasterStatus> status_;
  testing::NoTracker tracker_;
  // Used for making source messages; advancing it does not move the task's retry waits.
  ManualClock clock_;
  ManualClock manualClock_;  // the task's, when a test gives it one
  std::shared_ptr<logging::MemoryWriter> lines_ = std::make_shared<logging::MemoryWriter>();
  logging::Logger log_ = logging::NewLogger({logging::Output{.writer = lines_}});
  std::shared_ptr<receiveInventory> task_;
  // Bounds the fixture's own calls to 60 s in total. The task runs on its own context and is ended
  // by Stop.
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(60))};
  std::jthread runner_;
  Status runResult_;
};

// The source lists zeta, edges, follower, alpha, but the target must get alpha and zeta first,
// then edges, then follower. That way zeta exists before follower, which names it in
// distributeShardsLike.
TEST_F(ReceiveInventoryTest, AMissingDatabaseIsCreatedWithItsCollectionsInAdditionOrderIndexesAndViews) {
  Shape(*source_, "shop",
        {Col("zeta", 2), Col("edges", 1, {{"type", 3}}), Col("follower", 2, {{"distributeShardsLike", "zeta"}}),
         Col("alpha", 1)});
  ASSERT_TRUE(source_->documents().EnsureIndex("shop", "zeta", {{"type", "persistent"}, {"fields", {"x"}}}));
  auto shop = sourceCluster_->Client()->ClientV2()->Database(ctx_.ctx(), "shop").value();
  access::InventoryView view;
  view.value = {{"name", "v"}, {"type", "corvanesearch"}};
  ASSERT_TRUE(sourceCluster_->Client()->CreateView(ctx_.ctx(), *shop, view));
  // The counters outlive a single test, so tests compare the value before and after instead of
  // expecting an absolute number.
  const double processedBefore = ReceiveInventoryUpdatesProcessedCounter().Value();

  Start();
  Send(SourceMessage());
  ASSERT_TRUE(Processed(1));

  EXPECT_EQ(Created("shop"), (std::vector<std::string>{"alpha", "zeta", "edges", "follower"}));
  const auto indexes = target_->documents().Indexes("shop", "zeta").value();
  EXPECT_TRUE(std::ranges::any_of(indexes,
                                  [](const Json& i) { return i["type"] == "persistent" && i["fields"] == Json{"x"}; }));
  auto targetShop = cluster_->Client()->ClientV2()->Database(ctx_.ctx(), "shop").value();
  EXPECT_TRUE(targetShop->ViewExists(ctx_.ctx(), "v").value());
  std::set<std::string> expected;
  for (const auto& [col, n] :
       std::vector<std::pair<std::string, int>>{{"zeta", 2}, {"edges", 1}, {"follower", 2}, {"alpha", 1}}) {
    for (const auto& s : Shards("shop", col, n)) expected.insert(s);
  }
  EXPECT_EQ(Requested(), expected);
  // 2 + 1 + 2 + 1 shards, reported as one total.
  EXPECT_EQ(master_.Sync().Totals(), std::vector<int>{6});
  EXPECT_EQ(ReceiveInventoryUpdatesProcessedCounter().Value() - processedBefore, 1);
  EXPECT_EQ(LinesWith("failed"), 0);
}

TEST_F(ReceiveInventoryTest, TwelveShardsAreAskedForOnceEachAtMostFiveAtATime) {
  Shape(*source_, "_system", {Col("big", 12)});
  // Slows the answers so that requests overlap; with instant answers the limit of five might never
  // be put to the test.
  master_.Sync().SetShardRequestLatency(std::chrono::milliseconds(20));
  Start();
  Send(SourceMessage());
  ASSERT_TRUE(Processed(1));
  const auto requests = master_.Sync().ShardRequests();
  // Twelve requests that also form a set of twelve different shards mean that none was asked for
  // twice.
  EXPECT_EQ(requests.size(), 12u);
  const auto all = Shards("_system", "big", 12);
  EXPECT_EQ(Requested(), (std::set<std::string>(all.begin(), all.end())));
  EXPECT_LE(master_.Sync().MaxConcurrentShardRequests(), 5);
}

// The two sides differ in shard count, 6 against 3, which is settled by dropping the collection
// and creating it anew.
TEST_F(ReceiveInventoryTest, ACollectionToRecreateIsRemovedWithItsShardsCancelledBeforeItIsAddedAgain) {
  Shape(*source_, "_system", {Col("orders", 6)});
  Shape(*target_, "_system", {Col("orders", 3)});
  for (const auto& s : Shards("_system", "orders", 3)) master_.Sync().AddSynchronizedShard(s);
  Start();
  Send(SourceMessage());
  ASSERT_TRUE(Processed(1));

  // Six cancellations are expected, following the source's count, though the target has three
  // shards and the master knows just those. The master's answer for shards 3 to 5 must not stop
  // the pass.
  const auto cancelled = Shards("_system", "orders", 6);
  EXPECT_EQ(Cancelled(), (std::set<std::string>(cancelled.begin(), cancelled.end())));
  const uint64_t dropped = FirstRequest("DELETE", "/_db/_system/_api/collection/orders");
  const uint64_t created = FirstRequest("POST", "/_db/_system/_api/collection", R"("name":"orders")");
  // Without this check a missing drop would give 0, and the comparison below would hold for no
  // reason.
  ASSERT_NE(dropped, 0u);
  EXPECT_GT(created, dropped);
  EXPECT_EQ(target_->documents().Shards("_system", "orders").value().size(), 6u);
  EXPECT_EQ(LinesWith("calling master to stop synchronizing shards", "NumberOfShards"), 1);
}

TEST_F(ReceiveInventoryTest, AnObsoleteDatabaseIsDroppedOnlyAfterEveryShardWasCancelled) {
  Shape(*target_, "old", {Col("a", 2), Col("b", 1)});
  master_.Sync().AddSynchronizedShard("old/a/0");  // the others answer 404: not synchronized
  // Atomic because the hook runs while the task works, not on the test's thread.
  std::atomic<int> seenWithoutDatabase{0};
  // Looks at the target at the moment of each cancellation, which the final state could not show:
  // a database dropped too early would be counted here.
  master_.Sync().OnCancellation([&](const std::string&) {
    if (!target_->databases().Get("old")) seenWithoutDatabase.fetch_add(1);
  });
  Start();
  Send(SourceMessage());
  ASSERT_TRUE(Processed(1));
  const auto a = Shards("old", "a", 2);
  EXPECT_EQ(Cancelled(), (std::set<std::string>{a[0], a[1], "old/b/0"}));
  EXPECT_EQ(seenWithoutDatabase.load(), 0);
  EXPECT_FALSE(target_->databases().Get("old"));
}

// Three lists are made up front: {a}, {a, b} and {a, c}. The first is held in progress while the
// other two arrive, so the third replaces the second in the slot, and b must never appear on the
// target.
TEST_F(ReceiveInventoryTest, MessagesArrivingDuringABusyPassLeaveOnlyTheNewestToProcess) {
  Shape(*source_, "_system", {Col("a")});
  const UpdateMessage first = SourceMessage();
  ASSERT_TRUE(source_->documents().CreateCollection("_system", Col("b")));
  const UpdateMessage second = SourceMessage();
  ASSERT_TRUE(source_->documents().DropCollection("_system", "b", true));
  ASSERT_TRUE(source_->documents().CreateCollection("_system", Col("c")));
  const UpdateMessage third = SourceMessage();

  master_.Sync().HoldShardRequests();
  Start();
  Send(first);
  // The pending shard request proves that the first message has left the slot; sent sooner, the
  // second could replace it there.
  ASSERT_TRUE(Eventually([&] { return master_.Sync().ShardRequests().size() == 1; }));
  Send(second);
  Send(third);
  // Releasing before all three are committed could let the task pick up the second message before
  // the third came in.
  ASSERT_TRUE(Eventually([&] { return queue_->commits.load() == 3; }));
  master_.Sync().ReleaseShardRequests();
  ASSERT_TRUE(Processed(2));

  EXPECT_TRUE(HasCollection("_system", "c"));
  EXPECT_EQ(Created("_system"), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(Requested().contains("_system/b/0"));
  // Two passes for three messages: the first and the third.
  EXPECT_EQ(LinesWith("processed update message"), 2);
}

// Source "_jobs" lands as "_jobsbackup"; a source "_jobsbackup" is never
// added; keel collections are neither created nor dropped but have their
// shards asked for and cancelled; "_graphs" and the target's backups are
// never dropped; other collections the source lacks are.
TEST_F(ReceiveInventoryTest, NamesThatProtectTheTargetsData) {
  Shape(*source_, "_system",
        {Col("_jobs"), Col("_jobsbackup"), Col("_local_e"), Col("kc", 1, {{"isKeelChild", true}}), Col("c")});
  Shape(*target_, "_system",
        {Col("_graphs"), Col("_queuesbackup"), Col("_to_e"), Col("kt", 1, {{"isKeelChild", true}}), Col("gone")});
  for (const char* s : {"_system/_graphs/0", "_system/_to_e/0", "_system/kt/0", "_system/gone/0"}) {
    master_.Sync().AddSynchronizedShard(s);
  }
  Start();
  Send(SourceMessage());
  ASSERT_TRUE(Processed(1));

  const auto after = TargetCollections("_system");
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()),
            (std::set<std::string>{"_jobsbackup", "c", "_graphs", "_queuesbackup", "_to_e", "kt"}));
  EXPECT_EQ(Created("_system"), (std::vector<std::string>{"_jobsbackup", "c"}));
  // The shard is asked for under the source's name, "_jobs", although the collection on the target
  // is "_jobsbackup".
  EXPECT_EQ(Requested(),
            (std::set<std::string>{"_system/_jobs/0", "_system/_local_e/0", "_system/kc/0", "_system/c/0"}));
  // "_graphs", "_to_e" and "kt" stay on the target although their shards are cancelled;
  // "_queuesbackup" stays without a cancellation.
  EXPECT_EQ(Cancelled(),
            (std::set<std::string>{"_system/_graphs/0", "_system/_to_e/0", "_system/kt/0", "_system/gone/0"}));
  EXPECT_EQ(LinesWith("collection is prevented from being added"), 1);
  // Once for "_local_e", known by its name, and once for "kc", known by its keel child flag.
  EXPECT_EQ(LinesWith("adding automatic collection is not possible"), 2);
  EXPECT_EQ(LinesWith("collection is prevented from being removed"), 1);
}

// Both collections differ from the source in the same property. "c" shows that the pass does apply
// such a change, so the untouched "_queuesbackup" is not just a pass that did nothing.
TEST_F(ReceiveInventoryTest, AReservedNameIsNeverUpdated) {
  Shape(*source_, "_system", {Col("_queuesbackup", 1, {{"waitForSync", true}}), Col("c", 1, {{"waitForSync", true}})});
  Shape(*target_, "_system", {Col("_queuesbackup"), Col("c")});
  Start();
  Send(SourceMessage());
  ASSERT_TRUE(Processed(1));
  EXPECT_EQ(target_->documents().Properties("_system", "_queuesbackup").value()["waitForSync"], false);
  EXPECT_EQ(target_->documents().Properties("_system", "c").value()["waitForSync"], true);
  EXPECT_EQ(LinesWith("collection is prevented from being updated"), 1);
  EXPECT_EQ(Requested(), (std::set<std::string>{"_system/c/0"}));
}

TEST_F(ReceiveInventoryTest, PingsAndOtherVersionsAreCommittedButNeverProcessed) {
  Start();
  // A message left at its defaults counts as a ping.
  UpdateMessage ping;
  UpdateMessage other = SourceMessage();
  // The rest of the message is valid, so the version alone makes the task ignore it.
  other.MessageVersion = "0.2";
  const double received = ReceiveInventoryUpdatesCounter().Value();
  Send(ping);
  Send(other);
  // Ignored messages never log a processed pass, so the test waits for the commits instead. Stop
  // then makes sure that nothing is still on its way when absence is checked.
  ASSERT_TRUE(Eventually([&] { return queue_->commits.load() == 2; }));
  Stop();
  EXPECT_TRUE(runResult_) << runResult_.error().Message();
  EXPECT_EQ(ReceiveInventoryUpdatesCounter().Value() - received, 1);
  EXPECT_EQ(LinesWith("Ignored ping message"), 1);
  EXPECT_EQ(LinesWith("Expected message version '0.1', got '0.2'. Ignoring message"), 1);
  EXPECT_EQ(LinesWith("processed update message"), 0);
  EXPECT_TRUE(master_.Sync().Totals().empty());
}

// The total is 2, not 5. The second message brings the same total and sends nothing; after CleanUp
// the same 2 is sent again, which gives {2, 2}.
TEST_F(ReceiveInventoryTest, TheTotalOfShardsIsReportedWhenItChangesAndAgainAfterCleanUp) {
  Shape(*source_, "_system", {Col("c", 2), Col("_jobsbackup", 3)});  // a backup is not synchronized
  Start();
  const UpdateMessage message = SourceMessage();
  Send(message);
  ASSERT_TRUE(Processed(1));
  Send(message);
  ASSERT_TRUE(Processed(2));
  EXPECT_EQ(master_.Sync().Totals(), std::vector<int>{2});
  ASSERT_TRUE(task_->CleanUp(ctx_.ctx()));
  Send(message);
  ASSERT_TRUE(Processed(3));
  EXPECT_EQ(master_.Sync().Totals(), (std::vector<int>{2, 2}));
}

// "b" sits between two healthy databases, so "c" being filled shows that the pass went on after
// the failure.
TEST_F(ReceiveInventoryTest, AFailedDatabaseLeavesTheOthersDoneAndTheMessageIsRetriedAfterGrowingDelays) {
  ManualClock& clock = manualClock_;
  task_ = NewTask(clock);
  for (const char* db : {"a", "b", "c"}) {
    Shape(*source_, db, {Col("x")});
    Shape(*target_, db, {});
  }
  // Two faulty answers make two passes fail; the third attempt succeeds.
  target_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(500, R"({"error":true,"code":500,"errorNum":4,"errorMessage":"no"})")
          .OnPath("/_db/b/_api/replication/clusterInventory")
          .Times(2));
  const double unprocessed = ReceiveInventoryUpdatesUnprocessedCounter().Value();
  Start();
  Send(SourceMessage());
  // Waits for the pending timer as well as the log line. If the clock were advanced before the
  // retry timer was set, that time would be lost and the retry would come later than the test
  // expects.
  const auto failures = [&](int n) {
    return Eventually([&] { return LinesWith("update message not processed") == n && clock.PendingTimers() == 1; });
  };
  ASSERT_TRUE(failures(1));
  EXPECT_TRUE(HasCollection("a", "x"));
  EXPECT_TRUE(HasCollection("c", "x"));
  EXPECT_FALSE(HasCollection("b", "x"));
  EXPECT_EQ(LinesWith("failed to update database", R"("db":"b")"), 1);

  // One nanosecond short of the delay the timer must still be pending; the next nanosecond fires
  // it. This pins the first wait to exactly 2 s, and the same steps below pin the second to 3 s.
  clock.Advance(std::chrono::seconds(2) - std::chrono::nanoseconds(1));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(failures(2));
  clock.Advance(std::chrono::seconds(3) - std::chrono::nanoseconds(1));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(Processed(1));
  EXPECT_TRUE(HasCollection("b", "x"));
  EXPECT_EQ(ReceiveInventoryUpdatesUnprocessedCounter().Value() - unprocessed, 2);
}

// Two limits are at work, the task's maximum of 3 and the target's 2 DB servers. "many" asks for 5
// and gets 3: the task limit changes the value, while the server count only brings a warning. Its
// minimum of 4 then drops to 3, as it may not exceed the replication factor. "tethra" has a text
// value, which is passed on unchanged.
TEST_F(ReceiveInventoryTest, ANewCollectionGetsAReplicationFactorWithinTheTaskLimitsAndAWarningAboveTheServers) {
  task_ = NewTask(RealClock(), 2);
  Shape(*source_, "_system",
        {Col("many", 1, {{"replicationFactor", 5}, {"minReplicationFactor", 4}}),
         Col("one", 1, {{"replicationFactor", 1}}), Col("tethra", 1, {{"replicationFactor", "tethra"}})});
  const double tooHigh = ReplicationFactorTooHighCounter().Value();
  const double single = ReplicationFactor1Counter().Value();
  Start();
  Send(SourceMessage());
  ASSERT_TRUE(Processed(1));
  const auto many = target_->documents().Properties("_system", "many").value();
  EXPECT_EQ(many["replicationFactor"], 3);
  EXPECT_EQ(many["minReplicationFactor"], 3);
  EXPECT_EQ(target_->documents().Properties("_system", "tethra").value()["replicationFactor"], "tethra");
  EXPECT_EQ(LinesWith("Adjusted replication factor to allowed value", R"("replicationFactor":3)"), 1);
  EXPECT_EQ(LinesWith("Replication factor is higher than the number of DB servers", R"("supported-max":2)"), 1);
  EXPECT_EQ(LinesWith("Adjusted minimum replication factor to less-than-or-equal to replication factor"), 1);
  EXPECT_EQ(ReplicationFactorTooHighCounter().Value() - tooHigh, 1);
  EXPECT_EQ(ReplicationFactor1Counter().Value() - single, 1);
}

TEST_F(ReceiveInventoryTest, AnUnchangedCollectionHasItsShardsAskedForOnlyOnceItIsReady) {
  Shape(*source_, "_system", {Col("c", 2)});
  Shape(*target_, "_system", {Col("c", 2)});
  UpdateMessage notReady = SourceMessage();
  // The source holds "_system" alone with one collection, so index 0 is "c". Both sides are
  // otherwise equal, leaving readiness as the sole reason not to ask for shards.
  notReady.Databases[0].Inventory.Collections[0].IsReady = false;
  Start();
  Send(notReady);
  ASSERT_TRUE(Processed(1));
  EXPECT_TRUE(Requested().empty());
  EXPECT_EQ(LinesWith("Remote collection is not yet ready, ignoring unchanged collection for now"), 1);
  // A fresh message without the altered flag; the two shards are now asked for although the
  // collection still has not changed.
  Send(SourceMessage());
  ASSERT_TRUE(Processed(2));
  EXPECT_EQ(Requested(), (std::set<std::string>{"_system/c/0", "_system/c/1"}));
}

// "new" is missing on the target, "kept" differs in one property (5 at the source, 2 at the
// target), and "_old" is missing at the source, so one pass has to add, change and remove.
TEST_F(ReceiveInventoryTest, ViewsAreAddedChangedAndRemovedASystemViewWithTheSystemOption) {
  const auto makeView = [&](testing::TestCluster& c, Json definition) {
    auto db = c.Client()->ClientV2()->Database(ctx_.ctx(), "_system").value();
    access::InventoryView view;
    view.value = std::move(definition);
    ASSERT_TRUE(c.Client()->CreateView(ctx_.ctx(), *db, view));
  };
  makeView(*sourceCluster_, {{"name", "new"}, {"type", "corvanesearch"}});
  makeView(*sourceCluster_, {{"name", "kept"}, {"type", "corvanesearch"}, {"cleanupIntervalStep", 5}});
  makeView(*cluster_, {{"name", "kept"}, {"type", "corvanesearch"}, {"cleanupIntervalStep", 2}});
  makeView(*cluster_, {{"name", "_old"}, {"type", "corvanesearch"}, {"isSystem", true}});
  Start();
  Send(SourceMessage());
  ASSERT_TRUE(Processed(1));

  auto db = cluster_->Client()->ClientV2()->Database(ctx_.ctx(), "_system").value();
  EXPECT_TRUE(db->ViewExists(ctx_.ctx(), "new").value());
  EXPECT_FALSE(db->ViewExists(ctx_.ctx(), "_old").value());
  const auto local = access::GetDatabaseInventory(ctx_.ctx(), *cluster_->Client(), "full", "_system").value();
  const auto kept = local.ViewByName("kept").value();
  // A view that is absent comes back as a null pointer, not as an error, so it is checked before
  // its properties are read.
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->value["cleanupIntervalStep"], 5);
  EXPECT_EQ(LinesWith("removing view", R"("isSystem":true)"), 1);
}

}  // namespace
}  // namespace corvanesync::inventory

// The receive-shard machine in state 4 applying write-ahead-log batches to
// a collection of a simulated cluster.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging/service.h"
#include "base/runtime/event.h"
#include "base/runtime/eventually.h"
#include "driver/v2/corvanedb/client.h"
#include "driver/v2/corvanedb/collection.h"
#include "driver/v2/corvanedb/cursor.h"
#include "fakecluster/fakecluster.h"
#include "fixtures/access_client.h"
#include "queue/direct/local.h"
#include "tasks/shard/receive_state_machine.h"
#include "tasks/shard/receive_testing.h"
#include "tasks/shard/receive_wal_groups.h"
#include "tasks/shard/restorer.h"

namespace corvanesync::shard {
namespace {

namespace v2 = ::corvanesync::corvanedb;
using Json = nlohmann::json;
using namespace std::chrono_literals;

access::LoggerEvent Event(int type, const Json& data) {
  access::LoggerEvent e;
  e.Type = type;
  e.Data = json::RawMessage(data.dump());
  return e;
}
// The value v tells two writes of one key apart, so a test can see which of them won.
access::LoggerEvent Write(const std::string& key, int v) {
  return Event(access::LoggerEventTypeDocument, {{"_key", key}, {"v", v}});
}
access::LoggerEvent Removal(const std::string& key) { return Event(access::LoggerEventTypeDeletion, {{"_key", key}}); }

// Delegates to a restorer; a bulk write first signals `entered` and waits
// for `release` (or its context), when the test asks for it.
class GatedRestorer final : public access::Restorer {
 public:
  // Shared between the test and the restorers: the machine asks for a restorer with every batch
  // and gets a new wrapper each time, so the gate lives in the fixture and is held by reference.
  // `closed` is atomic because the batch may be applied on another thread than the test's.
  struct Gate {
    std::atomic<bool> closed = false;
    ::corvanesync::Event entered;
    ::corvanesync::Event release;
  };
  GatedRestorer(std::shared_ptr<const access::Restorer> inner, Gate& gate) : inner_(std::move(inner)), gate_(gate) {}
  Status RemoveDocument(const Context& ctx, const access::Collection& col, const std::string& key) const override {
    return inner_->RemoveDocument(ctx, col, key);
  }
  Status RemoveDocuments(const Context& ctx, const access::Collection& col,
                         const std::vector<std::string>& keys) const override {
    return inner_->RemoveDocuments(ctx, col, keys);
  }
  Status RestoreDocument(const Context& ctx, const access::Collection& col, const std::string& key,
                         const json::RawMessage& doc) const override {
    return inner_->RestoreDocument(ctx, col, key, doc);
  }
  // Only the bulk write passes the gate. Removals, truncates and single writes go through while it
  // is closed, so a test that wants to hold a batch needs one with a write that survives the
  // grouping.
  Status RestoreDocuments(const Context& ctx, const access::Collection& col, const std::vector<std::string>& keys,
                          const std::vector<json::RawMessage>& docs) const override {
    if (gate_.closed) {
      gate_.entered.Signal();
      // Waiting for the context as well keeps a test that never signals `release` from hanging.
      // Which of the two ended the wait does not matter: the call goes on to the inner restorer
      // with the same context.
      WaitAny({gate_.release, ctx.Done()});
    }
    return inner_->RestoreDocuments(ctx, col, keys, docs);
  }
  Status Truncate(const Context& ctx, const access::Collection& col) const override {
    return inner_->Truncate(ctx, col);
  }

 private:
  const std::shared_ptr<const access::Restorer> inner_;
  Gate& gate_;
};

// Runs a real machine against a simulated cluster with one coordinator and one dbserver. SetUp
// creates the empty collection "dst", gives the machine its first shard and takes it through the
// handshake, so each test starts in the state that waits for document updates. A test then sends
// batches with Deliver and compares what Docs reads back from the cluster.
class WalMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecluster::ClusterOptions opts;
    opts.coordinators = 1;
    opts.agents = 0;
    opts.dbservers = 1;
    opts.jwt_secret = "s1";
    cluster_ = fakecluster::Cluster::Start(opts).value();
    coordinators_ = Client({cluster_->endpoints()});
    auto db = coordinators_->ClientV2()->CreateDatabase(ctx(), "db", nullptr).value();
    // ShardCount is virtual and is called from SetUp rather than from a constructor, so a derived
    // fixture's override takes effect.
    const v2::CreateCollectionProperties props{.NumberOfShards = ShardCount()};
    col_ = std::make_unique<access::Collection>(db->CreateCollection(ctx(), "dst", &props).value());
    const auto shards = col_->Shards(ctx(), true).value().Shards;
    ASSERT_EQ(shards.size(), static_cast<size_t>(ShardCount()));
    // The same entry is given to OnShardChanged below, so shardID_ names the shard this machine
    // works on; with more than one shard the others have no task here.
    shardID_ = shards.begin()->first;

    logs_ = logging::NewService("info", {}).value();
    queue_ = direct::NewDirectMessageQueueLocal(
                 {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *logs_, clock_,
                 [] { return Result<uint64_t>(1ull << 30); })
                 .value();
    publisher_ = queue::NewPublisher(queue_, "control", nullptr, clock_).value();
    // A copy the restorer lambda can capture by value, which makes it a co-owner of the client.
    // The gate is reached through `this`, so the lambda must not be called once the fixture is
    // gone.
    auto client = coordinators_;
    sm_ = std::make_unique<receiveStateMachine>(
        receiveStateMachineConfig{.serverID = 7, .database = "db", .collection = "dst", .taskID = "task-1"},
        receiveStateMachineDeps{.log = {},
                                .getRestorer = [client, this](const Context& c, const access::Collection& col)
                                    -> Result<std::shared_ptr<const access::Restorer>> {
                                  auto restorer = GetRestorer(c, col, client, "3.11.1");
                                  if (!restorer) return Fail(restorer.error());
                                  return std::make_shared<GatedRestorer>(std::move(*restorer), gate_);
                                },
                                .client = coordinators_,
                                .controlPublisher = publisher_,
                                .taskController = &controller_,
                                .coordinatorStatus = &access::CoordinatorTracker(),
                                .dbserverStatus = access::NewDBServerTracker({}),
                                .clock = &clock_});
    // The single dbserver holds every shard, so its client is the right one whichever shard comes
    // first.
    ASSERT_TRUE(sm_->OnShardChanged(ctx(), 0, shards.begin()->first, shards.begin()->second.front(),
                                    Client({cluster_->server(fakecluster::Role::kDBServer, 0).url()})));
    // Comes last because the handshake needs the machine to know its shard. The action ID it
    // returns must accompany every later batch.
    streamID_ = ToDocumentUpdates();
  }

  virtual int64_t ShardCount() const { return 1; }

  std::shared_ptr<access::Client> Client(std::vector<std::string> endpoints) {
    return access::InitCorvaneDBClient(
               {.Auth = std::make_shared<access::testing::TestAuth>("s1"), .Endpoints = std::move(endpoints)})
        .value();
  }
  const Context& ctx() { return ctx_.ctx(); }

  // The control messages the machine published since the last call.
  std::vector<queue::HeaderMessage> Published() {
    std::vector<queue::HeaderMessage> out;
    auto got = queue_->GetDirectMQMessages(Background(), "control", Duration::zero()).value();
    for (const auto& m : got) out.push_back(queue::CreateHeaderMessage(m.Message).value());
    // Committing the last offset read makes the next call return only newer messages; an empty
    // read has no offset to commit.
    if (!got.empty()) {
      EXPECT_TRUE(queue_->CommitDirectMQMessage(Background(), "control", got.back().Offset));
    }
    return out;
  }
  // The handshake and an empty source: the machine asks for document
  // updates; the action ID of that request.
  std::string ToDocumentUpdates() {
    // The restart message makes the next step publish exactly one request. The reply below has to
    // carry that request's action ID, not "HS1".
    sm_->ProcessMessage(ctx(), sender_.Message(std::make_shared<queue::typedMessage>(DataTypeRestart), "HS1"));
    sm_->step(ctx(), 0ms);
    const auto start = Published();
    EXPECT_EQ(start.size(), 1u);
    auto chunks = std::make_shared<IncrementalSyncResponseMessage>();
    chunks->ChunkSize = defaultRequestedChunkSize;
    chunks->AvoidFailureHandshake = true;
    sm_->ProcessMessage(ctx(), sender_.Message(chunks, start.front().ActionID));
    // Bounded, so a machine that never gets to the wanted state fails the check after the loop
    // instead of looping forever.
    for (int i = 0; i < 5 && sm_->State() != receiveStateWaitForDocumentUpdates; ++i) {
      const auto r = sm_->step(ctx(), 0ms);
      EXPECT_TRUE(r.status) << r.status.error().Message();
    }
    EXPECT_EQ(sm_->State(), receiveStateWaitForDocumentUpdates);
    // Published() was last called before the reply, so this holds just what the reply led to: the
    // request for document updates. Its action ID identifies the stream.
    const auto request = Published();
    EXPECT_EQ(request.size(), 1u);
    EXPECT_EQ(request.back().Command, commandStartSendingDocumentUpdates);
    return request.back().ActionID;
  }
  // ProcessMessage applies the batch before it returns, so a test on the same thread can look at
  // Docs() or the status right after.
  void Deliver(std::vector<access::LoggerEvent> events, bool readOnly = false) {
    auto batch = std::make_shared<WriteAheadLogEvent>();
    batch->Events = std::move(events);
    batch->DatabaseReadOnly = readOnly;
    sm_->ProcessMessage(ctx(), sender_.Message(batch, streamID_));
  }
  // Reads the whole collection through the coordinator, not just the machine's shard. A document
  // without "v" is reported as 0.
  std::map<std::string, int> Docs() {
    const v2::QueryOptions opts{.BindVars = {{"@c", "dst"}}};
    auto cursor = col_->Database().Query(ctx(), "FOR d IN @@c RETURN d", &opts).value();
    std::map<std::string, int> out;
    while (cursor->HasMore()) {
      Json doc;
      EXPECT_TRUE(cursor->ReadDocument(ctx(), doc));
      out[doc.at("_key")] = doc.value("v", 0);
    }
    return out;
  }

  // One limit of 30 s of real time for setup and test body together; calls still blocked by then
  // end with their context.
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(30))};
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<access::Client> coordinators_;
  std::unique_ptr<access::Collection> col_;
  std::string shardID_;  // the machine's
  GatedRestorer::Gate gate_;
  // Stands still unless a test advances it, so timeouts and message times measured on it are
  // exact.
  ManualClock clock_;
  std::shared_ptr<logging::Service> logs_;
  std::shared_ptr<direct::DirectLocalMQ> queue_;
  std::shared_ptr<queue::Publisher> publisher_;
  testing::AdmittingController controller_;
  // Holds pointers to clock_ and controller_ and reaches gate_ through its restorer callback.
  // Being declared after them, it is destroyed before them; keep that order.
  std::unique_ptr<receiveStateMachine> sm_;
  testing::FakeSender sender_{"sender-1", "task-1"};
  std::string streamID_;
};

TEST_F(WalMachineTest, BatchesAreAppliedInLogOrder) {
  // The first write of a is undone by the removal, which is applied before the writes of b, c and
  // a again. The value 2 shows that the later write survived its own key's removal.
  Deliver({Write("a", 1), Write("b", 1), Removal("a"), Write("c", 1), Write("a", 2)});
  EXPECT_EQ(Docs(), (std::map<std::string, int>{{"a", 2}, {"b", 1}, {"c", 1}}));
  // The removal of b falls away with everything before the truncate, which itself takes away a and
  // c. The document without a key is skipped with a warning and does not fail the shard.
  Deliver({Removal("b"), Event(access::LoggerEventTypeCollectionTruncate, Json::object()), Write("d", 1),
           Event(access::LoggerEventTypeDocument, {{"v", 9}})});
  EXPECT_EQ(Docs(), (std::map<std::string, int>{{"d", 1}}));
  EXPECT_EQ(sm_->State(), receiveStateWaitForDocumentUpdates);
}

// A batch too large for one queue message comes in pieces; it is read,
// grouped and applied once the last piece is in.
TEST_F(WalMachineTest, ABatchInPiecesIsAppliedOnceWhole) {
  auto batch = std::make_shared<WriteAheadLogEvent>();
  batch->Events = {Write("a", 1), Write("b", 1), Removal("a"), Write("c", 1)};
  // 40 bytes is less than a single event of this batch takes together with its envelope, so events
  // are split across pieces and no piece can be read by itself.
  const auto pieces = sender_.Pieces(batch, streamID_, {.pieceSize = 40});
  ASSERT_GT(pieces.size(), 2u);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) sm_->ProcessMessage(ctx(), pieces[i]);
  EXPECT_TRUE(Docs().empty());
  sm_->ProcessMessage(ctx(), pieces.back());
  // The only write of a is left out, so its removal reaches the cluster for a key that was never
  // there; the state check below shows that this is no failure.
  EXPECT_EQ(Docs(), (std::map<std::string, int>{{"b", 1}, {"c", 1}}));
  EXPECT_EQ(sm_->State(), receiveStateWaitForDocumentUpdates);
}

// Walks through both conditions and both directions. A batch with events does not count even from
// a read-only source, since the shard was behind when it was sent. Repeating the empty read-only
// batch keeps the state, and an empty batch from a writable source takes it back.
TEST_F(WalMachineTest, InSyncOnlyAfterAnEmptyBatchOfAReadOnlySource) {
  Deliver({}, false);
  EXPECT_FALSE(sm_->Status().InSync);
  Deliver({Write("a", 1)}, true);
  EXPECT_FALSE(sm_->Status().InSync);
  Deliver({}, true);
  EXPECT_TRUE(sm_->Status().InSync);
  Deliver({}, true);
  EXPECT_TRUE(sm_->Status().InSync);
  Deliver({}, false);
  EXPECT_FALSE(sm_->Status().InSync);
}

// The action ID, not the sender or the message type, decides whether a batch belongs to the
// stream. The second batch shows that the machine goes on working after skipping one.
TEST_F(WalMachineTest, BatchesOfAnotherStreamAreSkipped) {
  auto batch = std::make_shared<WriteAheadLogEvent>();
  batch->Events = {Write("a", 1)};
  sm_->ProcessMessage(ctx(), sender_.Message(batch, "OTHER-ID"));
  EXPECT_TRUE(Docs().empty());
  Deliver({Write("b", 1)});
  EXPECT_EQ(Docs(), (std::map<std::string, int>{{"b", 1}}));
}

TEST_F(WalMachineTest, AGroupThatCannotBeAppliedFailsTheShardAndLeavesTheRest) {
  // The removals go first; their group is refused, so the writes after it
  // are left alone. The retry gives up after twice the group's timeout (for
  // one key the least one), each attempt bounded by one. Both run on the manual
  // clock, moved on only between attempts: no attempt runs out, and the last
  // error is the cluster's.
  ScopedContext manual{WithTimeoutOn(ctx(), std::chrono::hours(1000), clock_)};
  auto batch = std::make_shared<WriteAheadLogEvent>();
  batch->Events = {Write("a", 1), Removal("x"), Write("b", 1)};
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(409, R"({"error":true,"code":409,"errorNum":1200,"errorMessage":"conflict"})")
          .OnPath("/_db/db/_api/document/dst"));
  std::atomic<bool> processed{false};
  // ProcessMessage does not return until the retry gives up, and that takes a clock only this
  // thread moves, so it needs a thread of its own. The jthread is declared after what it uses, so
  // an early return joins it before those objects are destroyed.
  std::jthread process([&] {
    sm_->ProcessMessage(manual.ctx(), sender_.Message(batch, streamID_));
    processed = true;
  });
  ASSERT_TRUE(testutil::Eventually([&] {
    if (processed) return true;
    // One key gives 25 ms, raised to 60 s, the value minRemoveTimeout and minRestoreTimeout share.
    // While a timer of that length is pending an attempt is under way, and moving the clock could
    // make it time out.
    if (clock_.PendingTimers(minRestoreTimeout) == 0) clock_.Advance(std::chrono::seconds(1));
    return false;
  }));
  process.join();
  ASSERT_TRUE(cluster_->coordinator(0).ClearFaults());
  EXPECT_EQ(sm_->State(), receiveStateFailed);
  const std::string reason = sm_->Status().StatusMessage;
  EXPECT_TRUE(reason.starts_with("Failed to remove documents: &errors.")) << reason;
  // Tells the cluster's refusal from a timeout: had an attempt run out of time, the last error
  // would not carry the injected message.
  EXPECT_NE(reason.find("conflict"), std::string::npos) << reason;
  EXPECT_TRUE(Docs().empty());
}

// A catch-up batch may take long to apply; the status loop still reads the
// machine's status meanwhile, as the batch's arrival left it.
TEST_F(WalMachineTest, TheStatusIsReadWhileABatchIsApplied) {
  // The five minutes set this batch's arrival apart from the handshake messages, which came at the
  // clock's starting time. Without them the check of LastMessage would pass on a stale status too.
  const WallTime arrival = clock_.Now() + std::chrono::minutes(5);
  clock_.Advance(std::chrono::minutes(5));
  gate_.closed = true;
  std::jthread apply([&] { Deliver({Write("a", 1)}); });
  // Once `entered` is signalled the apply stands inside the bulk write, so the status read that
  // follows surely falls within it. The result 0 is the index of that event; running out of the 10
  // s gives another.
  ASSERT_EQ(WaitAny({gate_.entered}, std::chrono::steady_clock::now() + std::chrono::seconds(10)), 0);
  std::atomic<bool> read{false};
  syncapi::SynchronizationStatus status;
  // Read on a thread of its own: if Status() had to wait for the batch, the check would turn false
  // after 5 s rather than block the test for good.
  std::jthread reader([&] {
    status = sm_->Status();
    read = true;
  });
  const bool readDuringApply = testutil::Eventually([&] { return read.load(); }, std::chrono::seconds(5));
  // Signalled before any expectation is checked, so both threads can finish whether or not the
  // status was read in time.
  gate_.release.Signal();
  apply.join();
  reader.join();
  EXPECT_TRUE(readDuringApply);
  EXPECT_EQ(status.Status, syncapi::SyncStatusRunning);
  EXPECT_EQ(status.LastMessage.ToWall(), arrival);
  EXPECT_EQ(Docs(), (std::map<std::string, int>{{"a", 1}}));
}

// Spreads the collection over two shards while the machine still has just one of them.
class TwoShardWalMachineTest : public WalMachineTest {
 protected:
  int64_t ShardCount() const override { return 2; }
};

// The source truncated the collection and then wrote keys that land on the
// other shard; that shard's task applied them before this task replays the
// truncate. Only this task's shard is emptied: the keys survive.
TEST_F(TwoShardWalMachineTest, ATruncateEmptiesOnlyTheTasksOwnShard) {
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(col_->CreateDocument(ctx(), Json{{"_key", fmt::format("k{}", i)}, {"v", i}}));
  // Starts with every document and loses those found on the machine's shard, which leaves the
  // other shard's. Where a key lands is up to its hash, so the two checks below make sure that the
  // twelve keys reached both shards; with either one empty the test would prove nothing.
  std::map<std::string, int> otherShard = Docs();
  const auto mine = cluster_->documents().ShardContents("db", shardID_);
  ASSERT_TRUE(mine);
  for (const auto& doc : mine->docs) otherShard.erase(doc.key);
  ASSERT_FALSE(mine->docs.empty());
  ASSERT_FALSE(otherShard.empty());

  Deliver({Event(access::LoggerEventTypeCollectionTruncate, Json::object())});
  EXPECT_EQ(sm_->State(), receiveStateWaitForDocumentUpdates);
  // Equality checks both sides at once: nothing of the machine's own shard is left, and no key of
  // the other shard is lost or changed.
  EXPECT_EQ(Docs(), otherShard);
}

}  // namespace
}  // namespace corvanesync::shard

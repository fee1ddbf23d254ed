// The receive-shard state machine against a simulated cluster: the test
// plays the sender, answering the machine's requests with the data of a
// source collection in the same cluster, and looks at the target
// collection's shard afterwards.
#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/logging/service.h"
#include "fakecluster/fakecluster.h"
#include "fakecluster/key_exchanges.h"
#include "fixtures/access_client.h"
#include "queue/direct/local.h"
#include "tasks/shard/receive_state_machine.h"
#include "tasks/shard/receive_testing.h"
#include "tasks/shard/restorer.h"

namespace corvanesync::shard {
namespace {

using namespace std::chrono_literals;
using access::KeysChunk;
using fakecluster::StoredDocument;
using queue::HeaderMessage;

constexpr std::string_view kSyncTask = "task-1";

// The tests run in rounds: Start brings the machine to its received chunks, Step lets it compare
// and publish requests, Published reads them, and AnswerTo with Deliver feeds back source data.
// Some answers make the machine publish again at once, others need a further step, so the order of
// these calls is part of what is tested.
class ReceiveSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecluster::ClusterOptions opts;
    opts.coordinators = 1;
    opts.agents = 0;
    opts.dbservers = 1;
    opts.jwt_secret = "s3cret";
    cluster_ = fakecluster::Cluster::Start(opts).value();
    ASSERT_TRUE(cluster_->databases().Create("db"));
    ASSERT_TRUE(cluster_->documents().CreateCollection("db", {{"name", "src"}, {"numberOfShards", 1}}));
    // Both collections live in one database, so the expected result is simply that the target's
    // documents equal the source's. The shard count comes from the fixture, which lets a subclass
    // split the target.
    ASSERT_TRUE(cluster_->documents().CreateCollection("db", {{"name", "dst"}, {"numberOfShards", DstShards()}}));
    // Makes a client for the given endpoints with the cluster's own credentials. It is used once
    // for the coordinator and once for the database server that leads the target shard.
    auto client = [](std::vector<std::string> endpoints) {
      return access::InitCorvaneDBClient(
                 {.Auth = std::make_shared<access::testing::TestAuth>("s3cret"), .Endpoints = endpoints})
          .value();
    };
    coordinators_ = client(cluster_->endpoints());
    auto& dbserver = cluster_->server(fakecluster::Role::kDBServer, 0);

    logs_ = logging::NewService("info", {}).value();
    // The queue, its publisher and the machine share the manual clock, so no wait or timeout runs
    // out while a test is working.
    queue_ = direct::NewDirectMessageQueueLocal(
                 {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *logs_, clock_,
                 [] { return Result<uint64_t>(1ull << 30); })
                 .value();
    sm_ = std::make_unique<receiveStateMachine>(
        receiveStateMachineConfig{
            .serverID = 7, .database = "db", .collection = "dst", .taskID = std::string(kSyncTask)},
        receiveStateMachineDeps{.log = {},
                                .getRestorer = [this](const Context& ctx, const access::Collection& col)
                                    -> Result<std::shared_ptr<const access::Restorer>> {
                                  // Counts calls so that a test can see whether an action keeps
                                  // the restorer it opened or asks for another with every part of
                                  // an answer.
                                  ++restorersMade_;
                                  auto restorer = GetRestorer(ctx, col, coordinators_, "3.11.4");
                                  if (!restorer) return Fail(restorer.error());
                                  return std::shared_ptr<const access::Restorer>(std::move(*restorer));
                                },
                                .client = coordinators_,
                                .controlPublisher = queue::NewPublisher(queue_, "control", nullptr, clock_).value(),
                                .taskController = &controller_,
                                .coordinatorStatus = &access::CoordinatorTracker(),
                                .dbserverStatus = access::NewDBServerTracker({}),
                                .clock = &clock_});
    // Gives the machine its shard and a client that talks straight to the leader. It must come
    // after the collections exist, because the shard name is looked up in the store.
    ASSERT_TRUE(sm_->OnShardChanged(Background(), 0, Shard("dst"), dbserver.server_id(), client({dbserver.url()})));
  }

  // The machine synchronizes the target's first shard.
  virtual int DstShards() const { return 1; }

  fakecluster::DocumentStore& store() { return cluster_->documents(); }
  // Returns the name of the shard at that position. Without an index it is the shard that the
  // machine synchronizes, and an index out of range throws.
  std::string Shard(const std::string& collection, size_t index = 0) {
    return store().Shards("db", collection)->at(index).first;
  }
  // Writes straight into the store, past the coordinator, so an injected fault is not used up
  // here. With restore set, documents keep the revision in their body, which is how tests make
  // exact copies; otherwise they get new revisions.
  void Write(const std::string& collection, const std::string& body, bool restore = false) {
    auto docs = fakecluster::ParseDocuments(body, false).value();
    fakecluster::WriteOptions opts;
    opts.is_restore = restore;
    auto results = store().Write("db", collection, fakecluster::WriteOp::kInsert, docs, opts);
    ASSERT_TRUE(results);
    // The write can succeed as a whole while single documents are refused, so each result is
    // checked too.
    for (const auto& r : *results) {
      ASSERT_TRUE(r) << r.error().errorMessage;
    }
  }
  // Reads the first shard alone. With a target of two shards, documents in the other one do not
  // show up here.
  std::vector<StoredDocument> Docs(const std::string& collection) {
    return store().ShardContents("db", Shard(collection)).value().docs;
  }
  // Comparing revisions as well as keys shows that documents arrived as exact copies, not merely
  // under the same key.
  std::vector<std::pair<std::string, std::string>> KeyRevs(const std::string& collection) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const StoredDocument& d : Docs(collection)) out.emplace_back(d.key, d.rev);
    return out;
  }
  // The source's documents within the chunk, in key order.
  std::vector<StoredDocument> SourceIn(const KeysChunk& chunk) {
    std::vector<StoredDocument> out;
    for (const StoredDocument& d : Docs("src")) {
      // Compare gives 0 for a key inside the chunk's bounds. The order kept here matters, because
      // update requests name documents by their position in this list.
      if (chunk.Compare(d.key) == 0) out.push_back(d);
    }
    return out;
  }
  // Describes the whole source as one chunk: lowest key, highest key and the hash over its
  // documents. The source must hold at least one document, since front() and back() are undefined
  // on an empty vector.
  KeysChunk SourceChunk() {
    const auto docs = Docs("src");
    return {docs.front().key, docs.back().key, fakecluster::KeysHash(docs)};
  }

  // Hands over what is queued and commits it, so a request is seen once. A test that ignores the
  // result still consumes the messages.
  std::vector<HeaderMessage> Published() {
    std::vector<HeaderMessage> out;
    auto got = queue_->GetDirectMQMessages(Background(), "control", Duration::zero());
    if (!got) return out;
    for (const auto& m : *got) out.push_back(queue::CreateHeaderMessage(m.Message).value());
    if (!got->empty()) {
      EXPECT_TRUE(queue_->CommitDirectMQMessage(Background(), "control", got->back().Offset));
    }
    return out;
  }
  void Deliver(const HeaderMessage& h) { sm_->ProcessMessage(Background(), h); }
  // Expects the state whose work the step does, not the one it ends in; tests check State()
  // separately for that. The failing assertion ends this helper but not the test.
  void Step(int state) {
    receiveStateMachine::stepResult r = sm_->step(Background(), 0ms);
    ASSERT_TRUE(r.status) << r.status.error().Message();
    ASSERT_EQ(r.state, state);
  }
  // Handshake and key chunks: the machine ends in state 2.
  void Start(std::vector<KeysChunk> chunks, int64_t keyCount) {
    // Can be called repeatedly in one test, since the restart also brings back a failed machine.
    // Its handshake ID becomes the action ID of the start request, so the keys chunks below are
    // sent under the same ID.
    Deliver(sender_.Message(std::make_shared<queue::typedMessage>(DataTypeRestart), "HS000001"));
    Step(receiveStateStart);
    // Takes the start request out of the queue, so that a later Published() returns the requests
    // of the comparison and nothing older.
    ASSERT_EQ(Published().size(), 1u);
    auto data = std::make_shared<IncrementalSyncResponseMessage>();
    data->KeysChunks = std::move(chunks);
    data->KeyCount = keyCount;
    data->ChunkSize = defaultRequestedChunkSize;
    data->AvoidFailureHandshake = true;
    Deliver(sender_.Message(data, "HS000001"));
    ASSERT_EQ(sm_->State(), receiveStateReceivedKeysChunks);
  }

  // Fills two parallel lists, so position i in Documents and in KeyRevPairs means the same
  // document.
  static std::shared_ptr<DocumentsResponseMessage> DocumentsOf(const std::vector<StoredDocument>& docs) {
    auto m = std::make_shared<DocumentsResponseMessage>();
    for (const StoredDocument& d : docs) {
      m->Documents.emplace_back(d.text);
      m->KeyRevPairs.push_back({d.key, d.rev});
    }
    m->ChunkSize = defaultRequestedChunkSize;
    return m;
  }
  // The sender's answer to one request, from the source collection.
  std::shared_ptr<queue::DataBuilder> AnswerTo(const HeaderMessage& request) {
    // Plays the sender for the three kinds of request that need data. The chunk in the request
    // picks the source documents, so the answer follows the source as it is now, not as it was
    // when the chunk was made.
    switch (request.Command) {
      case commandSendKeysOfChunk: {
        ChunkKeysRequestMessage r;
        EXPECT_TRUE(request.DecodeControlMessage(r));
        auto m = std::make_shared<ChunkKeysResponseMessage>();
        for (const StoredDocument& d : SourceIn(*r.Chunk)) m->KeyRevPairs.push_back({d.key, d.rev});
        m->ChunkSize = defaultRequestedChunkSize;
        return m;
      }
      case commandSendAllDocsOfChunk: {
        AllDocumentsRequestMessage r;
        EXPECT_TRUE(request.DecodeControlMessage(r));
        return DocumentsOf(SourceIn(*r.Chunk));
      }
      case commandSendSomeDocsOfChunk: {
        UpdateDocsRequestMessage r;
        EXPECT_TRUE(request.DecodeControlMessage(r));
        const auto all = SourceIn(*r.Chunk);
        std::vector<StoredDocument> some;
        // Indices count within the chunk, starting at 0, not within the whole source. An index
        // past the end throws from at() and so fails the test.
        for (int i : r.DocumentIndices) some.push_back(all.at(i));
        return DocumentsOf(some);
      }
      default:
        ADD_FAILURE() << "unexpected request " << request.Command;
        return nullptr;
    }
  }
  // Answers every request published until none is left; the commands seen.
  std::vector<int> AnswerAll() {
    std::vector<int> commands;
    // Reads the queue again after each round because an answer can trigger another request, as
    // keys lead to a request for some documents. It takes no steps, so requests that need one are
    // left to the caller.
    for (std::vector<HeaderMessage> got = Published(); !got.empty(); got = Published()) {
      for (const HeaderMessage& request : got) {
        commands.push_back(request.Command);
        // This command asks for a later stream of updates and has no single answer, so it is
        // recorded but not passed to AnswerTo, which would report it as unexpected.
        if (request.Command == commandStartSendingDocumentUpdates) continue;
        Deliver(sender_.Message(AnswerTo(request), request.ActionID));
      }
    }
    return commands;
  }

  // The machine holds pointers to the clock and the controller, and its getRestorer uses other
  // members of the fixture. Declared after them, it is destroyed before them.
  ManualClock clock_;
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<access::Client> coordinators_;
  std::shared_ptr<logging::Service> logs_;
  std::shared_ptr<direct::DirectLocalMQ> queue_;
  testing::AdmittingController controller_;
  int restorersMade_ = 0;  // by the machine's getRestorer, on the test's thread
  std::unique_ptr<receiveStateMachine> sm_;
  testing::FakeSender sender_{"sender-1", std::string(kSyncTask)};
};

// Builds a JSON array for Write. Keys a and b with extra "old" give
// [{"_key":"a","v":"aold"},{"_key":"b","v":"bold"}], and no keys give []. The extra text makes a
// document differ in content from one with the same key.
std::string Documents(const std::vector<std::string>& keys, const std::string& extra = "") {
  std::string body = "[";
  for (const std::string& k : keys)
    body += fmt::format(R"({}{{"_key":"{}","v":"{}{}"}})", body.size() > 1 ? "," : "", k, k, extra);
  return body + "]";
}

// The upper bound is left out, so Keys(0, 3) gives k00, k01 and k02. Two padded digits keep text
// order equal to number order up to 99.
std::vector<std::string> Keys(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(fmt::format("k{:02d}", i));
  return out;
}

TEST_F(ReceiveSyncTest, AnOverlappingChunkIsComparedKeyByKey) {
  Write("src", Documents(Keys(0, 20)));
  // Same key and revision for k05..k09, another revision for k10, and
  // surplus keys inside (k12a) and beyond (k25, k30) the source's range.
  std::string same = "[";
  for (const StoredDocument& d : Docs("src")) {
    if (d.key >= "k05" && d.key <= "k09") same += (same.size() > 1 ? "," : "") + std::string(d.text.View());
  }
  // Written as a restore so that k05 to k09 keep the source's revisions; a normal insert would
  // make them count as changed.
  Write("dst", same + "]", true);
  Write("dst", Documents({"k10", "k12a", "k25", "k30"}, "old"));
  Start({SourceChunk()}, 20);

  // The first step compares the chunks and plans the work, the second sends the request. Both are
  // needed before anything is in the queue.
  Step(receiveStateReceivedKeysChunks);
  EXPECT_EQ(sm_->State(), receiveStateWaitForPendingActions);
  Step(receiveStateWaitForPendingActions);
  std::vector<HeaderMessage> requests = Published();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].Command, commandSendKeysOfChunk);
  const double removed = removedDocsCounter().Value();
  Deliver(sender_.Message(AnswerTo(requests[0]), requests[0].ActionID));
  // Surplus keys are gone at once; the update request names the missing
  // and changed documents by their positions.
  EXPECT_EQ(removedDocsCounter().Value() - removed, 3);
  requests = Published();
  ASSERT_EQ(requests.size(), 1u);
  UpdateDocsRequestMessage update;
  ASSERT_TRUE(requests[0].DecodeControlMessage(update));
  // Positions 0 to 4 are the missing k00 to k04, 10 is the changed k10 and 11 to 19 are missing
  // again. The gap from 5 to 9 is the documents already equal.
  EXPECT_EQ(update.DocumentIndices, (std::vector<int>{0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  Deliver(sender_.Message(AnswerTo(requests[0]), requests[0].ActionID));

  // With no action left pending, this step asks for live updates and moves on, which marks the end
  // of the comparison.
  Step(receiveStateWaitForPendingActions);
  EXPECT_EQ(Published()[0].Command, commandStartSendingDocumentUpdates);
  EXPECT_EQ(sm_->State(), receiveStateWaitForDocumentUpdates);
  EXPECT_EQ(KeyRevs("dst"), KeyRevs("src"));
}

TEST_F(ReceiveSyncTest, ALocalChunkOverlappingNoSourceChunkIsDeletedAndTheSourceChunkAdded) {
  Write("src", Documents(Keys(0, 6)));
  // Both keys sort after the source's k00 to k05, so they lie in no source chunk.
  Write("dst", Documents({"z1", "z2"}));
  Start({SourceChunk()}, 6);
  Step(receiveStateReceivedKeysChunks);
  // The removal is done within the first step, before the sender has been asked for anything.
  EXPECT_TRUE(Docs("dst").empty());
  Step(receiveStateWaitForPendingActions);
  EXPECT_EQ(sm_->Status().StatusMessage, "incremental sync: updates 0/1/1, removals 1/1/1, pending actions 1");
  std::vector<HeaderMessage> requests = Published();
  ASSERT_EQ(requests.size(), 1u);
  // No local document overlaps the source chunk now, so there are no keys to compare and the
  // machine asks for the documents themselves.
  ASSERT_EQ(requests[0].Command, commandSendAllDocsOfChunk);

  // The answer in three partitions: each is written as it comes, through
  // the target the action opened once; only the last ends the action.
  const auto docs = Docs("src");
  const std::vector<std::vector<StoredDocument>> parts = {{docs[0], docs[1]}, {docs[2]}, {docs[3], docs[4], docs[5]}};
  // Drops whatever was counted before the answer, so the check after the loop covers these three
  // parts alone.
  restorersMade_ = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    Deliver(sender_.Message(DocumentsOf(parts[i]), requests[0].ActionID, {.lastPart = last}));
    EXPECT_EQ(sm_->State(), receiveStateWaitForPendingActions);
    // The target grows with each part: 2, then 2 + 1 = 3, then 3 + 3 = 6 documents. Holding parts
    // back until the last one would leave it empty at first.
    EXPECT_EQ(Docs("dst").size(), i == 0 ? 2u : i == 1 ? 3u : 6u);
    EXPECT_TRUE(sm_->Status().StatusMessage.ends_with(last ? "pending actions 0" : "pending actions 1"));
  }
  EXPECT_EQ(restorersMade_, 1);
  Step(receiveStateWaitForPendingActions);
  EXPECT_EQ(AnswerAll(), std::vector<int>{commandStartSendingDocumentUpdates});
  EXPECT_EQ(KeyRevs("dst"), KeyRevs("src"));
}

// The copy has the same bounds, keys and revisions as the source, so the chunks match and no data
// has to be requested.
TEST_F(ReceiveSyncTest, AnEqualChunkNeedsNoAction) {
  Write("src", Documents(Keys(0, 6)));
  std::string copy = "[";
  for (const StoredDocument& d : Docs("src")) copy += (copy.size() > 1 ? "," : "") + std::string(d.text.View());
  Write("dst", copy + "]", true);
  Start({SourceChunk()}, 6);
  Step(receiveStateReceivedKeysChunks);
  // The first step in this state publishes nothing, and the request for updates comes with the
  // second.
  Step(receiveStateWaitForPendingActions);
  EXPECT_TRUE(Published().empty());
  Step(receiveStateWaitForPendingActions);
  EXPECT_EQ(AnswerAll(), std::vector<int>{commandStartSendingDocumentUpdates});
}

TEST_F(ReceiveSyncTest, AFewSourceKeysAgainstManyLocalDocumentsTruncateTheShardFirst) {
  Write("src", Documents(Keys(0, 1)));
  // These keys sort before k00 and would be removed as a chunk anyway, so an empty target alone
  // proves little. The counter labelled "optimization" shows that the shard was truncated as a
  // whole.
  Write("dst", Documents({"a", "b", "c"}));
  const double truncated = truncatedCollectionsCounter().WithLabelValues("optimization").Value();
  Start({SourceChunk()}, 1);
  Step(receiveStateReceivedKeysChunks);
  EXPECT_TRUE(Docs("dst").empty());
  EXPECT_EQ(truncatedCollectionsCounter().WithLabelValues("optimization").Value() - truncated, 1);
  Step(receiveStateWaitForPendingActions);
  // The target is empty after the truncation, so one request for the full chunk is enough. The
  // request for updates needs the next step.
  EXPECT_EQ(AnswerAll(), std::vector<int>{commandSendAllDocsOfChunk});
  Step(receiveStateWaitForPendingActions);
  EXPECT_EQ(KeyRevs("dst"), KeyRevs("src"));
}

TEST_F(ReceiveSyncTest, AConflictingWriteEmptiesTheCollectionAndRestarts) {
  Write("src", Documents(Keys(0, 3)));
  Start({SourceChunk()}, 3);
  Step(receiveStateReceivedKeysChunks);
  Step(receiveStateWaitForPendingActions);
  std::vector<HeaderMessage> requests = Published();
  ASSERT_EQ(requests.size(), 1u);
  // Puts a document into the target after the request went out, so that the emptying below has
  // something to remove.
  Write("dst", Documents({"x"}));
  // The machine writes through the coordinator, where this fault answers one document write with a
  // conflict. Limiting it to one use keeps later calls unaffected.
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(409, R"({"error":true,"code":409,"errorNum":1200,"errorMessage":"conflict"})")
          .OnPath("/_db/db/_api/document/dst")
          .Times(1));
  const double truncated = truncatedCollectionsCounter().WithLabelValues("conflict").Value();
  Deliver(sender_.Message(AnswerTo(requests[0]), requests[0].ActionID));
  // The answer was lost to the conflict, so the machine goes back to start, where a new comparison
  // can begin from an empty target.
  EXPECT_EQ(sm_->State(), receiveStateStart);
  EXPECT_TRUE(Docs("dst").empty());
  EXPECT_EQ(truncatedCollectionsCounter().WithLabelValues("conflict").Value() - truncated, 1);
}

class TwoShardReceiveSyncTest : public ReceiveSyncTest {
 protected:
  // SetUp reads this when it creates the target. The machine is still given the first shard, and
  // the second plays the part of another task's.
  int DstShards() const override { return 2; }
};

// The target's other shard belongs to another task, which may have written
// documents the source holds: the conflict empties only this task's shard.
TEST_F(TwoShardReceiveSyncTest, AConflictingWriteEmptiesOnlyTheTasksShard) {
  Write("src", Documents(Keys(0, 3)));
  Start({SourceChunk()}, 3);
  Step(receiveStateReceivedKeysChunks);
  Step(receiveStateWaitForPendingActions);
  std::vector<HeaderMessage> requests = Published();
  ASSERT_EQ(requests.size(), 1u);
  // Eight keys are meant to spread over both shards; the two assertions below confirm it, since an
  // empty shard would make the test prove nothing.
  Write("dst", Documents({"x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7"}));
  // Remembers the other shard before the conflict, so that the comparison at the end shows it was
  // left alone.
  const auto otherShard = store().ShardContents("db", Shard("dst", 1)).value().docs;
  ASSERT_FALSE(Docs("dst").empty());
  ASSERT_FALSE(otherShard.empty());
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(409, R"({"error":true,"code":409,"errorNum":1200,"errorMessage":"conflict"})")
          .OnPath("/_db/db/_api/document/dst")
          .Times(1));
  Deliver(sender_.Message(AnswerTo(requests[0]), requests[0].ActionID));
  EXPECT_EQ(sm_->State(), receiveStateStart);
  // Looks at the first shard, the one this task owns; the second is checked separately below.
  EXPECT_TRUE(Docs("dst").empty());
  std::vector<std::string> kept, was;
  const auto after = store().ShardContents("db", Shard("dst", 1)).value().docs;
  for (const StoredDocument& d : after) kept.push_back(d.key);
  for (const StoredDocument& d : otherShard) was.push_back(d.key);
  EXPECT_EQ(kept, was);
}

TEST_F(ReceiveSyncTest, MalformedOrMismatchedAnswersRestartTheMachine) {
  Write("src", Documents(Keys(0, 3)));
  // Lies inside the source's range with a revision of its own, so the chunks overlap but differ
  // and the machine asks for keys. That is the request the cases answer wrongly.
  Write("dst", Documents({"k01"}));
  struct Case {
    std::string name;
    std::function<std::shared_ptr<queue::DataBuilder>()> answer;
  };
  const std::vector<Case> cases = {
      {"a pair without revision",
       [] {
         auto m = std::make_shared<ChunkKeysResponseMessage>();
         // The second pair leaves its revision empty, which makes the answer malformed although
         // the first pair is complete.
         m->KeyRevPairs = {{"k00", "1"}, {"k01"}};
         m->ChunkSize = defaultRequestedChunkSize;
         return m;
       }},
      {"another chunk size",
       [] {
         auto m = std::make_shared<ChunkKeysResponseMessage>();
         m->KeyRevPairs = {{"k00", "1"}};
         // Differs from the size that was requested, so the answer does not fit the request even
         // though its pair is well formed.
         m->ChunkSize = 10;
         return m;
       }},
      {"documents for a keys request", [this] { return DocumentsOf(Docs("src")); }},
  };
  for (const Case& c : cases) {
    Start({SourceChunk()}, 3);
    Step(receiveStateReceivedKeysChunks);
    Step(receiveStateWaitForPendingActions);
    std::vector<HeaderMessage> requests = Published();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    ASSERT_EQ(requests[0].Command, commandSendKeysOfChunk) << c.name;
    Deliver(sender_.Message(c.answer(), requests[0].ActionID));
    EXPECT_EQ(sm_->State(), receiveStateStart) << c.name;
    // The one local document is still there: a rejected answer neither removes nor adds anything.
    // This also leaves the same starting point for the next case.
    EXPECT_EQ(KeyRevs("dst").size(), 1u) << c.name;
  }
}

// An answer that arrives after the comparison that asked for it was given
// up is never written: a failed machine drops it, and a restart forgets
// the pending actions.
TEST_F(ReceiveSyncTest, AnAnswerToAnAbandonedComparisonIsNotWritten) {
  struct Case {
    std::string name;
    std::function<void()> abandon;
    int state;  // after the answer
  };
  // Each case gives up the comparison in its own way while a request is still open, and lists the
  // state that the late answer must not change.
  const std::vector<Case> cases = {
      {"failed", [this] { sm_->ChangeState(receiveStateFailed, "stopped by the test"); }, receiveStateFailed},
      {"restarted",
       [this] { Deliver(sender_.Message(std::make_shared<queue::typedMessage>(DataTypeRestart), "HS000002")); },
       receiveStateStart},
  };
  Write("src", Documents(Keys(0, 3)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({SourceChunk()}, 3);
    Step(receiveStateReceivedKeysChunks);
    Step(receiveStateWaitForPendingActions);
    std::vector<HeaderMessage> requests = Published();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].Command, commandSendAllDocsOfChunk);
    c.abandon();
    // The answer is complete and carries the action ID of the open request, so it would have been
    // written had the machine still been waiting for it.
    Deliver(sender_.Message(AnswerTo(requests[0]), requests[0].ActionID));
    EXPECT_TRUE(Docs("dst").empty());
    EXPECT_EQ(sm_->State(), c.state);
  }
}

TEST_F(ReceiveSyncTest, AtMost25ActionsArePending) {
  std::vector<KeysChunk> chunks;
  // Each chunk holds a single key, with equal lower and upper bound. The target is empty, so every
  // one of the 30 needs a request of its own.
  for (int i = 0; i < 30; ++i) chunks.push_back({fmt::format("a{:02d}", i), fmt::format("a{:02d}", i), "h"});
  Start(chunks, 30);
  Step(receiveStateReceivedKeysChunks);
  Step(receiveStateWaitForPendingActions);
  std::vector<HeaderMessage> requests = Published();
  ASSERT_EQ(requests.size(), 25u);
  // All 25 places are taken and no answer has come, so this step sends nothing and five chunks
  // keep waiting.
  Step(receiveStateWaitForPendingActions);
  EXPECT_TRUE(Published().empty());
  // One answered: one more chunk goes out.
  auto doc = std::make_shared<DocumentsResponseMessage>();
  doc->Documents.emplace_back(std::string(R"({"_key":"a00"})"));
  doc->KeyRevPairs = {{"a00", "1"}};
  // Ends one action, leaving 24 pending, so the next step has room for exactly one of the waiting
  // chunks.
  Deliver(sender_.Message(doc, requests[0].ActionID));
  Step(receiveStateWaitForPendingActions);
  EXPECT_EQ(Published().size(), 1u);
  EXPECT_EQ(Docs("dst").size(), 1u);
}

}  // namespace
}  // namespace corvanesync::shard

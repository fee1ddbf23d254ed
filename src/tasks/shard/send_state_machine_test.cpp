/*
 * Drives a send-shard state machine by hand against a fake cluster and checks what it publishes,
 * which delay each step asks for and which status it reports. Control messages and shard changes
 * go in directly; restart messages, key chunks and fail messages come out of a step, while chunk
 * requests are answered inside ProcessMessage itself. Most tests go through Begin, whose handshake
 * ID the first start request must carry, and some go on through StartIncrementalSync to state 2.
 * Each Read takes what was published since the last one, so a message left unread turns up in a
 * later check. Time moves by clock_.Advance.
 */
#include "tasks/shard/send_state_machine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/utils/defer.h"
#include "fixtures/send_shard.h"
#include "tasks/shard/counters.h"

namespace corvanesync::shard {
namespace {

using std::chrono::seconds;
using testing::Received;

// Holds one machine at a time and steps it on the test's own thread, so checks run between steps.
// The keep-alive test is the exception: its step blocks on a thread of its own.
class SendStateMachineTest : public testing::ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // machine would be built on a half-made cluster.
    if (HasFatalFailure()) return;
    NewMachine();
  }
  // A fresh machine on the same cluster and topic, the topic drained.
  void NewMachine() {
    // The old machine goes first: its destructor joins its tasks, so nothing of its own can still
    // reach the topic once the next line has drained it.
    machine_.reset();
    receiver_->Read(true);
    machine_ = std::make_unique<sendStateMachine>(
        sendStateMachineConfig{.serverID = 42, .database = "shop", .collection = "orders", .taskID = "send-task"},
        sendStateMachineDeps{.log = log_,
                             .dataPublisher = publisher_,
                             .cluster = service_.get(),
                             .TaskController = &controller_,
                             .dbserverStatus = access::NewDBServerTracker({}),
                             .clock = &clock_});
  }
  void TearDown() override {
    // The machine holds plain pointers to the cluster service, the controller and the clock and
    // may still run tasks that use them, so it must end before the fixture takes those down.
    machine_.reset();
    ClusterFixture::TearDown();
  }

  std::string StatusMessage() { return machine_->Status().StatusMessage; }

  // begin, the leader, the first restart message; its handshake ID.
  std::string Begin() {
    machine_->begin(ctx(), nullptr);
    EXPECT_TRUE(machine_->OnShardChanged(ctx(), 0, shard_, dbserverID_, LeaderClient()));
    // With a leader known and no handshake ID outstanding, this first step publishes the restart
    // message and asks to be called again when the first wait of 30 s is over.
    EXPECT_EQ(machine_->step(ctx(), Duration::zero()).delay, seconds(30));
    auto got = receiver_->Read();
    EXPECT_EQ(got.size(), 1u);
    // A function that returns a value cannot use ASSERT, so the empty case is left by hand before
    // got[0] is touched. The caller then goes on with an empty ID and fails in its own checks.
    if (got.empty()) return "";
    EXPECT_EQ(got[0].header.Type, DataTypeRestart);
    return got[0].header.ActionID;
  }

  // Handshake, start request and the key chunks: the machine in state 2.
  IncrementalSyncResponseMessage StartIncrementalSync(const std::string& handshakeID, int chunkSize) {
    auto request = std::make_shared<IncrementalSyncRequestMessage>();
    request->ChunkSize = chunkSize;
    // Taking the request only moves the machine to state 1. The key chunks are computed and
    // published by the step below, which ends in state 2.
    machine_->ProcessMessage(ctx(), receiver_->Control(handshakeID, request));
    EXPECT_EQ(StatusMessage(), "receiver has requested a start");
    const auto r = machine_->step(ctx(), Duration::zero());
    EXPECT_FALSE(r.err) << r.err.Message();
    auto got = receiver_->Read();
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(StatusMessage(), "keys chunks have been sent");
    // On a wrong or absent answer the caller gets a message without chunks, so callers check the
    // number of chunks before they index into them.
    if (got.empty() || got[0].header.Type != DataTypeKeysChunks) return {};
    EXPECT_TRUE(got[0].header.LastPart);
    EXPECT_EQ(got[0].header.ActionID, handshakeID);
    return got[0].As<IncrementalSyncResponseMessage>();
  }

  std::shared_ptr<ChunkKeysRequestMessage> KeysRequest(const access::KeysChunk& chunk, int index) {
    auto m = std::make_shared<ChunkKeysRequestMessage>();
    m->Chunk = chunk;
    m->ChunkIndex = index;
    return m;
  }

  // The keys and documents requests of key exchanges the DB server got.
  size_t KeyRequests() {
    // Counts PUT requests below the key-exchange path only, so requests with other methods there
    // do not disturb the number. The journal covers the whole test; compare two readings to get
    // the requests of one action.
    return cluster_->journal()
        .Entries([](const fakecluster::JournalEntry& e) {
          return e.method == "PUT" && e.path.find("/_api/replication/keys/") != std::string::npos;
        })
        .size();
  }

  // Held by pointer so that NewMachine can replace it in the middle of a test, which the
  // table-driven and cancellation tests rely on.
  std::unique_ptr<sendStateMachine> machine_;
};

TEST_F(SendStateMachineTest, HandshakeIgnoresEarlyAndForeignStartsAndRepeatsRestarts) {
  machine_->begin(ctx(), nullptr);
  ASSERT_TRUE(machine_->OnShardChanged(ctx(), 0, shard_, dbserverID_, LeaderClient()));
  // Before the first restart message a start request is not taken.
  machine_->ProcessMessage(ctx(), receiver_->Control("early", std::make_shared<IncrementalSyncRequestMessage>()));
  EXPECT_EQ(StatusMessage(), "waiting for receiver to request a start");

  EXPECT_EQ(machine_->step(ctx(), Duration::zero()).delay, seconds(30));
  auto restart = receiver_->Read();
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_EQ(restart[0].header.Type, DataTypeRestart);
  const std::string handshakeID = restart[0].header.ActionID;
  EXPECT_EQ(handshakeID.size(), 8u);

  machine_->ProcessMessage(ctx(), receiver_->Control("wrong-id", std::make_shared<IncrementalSyncRequestMessage>()));
  EXPECT_EQ(StatusMessage(), "waiting for receiver to request a start");

  // Unanswered restarts go out 30 s, 60 s and 120 s after the machine
  // last changed state, each with the handshake ID still outstanding.
  EXPECT_EQ(machine_->step(ctx(), Duration::zero()).delay, seconds(30));
  // The time of the previous restart message, counted from the start. For the 60 s round the clock
  // moves 60 - 30 - 1 = 29 s to 59 s, where one second is still missing, and then to 60 s, where
  // the message goes out.
  Duration last = Duration::zero();
  for (const Duration at : {seconds(30), seconds(60), seconds(120)}) {
    clock_.Advance(at - last - seconds(1));
    EXPECT_EQ(machine_->step(ctx(), Duration::zero()).delay, seconds(1));
    EXPECT_TRUE(receiver_->Read().empty());
    clock_.Advance(seconds(1));
    // The next one is due when twice the time has passed.
    EXPECT_EQ(machine_->step(ctx(), Duration::zero()).delay, at);
    auto again = receiver_->Read();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].header.Type, DataTypeRestart);
    EXPECT_EQ(again[0].header.ActionID, handshakeID);
    last = at;
  }

  // The ID from the first restart message is still good after three repeats, so a receiver may
  // answer whichever of them it saw.
  machine_->ProcessMessage(ctx(), receiver_->Control(handshakeID, std::make_shared<IncrementalSyncRequestMessage>()));
  EXPECT_EQ(StatusMessage(), "receiver has requested a start");
}

// OnShardChanged is never called here, so the machine knows no leader and has no server to work
// with.
TEST_F(SendStateMachineTest, WithoutLeaderTheStepBacksOffAndSendsNothing) {
  machine_->begin(ctx(), nullptr);
  Duration delay = Duration::zero();
  std::vector<Duration> delays;
  // Each delay is fed back as the last delay, since the step derives the next one from it: 100 ms,
  // 150 ms, 225 ms and so on. The tenth is about 3.8 s, the eleventh would be about 5.8 s and is
  // cut to 5 s, and the twelfth stays there.
  for (int i = 0; i < 12; ++i) delays.push_back(delay = machine_->step(ctx(), delay).delay);
  EXPECT_EQ(delays[0], std::chrono::milliseconds(100));
  EXPECT_EQ(delays[1], std::chrono::milliseconds(150));
  EXPECT_EQ(delays[2], std::chrono::milliseconds(225));
  EXPECT_EQ(delays.back(), seconds(5));
  EXPECT_TRUE(receiver_->Read().empty());
}

// The start request sets the counter to 1, so 2 is the next message, a second 2 is a duplicate and
// 3 leaves a gap. A duplicate is counted and otherwise ignored; a gap is counted and forces a
// restart, because a message was lost. A start request is exempt from the gap check, as it begins
// the synchronization anew anyway.
TEST_F(SendStateMachineTest, ControlMessageCounters) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int>> messages;  // counter, command (after the start request's 1)
    double duplicates;
    double futures;
    std::string status;
  };
  const Case cases[] = {
      {"next", {{2, commandPing}}, 0, 0, "receiver has requested a start"},
      {"duplicate", {{2, commandPing}, {2, commandPing}}, 1, 0, "receiver has requested a start"},
      {"gap", {{3, commandPing}}, 0, 1, "waiting for receiver to request a start"},
      {"gap on a start request", {{3, commandStartIncrementalSync}}, 0, 0, "receiver has requested a start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine per case keeps the last counter and a forced restart of one case out of the
    // next.
    NewMachine();
    const std::string handshakeID = Begin();
    machine_->ProcessMessage(ctx(),
                             receiver_->Control(handshakeID, std::make_shared<IncrementalSyncRequestMessage>(), 1, 1));
    // These counters outlive the machine and keep growing from case to case, so each case compares
    // against readings taken after its start request.
    const double duplicates = controlMsgDuplicateCounter().Value();
    const double futures = controlMsgFutureCounter().Value();
    for (const auto& [counter, command] : c.messages) {
      // Naming the base pointer type for one arm gives the conditional a common type, to which the
      // request pointer in the other arm converts.
      std::shared_ptr<queue::DataBuilder> payload =
          command == commandPing ? std::shared_ptr<queue::DataBuilder>(NewControlPingMessage(false))
                                 : std::make_shared<IncrementalSyncRequestMessage>();
      // The pings report state 1, the machine's own state after the start request, so that only
      // the counter can cause a restart.
      machine_->ProcessMessage(ctx(), receiver_->Control("a", payload, 1, counter));
    }
    EXPECT_EQ(controlMsgDuplicateCounter().Value() - duplicates, c.duplicates);
    EXPECT_EQ(controlMsgFutureCounter().Value() - futures, c.futures);
    EXPECT_EQ(StatusMessage(), c.status);
  }
}

TEST_F(SendStateMachineTest, AGapForcesARestartAfterWhichAnyCounterIsTaken) {
  const std::string handshakeID = Begin();
  // A machine that has taken no message yet accepts any first counter, here 5. The ping after it
  // carries 7 instead of 6, and that gap forces the restart.
  machine_->ProcessMessage(ctx(),
                           receiver_->Control(handshakeID, std::make_shared<IncrementalSyncRequestMessage>(), 1, 5));
  machine_->ProcessMessage(ctx(), receiver_->Control("a", NewControlPingMessage(false), 1, 7));
  EXPECT_EQ(StatusMessage(), "waiting for receiver to request a start");
  // The forced restart goes out at once, without the handshake ID, which
  // the accepted start request used up.
  EXPECT_EQ(machine_->step(ctx(), Duration::zero()).delay, seconds(30));
  auto restart = receiver_->Read();
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_EQ(restart[0].header.Type, DataTypeRestart);
  EXPECT_EQ(restart[0].header.ActionID, "");
  // Counter 2 is lower than the 5 accepted before the restart, and "b" matches no handshake ID,
  // yet the request is taken: the restart message carried an empty ID, so none is outstanding.
  machine_->ProcessMessage(ctx(), receiver_->Control("b", std::make_shared<IncrementalSyncRequestMessage>(), 1, 2));
  EXPECT_EQ(StatusMessage(), "receiver has requested a start");
}

TEST_F(SendStateMachineTest, ServesKeysAndDocumentsChunkByChunk) {
  // The end is exclusive: k1000 to k2199 are 1200 documents, which fit into one chunk of 1500. All
  // numbers have four digits, so the keys sort the same way as text and as numbers.
  WriteDocuments("orders", "k", 1000, 2200);
  const std::string handshakeID = Begin();
  const auto chunks = StartIncrementalSync(handshakeID, 1500);
  ASSERT_EQ(chunks.KeysChunks.size(), 1u);
  EXPECT_EQ(chunks.KeyCount, 1200);
  EXPECT_EQ(chunks.ChunkSize, 1500);
  EXPECT_TRUE(chunks.AvoidFailureHandshake);

  // The answer is published before ProcessMessage returns, so it can be read without a step. It
  // repeats the request's action ID, which tells the receiver what it belongs to.
  machine_->ProcessMessage(ctx(), receiver_->Control("keys", KeysRequest(chunks.KeysChunks[0], 0), 2));
  auto keys = receiver_->Read();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].header.Type, DataTypeKeyRevPairs);
  EXPECT_EQ(keys[0].header.ActionID, "keys");
  EXPECT_TRUE(keys[0].header.LastPart);
  const auto& pairs = keys[0].As<ChunkKeysResponseMessage>().KeyRevPairs;
  ASSERT_EQ(pairs.size(), 1200u);
  EXPECT_EQ(pairs.front()[0], "k1000");

  // The DB server answers at most 500 documents at a time: three answers,
  // three messages, only the last one marked.
  auto all = std::make_shared<AllDocumentsRequestMessage>();
  all->Chunk = chunks.KeysChunks[0];
  machine_->ProcessMessage(ctx(), receiver_->Control("all", all, 2));
  auto docs = receiver_->Read();
  ASSERT_EQ(docs.size(), 3u);
  std::vector<size_t> sizes;
  // Runs on across the three messages, so the documents must come in the order of the key list,
  // with none missing or repeated at a message boundary.
  size_t next = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(docs[i].header.Type, DataTypeDocuments);
    EXPECT_EQ(docs[i].header.ActionID, "all");
    EXPECT_EQ(docs[i].header.LastPart, i == 2) << i;
    const auto& m = docs[i].As<DocumentsResponseMessage>();
    ASSERT_EQ(m.Documents.size(), m.KeyRevPairs.size());
    sizes.push_back(m.Documents.size());
    for (size_t d = 0; d < m.Documents.size(); ++d, ++next) {
      EXPECT_EQ(nlohmann::json::parse(m.Documents[d].View())["_key"], pairs[next][0]);
      EXPECT_EQ(m.KeyRevPairs[d], pairs[next]);
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));

  auto some = std::make_shared<UpdateDocsRequestMessage>();
  some->Chunk = chunks.KeysChunks[0];
  // Positions in the chunk's key list, not keys. 1199 is the last valid one for 1200 keys and
  // stands for k2199, 0 stands for k1000, and the answer keeps the order asked for.
  some->DocumentIndices = {1199, 0};
  machine_->ProcessMessage(ctx(), receiver_->Control("some", some, 2));
  auto picked = receiver_->Read();
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_TRUE(picked[0].header.LastPart);
  const auto& m = picked[0].As<DocumentsResponseMessage>();
  ASSERT_EQ(m.KeyRevPairs.size(), 2u);
  EXPECT_EQ(m.KeyRevPairs[0][0], "k2199");
  EXPECT_EQ(m.KeyRevPairs[1][0], "k1000");
  EXPECT_EQ(StatusMessage(), "keys chunks have been sent");
}

TEST_F(SendStateMachineTest, ARequestedChunkSizeBelowTenIsRaisedToTen) {
  WriteDocuments("orders", "k", 0, 25);
  // 25 documents in chunks of 10 make 10, 10 and 5, so three chunks; chunks of 3 would have made
  // nine.
  const auto chunks = StartIncrementalSync(Begin(), 3);
  EXPECT_EQ(chunks.ChunkSize, 10);
  EXPECT_EQ(chunks.KeysChunks.size(), 3u);
}

// The fault mended: a request the machine cannot serve restarts the
// synchronization instead of ending the task or the process.
TEST_F(SendStateMachineTest, ARequestItCannotServeForcesARestart) {
  WriteDocuments("orders", "k", 0, 30);
  struct Case {
    const char* name;
    int command;
    std::string data;
    // Requests the DB server gets before the machine gives up: none when
    // the chunk is not one of ours, the chunk's keys for a bad position.
    size_t dbserverRequests;
  };
  const std::string chunk = R"("chunk":{"low":"k0","high":"k19","hash":"x"})";
  // The payloads are raw JSON text because several of them, such as a number in place of a chunk,
  // cannot be expressed with the typed request messages. 30 documents in chunks of 20 give chunks
  // 0 and 1, so chunk index 2 is the first one beyond the list.
  const Case cases[] = {
      {"keys without a chunk", commandSendKeysOfChunk, R"({"chunk-index":0})", 0},
      {"documents without a chunk", commandSendAllDocsOfChunk, "{}", 0},
      {"negative chunk index", commandSendAllDocsOfChunk, "{" + chunk + R"(,"chunk-index":-1})", 0},
      {"chunk index beyond the list", commandSendKeysOfChunk, "{" + chunk + R"(,"chunk-index":2})", 0},
      {"negative document index", commandSendSomeDocsOfChunk, "{" + chunk + R"(,"document-indices":[-1]})", 1},
      {"document index at the key count", commandSendSomeDocsOfChunk, "{" + chunk + R"(,"document-indices":[20]})", 1},
      {"undecodable chunk", commandSendKeysOfChunk, R"({"chunk":5})", 0},
      {"undecodable indices", commandSendSomeDocsOfChunk, "{" + chunk + R"(,"document-indices":"x"})", 0},
  };
  std::string handshakeID = Begin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one machine, so every round after the first also shows that the machine can
    // synchronize again after the restart before it.
    ASSERT_EQ(StartIncrementalSync(handshakeID, 20).KeysChunks.size(), 2u);
    const size_t requests = KeyRequests();
    machine_->ProcessMessage(ctx(), receiver_->RawControl(c.command, "request", c.data));
    EXPECT_EQ(KeyRequests() - requests, c.dbserverRequests);
    EXPECT_EQ(StatusMessage(), "waiting for receiver to request a start");
    // ProcessMessage only marks the restart; publishing it is left to the next step.
    EXPECT_TRUE(receiver_->Read().empty());
    // The forced restart goes out with the next step.
    machine_->step(ctx(), Duration::zero());
    auto restart = receiver_->Read();
    ASSERT_EQ(restart.size(), 1u);
    EXPECT_EQ(restart[0].header.Type, DataTypeRestart);
    // The next round's start request has to answer this restart message, so its ID is carried over
    // even when it is empty.
    handshakeID = restart[0].header.ActionID;
  }
}

TEST_F(SendStateMachineTest, KeepAlivesWhileTheKeyChunksAreComputed) {
  WriteDocuments("orders", "k", 0, 10);
  const std::string handshakeID = Begin();
  machine_->ProcessMessage(ctx(), receiver_->Control(handshakeID, std::make_shared<IncrementalSyncRequestMessage>()));
  auto& dbserver = cluster_->server(fakecluster::Role::kDBServer, 0);
  // The step then blocks inside the key computation with the machine's lock held for writing.
  // Calling StatusMessage before the fault is cleared would block this thread as well.
  dbserver.InjectFault(fakecluster::Fault::Hang().OnPath("/_db/shop/_api/replication/keys/"));
  sendStateMachine::stepResult result;
  std::jthread step([&] { result = machine_->step(ctx(), Duration::zero()); });
  // Declared after the thread so that it is destroyed before it. If an ASSERT returns early, the
  // faults are cleared first and the hanging step can finish; in the other order the thread's
  // destructor would wait for it forever.
  utils::Defer release{[&] { (void)cluster_->ClearAllFaults(); }};
  // The keep-alive's wait is the only timer of the clock.
  const auto waiting = [&] { return clock_.PendingTimers() == 1; };
  ASSERT_TRUE(testutil::Eventually(waiting));
  clock_.Advance(seconds(60));
  ASSERT_TRUE(testutil::Eventually(waiting));
  EXPECT_TRUE(receiver_->Read().empty());
  // 60 s and 30 s make up the 90 s interval, so the first keep-alive is due now and not earlier.
  clock_.Advance(seconds(30));
  // The keep-alive is published from another thread, so this read has to wait for it, unlike the
  // reads that follow a finished step.
  auto first = receiver_->ReadAtLeast(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].header.Type, DataTypeKeysChunksPing);
  EXPECT_EQ(first[0].header.ActionID, handshakeID);
  ASSERT_TRUE(testutil::Eventually(waiting));
  clock_.Advance(seconds(90));
  auto second = receiver_->ReadAtLeast(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].header.Type, DataTypeKeysChunksPing);
  ASSERT_TRUE(cluster_->ClearAllFaults());
  // The step's thread writes result, so it may be read only after the join.
  step.join();
  EXPECT_FALSE(result.err) << result.err.Message();
  auto chunks = receiver_->Read();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].header.Type, DataTypeKeysChunks);
  // The keep-alive ends with the computation; a timer left here would mean that it is still
  // waiting to send.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(SendStateMachineTest, NoControlMessageForTheTimeOutFailsTheMachine) {
  controller_.timeout = std::chrono::minutes(10);
  const std::string handshakeID = Begin();
  // One second past the limit, without a single control message since begin. The 30 s restart is
  // long overdue by now, but the fail message is the only one that goes out.
  clock_.Advance(std::chrono::minutes(10) + seconds(1));
  const auto r = machine_->step(ctx(), Duration::zero());
  EXPECT_TRUE(r.stop);
  const auto status = machine_->Status();
  EXPECT_EQ(status.Status, syncapi::SyncStatusFailed);
  EXPECT_EQ(status.StatusMessage, "Did not receive any messages for 10m0s. This is a failure.");
  auto fail = receiver_->Read();
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_EQ(fail[0].header.Type, DataTypeFail);
  EXPECT_EQ(fail[0].As<queue::StringMessage>().Value, status.StatusMessage);
}

TEST_F(SendStateMachineTest, TheReceiversFailMessageEndsTheMachineAfterOursWentOut) {
  const std::string handshakeID = Begin();
  machine_->ProcessMessage(ctx(), receiver_->Control(handshakeID, std::make_shared<IncrementalSyncRequestMessage>()));
  // A number where a string is expected makes the reason unreadable. The message still fails the
  // machine, and the decoding error takes the place of the reason.
  machine_->ProcessMessage(ctx(), receiver_->RawControl(commandFail, "", R"({"value":7})", 9999));
  EXPECT_EQ(machine_->Status().StatusMessage, "could not be deserialized");
  const auto r = machine_->step(ctx(), Duration::zero());
  EXPECT_TRUE(r.stop);
  auto fail = receiver_->Read();
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_EQ(fail[0].header.Type, DataTypeFail);
  // The receiver's fail message is in: ours goes to nobody.
  EXPECT_EQ(fail[0].header.ReceiverID, "");
}

TEST_F(SendStateMachineTest, AnotherLeaderOrAMissingCollectionCancelsTheMachineANewIDDoesNot) {
  Begin();
  machine_->OnCollectionIDChanged("c1", "c2");
  EXPECT_EQ(StatusMessage(), "waiting for receiver to request a start");
  // Same shard, but not the leader seen first in Begin, which cancels the machine. The call itself
  // still reports success.
  ASSERT_TRUE(machine_->OnShardChanged(ctx(), 0, shard_, "PRMR-other", LeaderClient()));
  EXPECT_EQ(StatusMessage(), "task has been cancelled");
  EXPECT_TRUE(machine_->step(ctx(), Duration::zero()).stop);

  // State 99 ended the first machine, so the missing collection needs one that is still running.
  NewMachine();
  Begin();
  machine_->OnCollectionNotFound(clock_.Now());
  EXPECT_EQ(StatusMessage(), "task has been cancelled");
  EXPECT_TRUE(machine_->step(ctx(), Duration::zero()).stop);
}

// The machine is in state 1 when each ping arrives. A ping with another state is counted, but
// restarts the machine only if it asks for that; a ping from a failed receiver is neither counted
// nor followed, even when it asks for a restart.
TEST_F(SendStateMachineTest, PingsOutOfStepCountAndRestartOnlyWhenAsked) {
  struct Case {
    const char* name;
    int receiverState;
    bool restart;
    double outOfSync;
    std::string status;
  };
  const Case cases[] = {
      {"in step", 1, false, 0, "receiver has requested a start"},
      {"out of step", 2, false, 1, "receiver has requested a start"},
      {"out of step, restart asked", 2, true, 1, "waiting for receiver to request a start"},
      {"failed receiver", 9999, true, 0, "receiver has requested a start"},
  };
  const std::string handshakeID = Begin();
  machine_->ProcessMessage(ctx(), receiver_->Control(handshakeID, std::make_shared<IncrementalSyncRequestMessage>()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the machine back into state 1 for each case, which the last one needs after the forced
    // restart before it. The empty action ID is accepted because the first start request used up
    // the handshake ID and no step has sent a new restart message.
    machine_->ProcessMessage(ctx(), receiver_->Control("", std::make_shared<IncrementalSyncRequestMessage>()));
    const double before = sendShardOutOfSyncCounter().Value();
    machine_->ProcessMessage(ctx(), receiver_->Control("", NewControlPingMessage(c.restart), c.receiverState));
    EXPECT_EQ(sendShardOutOfSyncCounter().Value() - before, c.outOfSync);
    EXPECT_EQ(StatusMessage(), c.status);
  }
}

}  // namespace
}  // namespace corvanesync::shard

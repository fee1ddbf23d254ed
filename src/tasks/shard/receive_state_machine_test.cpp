/*
 * Drives receiveStateMachine by hand, without a cluster: a fake sender makes its data messages, a
 * local queue catches the control messages it publishes, and a manual clock decides how much time
 * has passed. A typical test names the shard leader, delivers the sender's restart, steps once to
 * get the start request, then mixes deliveries, clock advances and steps while it checks state and
 * queue. The leader must come first, because a step without one publishes no start request.
 * Reading the queue also consumes it, so a check for exactly one message relies on earlier ones
 * having been read.
 */
#include "tasks/shard/receive_state_machine.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/logging/service.h"
#include "base/runtime/eventually.h"
#include "cluster/access/errors.h"
#include "fakecluster/fakecluster.h"
#include "fakecluster/key_exchanges.h"
#include "fixtures/access_client.h"
#include "queue/direct/local.h"
#include "tasks/shard/receive_testing.h"

namespace corvanesync::shard {
namespace {

using namespace std::chrono_literals;
using access::KeysChunk;
using queue::HeaderMessage;

constexpr std::string_view kTask = "task-1";

// Stands in for the task controller and counts what the machine asks of it. The flags and counters
// are atomic because one test lets Run work on a second thread while the test thread looks on.
class FakeTaskController final : public syncapi::TaskController {
 public:
  std::atomic<bool> admit = true;
  std::atomic<int> removals = 0;
  std::atomic<int> resets = 0;
  // A plain value, unlike the atomics above, so a test has to set it before another thread runs
  // the machine.
  Duration timeout = 1h;

  bool AddTaskToInitialSyncQueue(const std::string&) override { return admit; }
  Duration GetMessageTimeout() override { return timeout; }
  void RemoveTaskFromInitialSyncQueue(const std::string&) override { ++removals; }
  Status ResetTask(const Context&, const std::string&, const std::string&, int64_t) override {
    ++resets;
    return Ok();
  }
  Status Validate(const Context&, const std::string&) override { return Ok(); }
};

// A control message the machine published, with its payload's JSON.
struct Control {
  HeaderMessage header;
  template <class T>
  T Payload() const {
    // The caller picks T to fit header.Command. If decoding fails, the expectation is recorded and
    // the default-constructed or partly filled value is still returned, so the checks that follow
    // may fail as well.
    T out;
    EXPECT_TRUE(header.DecodeControlMessage(out));
    return out;
  }
};

// Builds a message that has a type code but no fields of its own, which is enough for restarts and
// keys-chunks pings.
std::shared_ptr<queue::DataBuilder> Typed(int code) { return std::make_shared<queue::typedMessage>(code); }

// Builds the sender's answer to the start request. With avoidFailureHandshake false, a machine
// that fails first has to wait for the peer's fail message before it ends; FailureHandshake walks
// through both settings.
std::shared_ptr<IncrementalSyncResponseMessage> Chunks(std::vector<KeysChunk> chunks, int64_t keyCount,
                                                       bool avoidFailureHandshake = true) {
  auto m = std::make_shared<IncrementalSyncResponseMessage>();
  m->KeysChunks = std::move(chunks);
  m->KeyCount = keyCount;
  m->ChunkSize = defaultRequestedChunkSize;
  m->AvoidFailureHandshake = avoidFailureHandshake;
  return m;
}

class ReceiveMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = logging::NewService("info", {}).value();
    // The callback reports a fixed 1 << 30, so the queue's usage check does not depend on the host
    // that runs the test.
    queue_ = direct::NewDirectMessageQueueLocal(
                 {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *logs_, clock_,
                 [] { return Result<uint64_t>(1ull << 30); })
                 .value();
    publisher_ = queue::NewPublisher(queue_, "control", nullptr, clock_).value();
    Build(nullptr);
  }

  // Replaces the machine with a fresh one in its start state. The client may be null here because
  // these tests stop before the machine has to read or write a collection.
  void Build(
      std::shared_ptr<access::Client> client,
      RestorerGetter getRestorer = [](const Context&, const access::Collection&)
          -> Result<std::shared_ptr<const access::Restorer>> { return std::make_shared<access::DefaultRestorer>(); }) {
    sm_ = std::make_unique<receiveStateMachine>(
        receiveStateMachineConfig{.serverID = 7, .database = "db", .collection = "dst", .taskID = std::string(kTask)},
        receiveStateMachineDeps{.log = {},
                                .getRestorer = std::move(getRestorer),
                                .client = std::move(client),
                                .controlPublisher = publisher_,
                                .taskController = &controller_,
                                .coordinatorStatus = &access::CoordinatorTracker(),
                                .dbserverStatus = access::NewDBServerTracker({}),
                                .clock = &clock_});
  }

  // What the machine published since the last call.
  std::vector<Control> Published() {
    // Waits zero time, so it returns what is already queued and never blocks. A failed read looks
    // the same as an empty queue.
    std::vector<Control> out;
    auto got = queue_->GetDirectMQMessages(Background(), "control", Duration::zero());
    if (!got) return out;
    for (const auto& m : *got) out.push_back({queue::CreateHeaderMessage(m.Message).value()});
    if (!got->empty()) {
      // Committing the last offset acknowledges the whole batch; without it the next call would
      // return the same messages again.
      EXPECT_TRUE(queue_->CommitDirectMQMessage(Background(), "control", got->back().Offset));
    }
    return out;
  }
  // The one message published since the last call.
  Control One() {
    std::vector<Control> got = Published();
    EXPECT_EQ(got.size(), 1u);
    // Returns an empty Control when nothing came, so the caller goes on after the failed
    // expectation instead of reading front() of an empty vector.
    return got.empty() ? Control{} : got.front();
  }

  // Runs a single step on the calling thread, which keeps state, clock and queue predictable
  // between two checks.
  receiveStateMachine::stepResult Step() { return sm_->step(Background(), 0ms); }
  void Deliver(const HeaderMessage& h) { sm_->ProcessMessage(Background(), h); }
  void KnowLeader(std::shared_ptr<access::Client> client = nullptr, std::string shard = "s1",
                  std::string leader = "PRMR-1") {
    // An ASSERT in a helper leaves just the helper, so the calling test goes on even when this
    // fails.
    ASSERT_TRUE(sm_->OnShardChanged(Background(), 0, shard, leader, std::move(client)));
  }
  // The sender's restart, then the machine's start request: its action ID.
  std::string Handshake(const std::string& handshakeID = "HS000001") {
    // Needs KnowLeader first and an otherwise drained queue, since One() expects the start request
    // alone. The returned action ID is what the sender must put on its keys chunks.
    Deliver(sender_.Message(Typed(DataTypeRestart), handshakeID));
    // The result names the state whose work the step did, while State() further down gives the
    // state it moved on to: start here, then waiting for keys chunks.
    EXPECT_EQ(Step().state, receiveStateStart);
    Control start = One();
    EXPECT_EQ(start.header.Command, commandStartIncrementalSync);
    EXPECT_EQ(sm_->State(), receiveStateWaitForKeysChunks);
    return start.header.ActionID;
  }
  // Moves when the machine accepts a message as a sign of life, which lets tests tell an accepted
  // message from a dropped one when the state stays the same.
  WallTime LastMessage() { return sm_->Status().LastMessage.ToWall(); }

  // Members are destroyed in reverse order, so sm_ goes before the clock and the controller to
  // which it holds raw pointers. Keep it declared after them.
  ManualClock clock_;
  std::shared_ptr<logging::Service> logs_;
  std::shared_ptr<direct::DirectLocalMQ> queue_;
  std::shared_ptr<queue::Publisher> publisher_;
  FakeTaskController controller_;
  std::unique_ptr<receiveStateMachine> sm_;
  testing::FakeSender sender_{"sender-1", std::string(kTask)};
};

TEST_F(ReceiveMachineTest, TheSendersHandshakeIDIsTheStartRequestsActionIDOnce) {
  KnowLeader();
  EXPECT_EQ(Handshake("HS777777"), "HS777777");
  // Asked again without a new handshake: a fresh random ID.
  clock_.Advance(121s);
  // 121s is past the first 120s wait, so this step just falls back to the start state; the next
  // one publishes the new request.
  Step();
  ASSERT_EQ(sm_->State(), receiveStateStart);
  Step();
  Control start = One();
  EXPECT_EQ(start.header.Command, commandStartIncrementalSync);
  EXPECT_NE(start.header.ActionID, "HS777777");
  EXPECT_EQ(start.header.ActionID.size(), 8u);
  EXPECT_EQ(start.header.SenderID, kTask);
  EXPECT_EQ(start.header.SenderState, receiveStateStart);
  const auto payload = start.Payload<IncrementalSyncRequestMessage>();
  EXPECT_EQ(payload.ChunkSize, 10000);
  EXPECT_TRUE(payload.AvoidFailureHandshake);
}

// Feeds one machine a row of messages, so each case builds on the counter and sender left by the
// one before. Reordering or removing a case changes what the later ones mean.
TEST_F(ReceiveMachineTest, AddressingSenderAndCounterChecks) {
  KnowLeader();
  Handshake();
  struct Case {
    std::string name;
    std::string sender;
    std::string receiver;
    int64_t counter;
    int type;
    bool lastMessageNow;  // accepted, or a restart
    int state;
  };
  // The counters outlive a single test, so the test compares differences. Two duplicates are
  // expected, 6 after 6 and 20 after 20, and one future message, 9 when 8 was due.
  const double duplicates = dataMsgDuplicateCounter().Value();
  const double futures = dataMsgFutureCounter().Value();
  const std::string task(kTask);
  const std::vector<Case> cases = {
      {"after the restart any counter", "sender-1", task, 5, DataTypePing, true, 1},
      {"for another task", "sender-1", "task-2", 6, DataTypePing, false, 1},
      {"a ping without receiver", "sender-1", "", 6, DataTypePing, true, 1},
      {"keys without receiver", "sender-1", "", 7, DataTypeKeyRevPairs, false, 1},
      {"from another sender", "sender-2", task, 7, DataTypePing, false, 1},
      {"an old counter", "sender-1", task, 6, DataTypePing, false, 1},
      {"the next counter", "sender-1", task, 7, DataTypePing, true, 1},
      {"a gap restarts", "sender-1", task, 9, DataTypePing, true, 0},
      {"then any counter", "sender-1", task, 20, DataTypePing, true, 0},
      {"and that one again is a duplicate", "sender-1", task, 20, DataTypePing, false, 0},
      {"a restart from another sender", "sender-2", "", 3, DataTypeRestart, true, 0},
      {"makes the old sender a stranger", "sender-1", task, 21, DataTypePing, false, 0},
      {"and the new one heard", "sender-2", task, 4, DataTypePing, true, 0},
  };
  for (const Case& c : cases) {
    // Gives each case its own timestamp; otherwise a dropped message would still show the current
    // time as its last message.
    clock_.Advance(1s);
    testing::FakeSender s(c.sender, c.receiver);
    // The fake sender counts up before it sends, so starting one below makes the message carry
    // exactly c.counter.
    s.counter = c.counter - 1;
    std::shared_ptr<queue::DataBuilder> payload =
        c.type == DataTypePing ? std::shared_ptr<queue::DataBuilder>(NewDataPingMessage()) : Typed(c.type);
    Deliver(s.Message(payload, "HS2"));
    EXPECT_EQ(LastMessage() == clock_.Now(), c.lastMessageNow) << c.name;
    EXPECT_EQ(sm_->State(), c.state) << c.name;
  }
  EXPECT_EQ(dataMsgDuplicateCounter().Value() - duplicates, 2);
  EXPECT_EQ(dataMsgFutureCounter().Value() - futures, 1);
}

TEST_F(ReceiveMachineTest, KeysChunksRequestedAgainWithGrowingWaitsUntilThe1800sCap) {
  // The waits add up to more than two hours with no message from the sender, so the default 1h
  // timeout would fail the machine during the seventh wait.
  controller_.timeout = 1000h;
  KnowLeader();
  Handshake();
  // Each wait is 1.5 times the one before, such as 270s to 405s. After 1366.875s the next would be
  // about 2050s, so the cap of 1800s holds from there on.
  for (Duration wait : std::vector<Duration>{120s, 180s, 270s, 405s, 607500ms, 911250ms, 1366875ms, 1800s, 1800s}) {
    clock_.Advance(wait);
    // At exactly the wait the machine still holds on; one millisecond more sends it back to start,
    // which shows that the limit must be exceeded.
    EXPECT_EQ(Step().delay, 60s);
    EXPECT_EQ(sm_->State(), receiveStateWaitForKeysChunks);
    clock_.Advance(1ms);
    EXPECT_EQ(Step().delay, 1ms);
    EXPECT_EQ(sm_->State(), receiveStateStart);
    Step();
    EXPECT_EQ(One().header.Command, commandStartIncrementalSync);
  }
}

TEST_F(ReceiveMachineTest, AKeysChunksPingPushesTheRequestOut) {
  KnowLeader();
  const std::string id = Handshake();
  clock_.Advance(100s);
  Deliver(sender_.Message(Typed(DataTypeKeysChunksPing), id));
  // 200s after the request but 100s after the ping, so the 120s wait has not run out.
  clock_.Advance(100s);
  Step();
  EXPECT_EQ(sm_->State(), receiveStateWaitForKeysChunks);
  // Of another action ID: no sign of life.
  const WallTime before = LastMessage();
  Deliver(sender_.Message(Typed(DataTypeKeysChunksPing), "other"));
  EXPECT_EQ(LastMessage(), before);
  // Now 121s have passed since the valid ping. Had the ping with the other action ID counted, just
  // 21s would have passed and the machine would still be waiting.
  clock_.Advance(21s);
  Step();
  EXPECT_EQ(sm_->State(), receiveStateStart);
}

TEST_F(ReceiveMachineTest, RefusedAdmissionPingsWithRestartEvery30sUntilAdmitted) {
  controller_.admit = false;
  KnowLeader();
  for (int i = 0; i < 3; ++i) {
    // The clock stands still in this loop, yet each step sends a ping. The 30s spacing therefore
    // rests on the caller honouring the returned delay.
    receiveStateMachine::stepResult r = Step();
    EXPECT_EQ(r.delay, 30s);
    EXPECT_EQ(sm_->State(), receiveStateStart);
    Control ping = One();
    EXPECT_EQ(ping.header.Command, commandPing);
    EXPECT_EQ(ping.header.ActionID, "");
    EXPECT_TRUE(ping.Payload<PingMessage>().OutOfSyncRestart);
  }
  controller_.admit = true;
  EXPECT_EQ(Step().delay, 60s);
  EXPECT_EQ(One().header.Command, commandStartIncrementalSync);
}

TEST_F(ReceiveMachineTest, RunStepsUntilCancelledThenEndsTheTask) {
  KnowLeader();
  std::atomic<int> notified = 0;
  auto [taskCtx, cancelTask] = WithCancel(Background());
  // Run gets a background context that never ends, so it can stop just by reaching the cancel
  // state. The task's own context is ended through the copied cancel function, which taskCtx.Err()
  // proves below.
  std::jthread run([&, cancel = cancelTask] { sm_->Run(Background(), cancel, [&] { ++notified; }); });
  ASSERT_TRUE(testutil::Eventually([&] {
    auto got = Published();
    return !got.empty() && got.back().header.Command == commandStartIncrementalSync;
  }));
  sm_->ChangeState(receiveStateCancelTask, "");
  // Joining first makes sure Run has finished its closing work before the counters are read.
  run.join();
  EXPECT_TRUE(taskCtx.Err());
  EXPECT_EQ(controller_.removals, 1);
  EXPECT_GT(notified, 0);
  EXPECT_EQ(sm_->Status().Status.String(), "cancelling");
}

TEST_F(ReceiveMachineTest, SilenceForLongerThanTheTimeoutFailsAndEndsAtOnce) {
  // Not while no leader is known.
  clock_.Advance(2h);
  // This step publishes nothing either, or One() inside Handshake would find two messages.
  EXPECT_FALSE(Step().cancel);
  KnowLeader();
  Handshake();
  clock_.Advance(1h + 1s);
  // The handshake's restart was the last message, so 1h and 1s exceeds the 1h timeout. One step
  // changes to failed, publishes the reason and asks for cancellation.
  receiveStateMachine::stepResult r = Step();
  EXPECT_TRUE(r.cancel);
  EXPECT_EQ(r.state, receiveStateFailed);
  const std::string reason = "Did not receive any messages for 1h0m0s. This is a failure.";
  EXPECT_EQ(sm_->Status().StatusMessage, reason);
  EXPECT_EQ(sm_->Status().Status.String(), "failed");
  Control fail = One();
  EXPECT_EQ(fail.header.Command, commandFail);
  EXPECT_EQ(fail.Payload<queue::StringMessage>().Value, reason);
}

TEST_F(ReceiveMachineTest, FailureHandshake) {
  struct Case {
    std::string name;
    bool avoid;
    bool peerFailsFirst;
  };
  for (const Case& c :
       std::vector<Case>{{"avoided", true, true}, {"peer first", false, true}, {"we first", false, false}}) {
    // Gives each case a new queue, publisher and machine. The sender keeps counting across cases,
    // which works because a restart is accepted with any counter.
    SetUp();
    KnowLeader();
    const std::string id = Handshake();
    Deliver(sender_.Message(Chunks({}, 0, c.avoid), id));
    ASSERT_EQ(sm_->State(), receiveStateReceivedKeysChunks) << c.name;
    if (c.peerFailsFirst) {
      Deliver(sender_.Message(std::make_shared<queue::StringMessage>(DataTypeFail, "boom")));
      EXPECT_EQ(sm_->Status().StatusMessage, "boom") << c.name;
      EXPECT_TRUE(Step().cancel) << c.name;
      std::vector<Control> sent = Published();
      // When the handshake is avoided the machine ends silently; otherwise it answers the peer's
      // failure with one fail message of its own before it ends.
      EXPECT_EQ(sent.size(), c.avoid ? 0u : 1u) << c.name;
      continue;
    }
    sm_->ChangeState(receiveStateFailed, "our reason");
    // Having failed first, the machine sends its reason but stays alive until the peer's fail
    // message arrives.
    EXPECT_FALSE(Step().cancel) << c.name;
    EXPECT_EQ(One().Payload<queue::StringMessage>().Value, "our reason");
    EXPECT_FALSE(Step().cancel) << c.name;
    EXPECT_TRUE(Published().empty()) << "the fail message goes once";
    Deliver(sender_.Message(std::make_shared<queue::StringMessage>(DataTypeFail, "peer")));
    EXPECT_TRUE(Step().cancel) << c.name;
  }
}

TEST_F(ReceiveMachineTest, KeysChunksInPiecesOutOfOrderRestart) {
  KnowLeader();
  const std::string id = Handshake();
  std::vector<KeysChunk> chunks;
  for (int i = 0; i < 20; ++i) chunks.push_back({fmt::format("a{:02d}", i), fmt::format("b{:02d}", i), "h"});
  auto pieces = sender_.Pieces(Chunks(chunks, 200), id, {.pieceSize = 100});
  ASSERT_GT(pieces.size(), 3u);
  Deliver(pieces[0]);
  EXPECT_EQ(sm_->State(), receiveStateWaitForKeysChunks);
  // The third piece next, with the next counter: only the collector sees
  // the gap.
  sender_.counter = pieces[0].Counter - 2;
  Deliver(sender_.Pieces(Chunks(chunks, 200), id, {.pieceSize = 100})[2]);
  EXPECT_EQ(sm_->State(), receiveStateStart);

  const std::string again = Handshake("HS2");
  for (const HeaderMessage& piece : sender_.Pieces(Chunks(chunks, 200), again, {.pieceSize = 100})) Deliver(piece);
  EXPECT_EQ(sm_->State(), receiveStateReceivedKeysChunks);
}

TEST_F(ReceiveMachineTest, CancelledIgnoresEverythingFailedStillRestarts) {
  KnowLeader();
  Handshake();
  sm_->ChangeState(receiveStateFailed, "x");
  Deliver(sender_.Message(Typed(DataTypeRestart), "HS2"));
  EXPECT_EQ(sm_->State(), receiveStateStart);
  // Cancelling is final, unlike failing: the same restart message that revived the failed machine
  // is ignored from here on.
  sm_->ChangeState(receiveStateCancelTask, "");
  Deliver(sender_.Message(Typed(DataTypeRestart), "HS3"));
  EXPECT_EQ(sm_->State(), receiveStateCancelTask);
  EXPECT_TRUE(Step().cancel);
}

TEST_F(ReceiveMachineTest, ALeaderOtherThanTheFirstOrAnotherShardRecreatesTheTask) {
  KnowLeader(nullptr, "s1", "PRMR-1");
  EXPECT_TRUE(sm_->Status().ShardMasterKnown);
  KnowLeader(nullptr, "s1", "PRMR-1");
  EXPECT_EQ(controller_.resets, 0);
  KnowLeader(nullptr, "s1", "PRMR-2");
  EXPECT_EQ(controller_.resets, 1);
  // Both changes are reported as a success to the caller; the machine asks the controller for a
  // reset and does not adopt the new shard or leader.
  KnowLeader(nullptr, "s2", "PRMR-1");
  EXPECT_EQ(controller_.resets, 2);
  // The fields stayed: the first leader is still fine.
  KnowLeader(nullptr, "s1", "PRMR-1");
  EXPECT_EQ(controller_.resets, 2);
}

TEST_F(ReceiveMachineTest, ASenderOutOfStepIsOnlyCounted) {
  KnowLeader();
  const double before = receiveShardOutOfSyncCounter().Value();
  // A new machine is in state 0, so the first ping agrees with it and the second, claiming state
  // 2, adds the one expected count.
  Deliver(sender_.Message(NewDataPingMessage(), "", {.senderState = 0}));
  Deliver(sender_.Message(NewDataPingMessage(), "", {.senderState = 2}));
  EXPECT_EQ(receiveShardOutOfSyncCounter().Value() - before, 1);
  EXPECT_EQ(sm_->State(), receiveStateStart);
}

}  // namespace
}  // namespace corvanesync::shard

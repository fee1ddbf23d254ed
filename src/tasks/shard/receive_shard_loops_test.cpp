#include "tasks/shard/receive_shard_loops.h"

#include "tasks/shard/receive_shard_fakes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/retry/retry.h"
#include "base/runtime/eventually.h"
#include "base/utils/defer.h"
#include "fakemaster/fakemaster.h"
#include "json/errors.h"
#include "queue/direct/remote.h"
#include "syncapi/errors.h"
#include "worker/testing.h"

namespace corvanesync::shard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RecordingMachine;
using testing::RecordingStatusAPI;
using testing::RefusingQueue;
using testutil::Eventually;

std::string Envelope(int64_t counter, std::string_view version = "0.4") {
  return fmt::format(R"({{"version":"{}","ts":"2026-12-14T23:00:00Z","counter":{},"sender":"send-1",)"
                     R"("sender-state":4,"type":5998,"receiver":"recv-1","lastPart":true}})",
                     version, counter);
}

std::shared_ptr<const syncapi::TaskData> Task() {
  return std::make_shared<const syncapi::TaskData>(
      syncapi::TaskData{.Type = syncapi::TaskTypeReceiveShard,
                        .Channels = {.Data = "data-1", .Control = "control-1"},
                        .TargetID = "",
                        .Database = "sales",
                        .Collection = "orders",
                        .ShardIndex = 3});
}

const std::string kQueueToken = "client-token-of-the-receiving-queue";

// The sender's worker with its served local queue, a fake master that
// routes "data-1" to it, and the receiving task's remote queue.
class SubscriptionLoop : public ::testing::Test {
 protected:
  SubscriptionLoop() {
    master_.AddClientToken(kQueueToken, std::chrono::hours(3));
    master_.SetTopicOwner("data-1", sender_.Endpoint(), sender_.masterToken);
    direct::Config config{
        .MasterEndpoint = std::make_shared<syncapi::ExternalEndpoints>(syncapi::Endpoint{master_.Endpoint()}, false),
        .Authentication = {}};
    config.Authentication.ClientToken = kQueueToken;
    remote_ = direct::NewDirectMessageQueueRemote(Background(), *logs_, cache_, std::move(config)).value();
  }
  void Publish(std::string text) {
    ASSERT_TRUE(sender_.queue->Connect()->Publish("data-1", json::RawMessage(std::move(text))));
  }
  size_t Pending() { return sender_.queue->GetDirectMQMessages(Background(), "data-1", Duration::zero())->size(); }
  receiveShardLoops Loops() { return {Task(), machine_, remote_, status_, logs_->MustGetLogger("task.receive-shard")}; }

  std::shared_ptr<logging::Service> logs_ = logging::NewService("info", {}).value();
  syncworker::testing::ServedWorker sender_;
  fakemaster::FakeMaster master_;
  syncapi::ClientCache cache_;
  std::shared_ptr<queue::MessageQueue> remote_;
  std::shared_ptr<RecordingMachine> machine_ = std::make_shared<RecordingMachine>();
  RecordingStatusAPI status_;
};

TEST_F(SubscriptionLoop, EveryDataMessageIsProcessedInOrderAndCommitted) {
  for (int64_t c = 1; c <= 3; ++c) Publish(Envelope(c));
  ScopedContext run{WithCancel(Background())};
  auto loops = Loops();
  Status result = Fail(errors::New("not ended"));
  std::jthread loop([&] { result = loops.runSubscribeAndReceive(run.ctx()); });
  utils::Defer stop{[&] { run.cancel()(); }};  // before the join, also when an assertion ends the test
  ASSERT_TRUE(Eventually([&] { return machine_->Counters().size() == 3; }));
  Publish(Envelope(4));
  ASSERT_TRUE(Eventually([&] { return machine_->Counters().size() == 4 && Pending() == 0; }));
  EXPECT_EQ(machine_->Counters(), (std::vector<int64_t>{1, 2, 3, 4}));
  run.cancel()();
  loop.join();
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(machine_->Changes().empty());
}

TEST_F(SubscriptionLoop, AMessageOfAnotherVersionOrAnUnreadableHeaderFailsTheMachineAndEndsTheTask) {
  struct Case {
    std::string envelope;
    std::string reason;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Envelope(2, "0.3"), "invalid message version 0.3", "invalid message version 0.3"},
      {R"(["not","an","envelope"])", "failed to decode HeaderMessage", "failed to decode HeaderMessage: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    machine_ = std::make_shared<RecordingMachine>();
    (void)sender_.queue->CleanupTopics(std::vector<std::string>{"data-1"});
    Publish(Envelope(1));
    Publish(c.envelope);
    ScopedContext run{WithTimeout(Background(), seconds(20))};
    const Status st = Loops().runSubscribeAndReceive(run.ctx());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("subscribeAndReceive failed such that task must be ended: " + c.error))
        << st.error().Message();
    EXPECT_EQ(machine_->Counters(), (std::vector<int64_t>{1}));
    EXPECT_EQ(machine_->Changes(), (std::vector<std::pair<int, std::string>>{{9999, c.reason}}));
  }
}

// A write-ahead-log message carrying one document `depth` levels deep.
std::string DeepDocumentEnvelope(int64_t counter, int depth) {
  std::string env = Envelope(counter);
  env.pop_back();
  const std::string doc = std::string(depth - 1, '[') + "{}" + std::string(depth - 1, ']');
  return env + R"(,"data":{"events":[{"type":2300,"data":)" + doc + "}]}}";
}

// The queue's answer and the envelope wrap a document in several levels,
// which never count against it: a document as deep as the reader takes
// one, or deeper (the database is its judge), is read. A message that
// cannot be read ends the task, naming the shard and where the message
// is, instead of being fetched again and again.
TEST_F(SubscriptionLoop, ADeepDocumentIsReadAndAnUnreadableMessageEndsTheTask) {
  Publish(Envelope(1));
  Publish(DeepDocumentEnvelope(2, json::kMaxNestingDepth));
  Publish(DeepDocumentEnvelope(3, 3 * json::kMaxNestingDepth));
  ScopedContext run{WithTimeout(Background(), seconds(30))};
  auto loops = Loops();
  Status result = Ok();
  std::jthread loop([&] { result = loops.runSubscribeAndReceive(run.ctx()); });
  utils::Defer stop{[&] { run.cancel()(); }};  // before the join, also when an assertion ends the test
  ASSERT_TRUE(Eventually([&] { return machine_->Counters().size() == 3 && Pending() == 0; }));
  // Cut short: the queue's answer around it is no JSON.
  std::string cut = Envelope(4);
  cut.pop_back();
  Publish(cut);
  loop.join();
  ASSERT_FALSE(result);
  const std::string message = result.error().Message();
  EXPECT_TRUE(
      message.starts_with("subscribeAndReceive failed such that task must be ended: cannot read the next "
                          "message of shard 3 of sales/orders: "))
      << message;
  EXPECT_NE(message.find("the messages of topic 'data-1' after offset "), std::string::npos) << message;
  EXPECT_EQ(machine_->Counters(), (std::vector<int64_t>{1, 2, 3}));
  const auto changes = machine_->Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first, 9999);
  EXPECT_TRUE(changes[0].second.starts_with("cannot read the next message of shard 3 of sales/orders: "))
      << changes[0].second;
  EXPECT_FALSE(run.ctx().Err());  // ended by itself, not by the deadline
}

TEST(ResubscribeDelay, ClosedAtOnceFailuresGrowToTheCapOthersRestart) {
  const Error failure = errors::New("no answer");
  std::vector<Duration> waits;
  Duration d = resubscribeClosedDelay;
  for (int i = 0; i < 8; ++i) waits.push_back(d = nextResubscribeDelay(d, failure));
  EXPECT_EQ(waits, (std::vector<Duration>{milliseconds(250), milliseconds(375), std::chrono::microseconds(562500),
                                          std::chrono::microseconds(843750), std::chrono::microseconds(1265625),
                                          std::chrono::microseconds(1898437) + std::chrono::nanoseconds(500),
                                          std::chrono::microseconds(2847656) + std::chrono::nanoseconds(250),
                                          std::chrono::microseconds(4271484) + std::chrono::nanoseconds(375)}));
  EXPECT_EQ(nextResubscribeDelay(d, failure), seconds(5));
  EXPECT_EQ(nextResubscribeDelay(d, errors::Wrap(queue::SubscriptionClosedError(), "Next")), milliseconds(1));
  EXPECT_EQ(nextResubscribeDelay(d, Error()), milliseconds(250));
  EXPECT_EQ(nextResubscribeDelay(d, errors::ContextCanceled()), milliseconds(250));
}

TEST(SubscribeFailure, AFailedPeerFailsTheMachineAtOnceAndEndsTheTask) {
  auto queue = std::make_shared<RefusingQueue>(syncapi::NewStatusError(404, "shard's status failed"));
  auto machine = std::make_shared<RecordingMachine>();
  RecordingStatusAPI status;
  receiveShardLoops loops(Task(), machine, queue, status, logging::NewLogger({}));
  ScopedContext run{WithTimeout(Background(), seconds(20))};
  const Status st = loops.runSubscribeAndReceive(run.ctx());
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().Message().starts_with("subscribeAndReceive failed such that task must be ended: "
                                       "subscribe to data channel failed: "))
      << st.error().Message();
  EXPECT_EQ(queue->attempts, 1);
  EXPECT_EQ(machine->Changes(), (std::vector<std::pair<int, std::string>>{{9999, "peer's task failed"}}));
}

// The source's master refuses the topic while the sending task is not yet
// registered (404) or assigned (412): the receiver asks again, with the
// same task, until the time is up; the peer's failure alone is final.
TEST(SubscribeFailure, AMasterThatDoesNotKnowTheTopicYetIsAskedAgain) {
  for (const Error& refusal :
       {syncapi::NewStatusError(404, "not found"),
        errors::WithMessage(syncapi::PreconditionFailedError(), "Task for channel data-1 is not assigned")}) {
    SCOPED_TRACE(refusal.Message());
    // As the REST client hands a 4xx answer on: marked permanent.
    auto queue = std::make_shared<RefusingQueue>(retry::Permanent(refusal));
    auto machine = std::make_shared<RecordingMachine>();
    RecordingStatusAPI status;
    receiveShardLoops loops(Task(), machine, queue, status, logging::NewLogger({}));
    ScopedContext run{WithTimeout(Background(), seconds(20))};
    Status result = Ok();
    std::jthread loop([&] { result = loops.runSubscribeAndReceive(run.ctx()); });
    EXPECT_TRUE(Eventually([&] { return queue->attempts.load() >= 2; }, seconds(10)));
    run.cancel()();
    loop.join();
    EXPECT_TRUE(machine->Changes().empty());
  }
}

class StatusLoop : public ::testing::Test {
 protected:
  syncapi::SynchronizationStatus Running(Duration delay) {
    syncapi::SynchronizationStatus s;
    s.Status = syncapi::SyncStatusRunning;
    s.Delay = delay;
    return s;
  }
  // Lets the loop take a wake-up, by the trigger or by 30 s of the clock,
  // and waits until it has looked at the status. (A firing may make it
  // look twice; a look changes nothing unless the status or the time did.)
  void Wake(bool byTrigger) {
    const int looked = machine_->statusCalls;
    ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() > 0; }));  // the loop waits
    if (byTrigger) {
      notifier_.Fire();
    } else {
      clock_.Advance(minStatusInterval);
    }
    ASSERT_TRUE(Eventually([&] { return machine_->statusCalls > looked; }));
  }

  ManualClock clock_;
  trigger::Trigger notifier_;
  std::shared_ptr<RecordingMachine> machine_ = std::make_shared<RecordingMachine>();
  RecordingStatusAPI status_;
  receiveShardLoops loops_{Task(), machine_, std::make_shared<RefusingQueue>(Error()), status_, logging::NewLogger({}),
                           clock_};
};

TEST_F(StatusLoop, AStatusIsQueuedWhenItChangedEnoughOrIsAMinuteOld) {
  ScopedContext run{WithCancel(Background())};
  std::jthread loop([&] { loops_.updateMasterStatus(run.ctx(), notifier_); });
  utils::Defer stop{[&] { run.cancel()(); }};  // before the join, also when an assertion ends the test
  const auto sentDelays = [&] {
    std::vector<Duration> d;
    for (const auto& e : status_.Sent()) d.push_back(e.Status.Delay);
    return d;
  };

  machine_->SetStatus(Running(seconds(10)));
  Wake(true);
  ASSERT_TRUE(Eventually([&] { return status_.Sent().size() == 1; }));
  const auto first = status_.Sent()[0];
  EXPECT_EQ(first.Database, "sales");
  EXPECT_EQ(first.Collection, "orders");
  EXPECT_EQ(first.ShardIndex, 3);
  EXPECT_EQ(first.RemoteID, "");

  machine_->SetStatus(Running(milliseconds(10500)));  // within 10 %: the same
  Wake(false);                                        // 30 s after the send
  Wake(true);
  machine_->SetStatus(Running(milliseconds(11500)));
  Wake(true);
  ASSERT_TRUE(Eventually([&] { return status_.Sent().size() == 2; }));
  EXPECT_EQ(sentDelays(), (std::vector<Duration>{seconds(10), milliseconds(11500)}));

  Wake(false);  // 30 s: unchanged and fresh
  Wake(false);  // 60 s: sent again
  ASSERT_TRUE(Eventually([&] { return status_.Sent().size() == 3; }));
  run.cancel()();
  loop.join();
  EXPECT_EQ(sentDelays(), (std::vector<Duration>{seconds(10), milliseconds(11500), milliseconds(11500)}));
  EXPECT_EQ(status_.SentNow(), 0);  // all for the worker's batches
}

}  // namespace
}  // namespace corvanesync::shard

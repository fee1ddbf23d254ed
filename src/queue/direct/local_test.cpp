/*
 * Drives the local queue through a connection and the fetch and commit calls, with budgets small
 * enough to reach the limits. The fixture builds a queue on a manual clock with a chosen memory
 * figure, so budgets are exact and time-outs pass without real waiting. Long polls run on a thread
 * of their own: the test waits until the fetch's timer is registered, then moves the clock,
 * publishes, removes or cancels, and reads the result after joining the thread.
 */
#include "queue/direct/local.h"

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime/eventually.h"

namespace corvanesync::direct {
namespace {

constexpr int64_t kMiB = 1 << 20;

json::RawMessage Bytes(int64_t n) { return json::RawMessage(std::string(static_cast<std::size_t>(n), ' ')); }

class LocalQueue : public ::testing::Test {
 protected:
  // A queue whose budget is exactly `budget` bytes (a multiple of 100).
  std::shared_ptr<DirectLocalMQ> NewQueue(int64_t budget) {
    // The minimum is just high enough to validate and does not shape the budget: 100 percent of
    // (total - 2 MiB) gives `budget` back. The multiple of 100 matters because the division drops
    // the remainder; 250 would become 200.
    const MemoryConfig config{.MinimumUsageAllowed = minMinimumUsageAllowed, .UsagePercentage = 100};
    const auto total = static_cast<uint64_t>(budget) + sysUsageReduction;
    auto q = NewDirectMessageQueueLocal(config, *logs_, clock_, [total]() -> Result<uint64_t> { return total; });
    EXPECT_TRUE(q);
    conn_ = q.value()->Connect();
    return q.value();
  }

  // Uses the connection set by the last NewQueue call, so that call has to come first.
  Status Publish(std::string_view topic, json::RawMessage m) { return conn_->Publish(topic, std::move(m)); }

  // The topic must exist: on an unknown one the fetch ends in an error, not in an empty list, and
  // value() has nothing to give.
  std::vector<int64_t> Offsets(DirectLocalMQ& q, std::string_view topic) {
    std::vector<int64_t> out;
    const auto messages = q.GetDirectMQMessages(Background(), topic, Duration::zero()).value();
    for (const auto& m : messages) out.push_back(m.Offset);
    return out;
  }

  // Declared before the connection, which shares ownership of the queue: members are destroyed in
  // reverse order, so the clock the queue refers to outlives it.
  ManualClock clock_;
  std::shared_ptr<logging::Service> logs_ = logging::NewService("info", {}).value();
  std::shared_ptr<queue::MessageQueueConnection> conn_;
};

TEST_F(LocalQueue, MemoryFullWhileTheTopicStaysBelowItsMarkTopicFullAbove) {
  auto q = NewQueue(40'000'000);
  // Takes 31,457,280 bytes; the next publication takes the remaining 8,542,720, and from then on
  // the budget is full.
  ASSERT_TRUE(Publish("a", Bytes(30 * kMiB)));
  ASSERT_TRUE(Publish("b", Bytes(40'000'000 - 30 * kMiB)));  // exactly the budget: accepted
  EXPECT_FALSE(q->CanTakeMoreData("unknown"));
  EXPECT_TRUE(q->CanTakeMoreData("a"));

  Status memoryFull = Publish("a", Bytes(2 * kMiB));  // 32 MiB is not above the mark
  ASSERT_FALSE(memoryFull);
  EXPECT_TRUE(errors::IsSentinel(memoryFull.error(), queue::MemoryFullError()));
  EXPECT_EQ(Offsets(*q, "a"), std::vector<int64_t>{0});

  Status topicFull = Publish("a", Bytes(2 * kMiB + 1));
  ASSERT_FALSE(topicFull);
  EXPECT_TRUE(errors::IsSentinel(topicFull.error(), queue::TopicFullError()));
  EXPECT_EQ(Offsets(*q, "b"), std::vector<int64_t>{0});  // other topics keep theirs

  // The flushed bytes are back in the budget, and offsets go on.
  ASSERT_TRUE(Publish("a", Bytes(30 * kMiB)));
  // The offset is 1 because neither refusal used up a number and the flush did not reset the
  // count.
  EXPECT_EQ(Offsets(*q, "a"), std::vector<int64_t>{1});
}

TEST_F(LocalQueue, LargestMessageIsAcceptedOneByteMoreIsRefusedAndCounted) {
  auto q = NewQueue(100'000'000);
  auto& tooLarge = queue::PublishedCounter().WithLabelValues("failure", "too-large", "direct");
  // The counter is shared by the whole process, so the test compares with its earlier value.
  const double before = tooLarge.Value();
  EXPECT_EQ(conn_->GetMaxMessageSize(), 50'000'000u);
  // Above the 32 MiB mark yet accepted, since the mark matters to Publish only once the budget has
  // refused a message.
  ASSERT_TRUE(Publish("t", Bytes(directMaxMessageSize)));
  Status s = Publish("t", Bytes(directMaxMessageSize + 1));
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::IsSentinel(s.error(), queue::MessageTooLargeError()));
  EXPECT_EQ(tooLarge.Value(), before + 1);
}

TEST_F(LocalQueue, FetchIsCutAtSixteenMiBAndSharesTheBytes) {
  auto q = NewQueue(100'000'000);
  const json::RawMessage first = Bytes(10'000'000);
  ASSERT_TRUE(Publish("t", first));
  ASSERT_TRUE(Publish("t", Bytes(10'000'000)));
  ASSERT_TRUE(Publish("t", Bytes(10'000'000)));
  auto got = q->GetDirectMQMessages(Background(), "t", Duration::zero()).value();
  ASSERT_EQ(got.size(), 2u);
  // Equal addresses show that the queue kept and returned the very buffer the caller holds in
  // `first`.
  EXPECT_EQ(got[0].Message.View().data(), first.View().data());
  // A single message above the cut still goes.
  ASSERT_TRUE(Publish("big", Bytes(20'000'000)));
  EXPECT_EQ(Offsets(*q, "big"), std::vector<int64_t>{0});
}

TEST_F(LocalQueue, CommitRemovesUpToTheOffsetAndRefusesOneNotPending) {
  auto q = NewQueue(100'000'000);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Publish("t", Bytes(100)));
  EXPECT_EQ(Offsets(*q, "t"), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(Offsets(*q, "t"), (std::vector<int64_t>{0, 1, 2}));  // fetching removes nothing
  ASSERT_TRUE(q->CommitDirectMQMessage(Background(), "t", 1));
  EXPECT_EQ(Offsets(*q, "t"), std::vector<int64_t>{2});
  // Only 2 is still pending: 0 and 1 lie before the front, 3 lies past the back.
  for (const int64_t offset : {0, 1, 3}) {
    Status s = q->CommitDirectMQMessage(Background(), "t", offset);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "Offset out of range");
  }
  Status unknown = q->CommitDirectMQMessage(Background(), "nope", 0);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::IsSentinel(unknown.error(), NoSuchChannelError()));
}

TEST_F(LocalQueue, CommitsReturnTheirBytesToTheBudget) {
  auto q = NewQueue(40'000'000);
  ASSERT_TRUE(Publish("t", Bytes(20'000'000)));
  ASSERT_TRUE(Publish("t", Bytes(20'000'000)));
  // The two messages fill the budget. One byte in "u" stays far below the mark, so the refusal
  // flushes nothing, and room comes only from the commit that follows.
  ASSERT_FALSE(Publish("u", Bytes(1)));
  ASSERT_TRUE(q->CommitDirectMQMessage(Background(), "t", 0));
  EXPECT_TRUE(Publish("u", Bytes(20'000'000)));
}

TEST_F(LocalQueue, RemovedTopicStartsItsOffsetsAgain) {
  auto q = NewQueue(100'000'000);
  ASSERT_TRUE(Publish("t", Bytes(10)));
  ASSERT_TRUE(Publish("t", Bytes(10)));
  const std::vector<std::string> names = {"t", "unknown"};
  EXPECT_EQ(q->CleanupTopics(names), 1u);
  ASSERT_TRUE(Publish("t", Bytes(10)));
  // Removal drops the offset counter with the topic, so the new "t" starts at 0; after a flush it
  // would have gone on with 2.
  EXPECT_EQ(Offsets(*q, "t"), std::vector<int64_t>{0});
}

// Runs a fetch on its own thread; the test moves the manual clock. A fetch
// that does not end when it should is cancelled, so a broken queue fails
// the test instead of hanging it.
class Fetch {
 public:
  // Starts the fetch at once. The thread captures `this`, so the object has to stay in place until
  // the thread is joined.
  Fetch(DirectLocalMQ& q, const Context& ctx, std::string topic, Duration timeout)
      : scope_(WithCancel(ctx)), thread_([&q, ctx = scope_.ctx(), topic, timeout, this] {
          result_ = q.GetDirectMQMessages(ctx, topic, timeout);
          done_ = true;
        }) {}
  bool Done() const { return done_; }
  // May be called once, because it joins the thread. On a fetch that is stuck, the cancellation
  // makes it return so that the join can end. The result is read after the join, when the thread
  // can no longer write it.
  Result<std::vector<syncapi::DirectMQMessage>> Get() {
    if (!testutil::Eventually([this] { return Done(); })) {
      ADD_FAILURE() << "the fetch did not end";
      scope_.cancel()();
    }
    thread_.join();
    return *result_;
  }

 private:
  ScopedContext scope_;
  std::atomic<bool> done_{false};
  std::optional<Result<std::vector<syncapi::DirectMQMessage>>> result_;
  // Declared last, so the thread starts after the members it uses are ready and is joined before
  // they are destroyed.
  std::jthread thread_;
};

TEST_F(LocalQueue, LongPollEndsAfterItsTimeOut) {
  auto q = NewQueue(100'000'000);
  ASSERT_TRUE(Publish("empty", Bytes(10)));
  // A publication and its commit leave a topic that exists but is empty; CreateTopic would not
  // make one.
  ASSERT_TRUE(q->CommitDirectMQMessage(Background(), "empty", 0));
  struct Case {
    std::string topic;
    bool noSuchChannel;
  };
  for (const Case& c : {Case{"unknown", true}, Case{"empty", false}}) {
    SCOPED_TRACE(c.topic);
    Fetch f(*q, Background(), c.topic, std::chrono::seconds(5));
    // The timer has to be pending before the clock moves. Otherwise the fetch could start its 5
    // seconds at the advanced time and still be waiting after the last step.
    ASSERT_TRUE(testutil::Eventually([&] { return clock_.PendingTimers() == 1; }));
    clock_.Advance(std::chrono::milliseconds(4999));
    EXPECT_FALSE(f.Done());
    clock_.Advance(std::chrono::milliseconds(1));
    Result<std::vector<syncapi::DirectMQMessage>> r = f.Get();
    if (c.noSuchChannel) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::IsSentinel(r.error(), NoSuchChannelError()));
    } else {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->empty());
    }
  }
}

TEST_F(LocalQueue, LongPollReturnsTheCallersErrorWhenItsContextEndsFirst) {
  auto q = NewQueue(100'000'000);
  for (const std::string topic : {"unknown", "empty"}) {
    if (topic == "empty") {
      ASSERT_TRUE(Publish("empty", Bytes(10)));
      ASSERT_TRUE(q->CommitDirectMQMessage(Background(), "empty", 0));
    }
    auto [ctx, cancel] = WithCancel(Background());
    Fetch f(*q, ctx, topic, std::chrono::seconds(5));
    ASSERT_TRUE(testutil::Eventually([&] { return clock_.PendingTimers() == 1; }));
    // The manual clock stands still here, so the cancellation alone ends the wait.
    cancel();
    Result<std::vector<syncapi::DirectMQMessage>> r = f.Get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::IsContextCanceled(r.error())) << topic;
  }
}

TEST_F(LocalQueue, PublicationWakesAWaitingFetchAlsoOnANewTopic) {
  auto q = NewQueue(100'000'000);
  for (const std::string topic : {"new", "new"}) {  // unknown first, then existing and empty
    Fetch f(*q, Background(), topic, std::chrono::seconds(5));
    ASSERT_TRUE(testutil::Eventually([&] { return clock_.PendingTimers() == 1; }));
    // On the first pass the creation of the topic wakes the fetch, on the second the publication
    // into the existing topic. The commit below empties the topic again, with offset 0 and then 1.
    ASSERT_TRUE(Publish(topic, Bytes(10)));
    Result<std::vector<syncapi::DirectMQMessage>> r = f.Get();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    ASSERT_TRUE(q->CommitDirectMQMessage(Background(), topic, r->front().Offset));
  }
}

TEST_F(LocalQueue, RemovalWakesEveryWaitingFetch) {
  auto q = NewQueue(100'000'000);
  ASSERT_TRUE(Publish("t", Bytes(10)));
  ASSERT_TRUE(q->CommitDirectMQMessage(Background(), "t", 0));
  Fetch a(*q, Background(), "t", std::chrono::seconds(5));
  Fetch b(*q, Background(), "t", std::chrono::seconds(5));
  // A fetch starts its timer after its first topic lookup, so two pending timers show that both
  // have found "t" and will hear of its removal instead of waiting for a creation.
  ASSERT_TRUE(testutil::Eventually([&] { return clock_.PendingTimers() == 2; }));
  ASSERT_TRUE(conn_->DeleteTopics(std::vector<std::string>{"t"}));
  for (Fetch* f : {&a, &b}) {
    Result<std::vector<syncapi::DirectMQMessage>> r = f->Get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::IsSentinel(r.error(), NoSuchChannelError()));
  }
}

TEST(MemoryConfig, BudgetAndValidation) {
  struct Case {
    MemoryConfig config;
    uint64_t memory;
    int64_t budget;
  };
  const MemoryConfig quarter{.MinimumUsageAllowed = 268'697'600, .UsagePercentage = 25};
  // For 16 GiB: (17,179,869,184 - 2,097,152) / 100 = 171,777,720, times 25 is 4,294,443,000. At 2
  // MiB or less the minimum is the budget. The last two cases give 25 and 10,716,446, both below
  // their configured minimum, which shows that it is no floor.
  for (const Case& c :
       {Case{quarter, 16ull << 30, 4'294'443'000}, Case{quarter, 2 * kMiB, 268'697'600}, Case{quarter, 1, 268'697'600},
        Case{quarter, 2 * kMiB + 100, 25},
        Case{{.MinimumUsageAllowed = minMinimumUsageAllowed, .UsagePercentage = 1}, 1ull << 30, 10'716'446}}) {
    EXPECT_EQ(MemoryBudget(c.config, c.memory), c.budget) << c.memory;
  }
  EXPECT_TRUE(quarter.Validate());
  // Both fields are invalid here, so the expected text also fixes the order: the minimum is
  // checked first.
  EXPECT_EQ(MemoryConfig({.MinimumUsageAllowed = 33'554'431, .UsagePercentage = 101}).Validate().error().Message(),
            "MinimumUsageAllowed has to be >= 33554432");
  EXPECT_EQ(MemoryConfig({.MinimumUsageAllowed = 33'554'432, .UsagePercentage = 101}).Validate().error().Message(),
            "UsagePercentage must be in [0..100] range");
  EXPECT_FALSE(MemoryConfig({.MinimumUsageAllowed = 33'554'432, .UsagePercentage = -1}).Validate());
}

TEST(MemoryConfig, QueueRefusesABadConfigurationOrMemoryQuery) {
  auto logs = logging::NewService("info", {}).value();
  auto bad = NewDirectMessageQueueLocal({.MinimumUsageAllowed = 1, .UsagePercentage = 25}, *logs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "newMemoryManager failed: Validate failed: MinimumUsageAllowed has to be >= 33554432");
  auto noMemory =
      NewDirectMessageQueueLocal({.MinimumUsageAllowed = minMinimumUsageAllowed, .UsagePercentage = 25}, *logs,
                                 RealClock(), [] { return Result<uint64_t>(Fail(errors::New("no"))); });
  ASSERT_FALSE(noMemory);
  EXPECT_EQ(noMemory.error().Message(), "newMemoryManager failed: GetMemoryInfo failed: no");
}

TEST(DirectConnection, LocalSideReadsOnlyThroughFetch) {
  auto logs = logging::NewService("info", {}).value();
  // Without a memory function the budget comes from the machine's real physical memory, so the
  // test relies on no exact figure.
  auto q =
      NewDirectMessageQueueLocal({.MinimumUsageAllowed = minMinimumUsageAllowed, .UsagePercentage = 1}, *logs).value();
  auto conn = q->Connect();
  auto sub = conn->Subscribe(Background(), "t", "", "", 0);
  ASSERT_FALSE(sub);
  EXPECT_TRUE(errors::IsSentinel(sub.error(), NotImplementedError()));
  EXPECT_TRUE(conn->CreateTopic(Background(), "t"));
  EXPECT_FALSE(conn->CanTakeMoreData("t"));  // creating makes nothing
  EXPECT_TRUE(q->RenewTokens(Background()));
}

}  // namespace
}  // namespace corvanesync::direct

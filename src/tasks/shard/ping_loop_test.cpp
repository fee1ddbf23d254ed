/*
 * Runs the ping loop on a manual clock against a queue in memory, so that minutes of silence pass
 * without real waiting. The fixture gives the loop its own thread, while the test's thread moves
 * the clock. A pending timer shows that the loop is waiting, so the tests look for one before they
 * advance. Results are read back from the log lines and from the publications the queue recorded.
 */
#include "tasks/shard/ping_loop.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/eventually.h"
#include "tasks/shard/messages.h"

namespace corvanesync::shard {
namespace {

// One topic in memory: records when each publication came and what it
// was; refuses while `refuse` is set.
class RecordingQueue final : public queue::MessageQueue,
                             public queue::MessageQueueConnection,
                             public std::enable_shared_from_this<RecordingQueue> {
 public:
  explicit RecordingQueue(Clock& clock) : clock_(clock) {}

  // Needs the object to be owned by a shared_ptr already, which is why the fixture creates it with
  // make_shared.
  std::shared_ptr<queue::MessageQueueConnection> Connect() override { return shared_from_this(); }
  Status RenewTokens(const Context&) override { return Ok(); }
  bool CanTakeMoreData(std::string_view) override { return true; }
  void Close() override {}
  Status CreateTopic(const Context&, std::string_view) override { return Ok(); }
  Status DeleteTopics(std::span<const std::string>) override { return Ok(); }
  uint64_t GetMaxMessageSize() const override { return 1 << 20; }
  Status Publish(std::string_view, json::RawMessage message) override {
    // The loop's thread publishes while the test's thread reads the list or flips `refuse`, so
    // both are touched under this lock.
    std::lock_guard lock(mu_);
    if (refuse) return Fail(errors::New("refused"));
    // The time comes from the shared manual clock, so recorded times are exact and tests can
    // compare them for equality.
    published_.push_back({clock_.Now(), queue::CreateHeaderMessage(message).value()});
    return Ok();
  }
  Result<std::unique_ptr<queue::MessageQueueSubscription>> Subscribe(const Context&, std::string_view, std::string_view,
                                                                     std::string_view, uint64_t) override {
    return Fail(errors::New("not implemented"));
  }

  struct Publication {
    WallTime at;
    queue::HeaderMessage header;
  };
  // Returns a copy, so callers can walk it without the lock while the loop goes on publishing.
  std::vector<Publication> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }
  void SetRefuse(bool r) {
    std::lock_guard lock(mu_);
    refuse = r;
  }

 private:
  Clock& clock_;
  std::mutex mu_;
  bool refuse = false;
  std::vector<Publication> published_;
};

class PingLoopTest : public ::testing::Test {
 protected:
  PingLoopTest() {
    log_ = logging::NewLogger({{.writer = lines_}}, clock_);
    start_ = clock_.Now();
  }
  ~PingLoopTest() override {
    // Must come before the assignment below: that joins the running thread, and the loop leaves
    // its wait for the context, not for the jthread's stop request.
    cancel_();
    loop_ = {};
  }

  void Start() {
    // The loop blocks until its context ends, so it cannot run on the test's thread. The sender
    // "task" and state 4 given here are what the first test expects in the header.
    loop_ = std::jthread([this] {
      runPingLoop(
          ctx_, publisher_.get(), log_,
          [] { return queue::NewDataMessage("task", "receiver", "", 4, NewDataPingMessage()); }, clock_);
    });
  }

  size_t Logged(std::string_view text) {
    const auto lines = lines_->Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // Moves time on by `by` and waits until the loop waits again, having
  // logged `sent` pings and `failed` failures by then.
  void AdvanceAndSettle(Duration by, size_t sent, size_t failed) {
    // `sent` and `failed` are totals since the test began, not since the last step. Waiting for
    // the timer as well keeps the next advance from coming before the loop has begun its new wait.
    clock_.Advance(by);
    ASSERT_TRUE(testutil::Eventually([&] {
      return Logged("Sent ping") == sent && Logged("Failed to send ping") == failed && clock_.PendingTimers() == 1;
    }));
  }

  std::vector<Duration> PingTimes() {
    std::vector<Duration> out;
    for (const auto& p : queue_->Published()) {
      // Leaves out data messages, so a test may publish its own without disturbing the expected
      // times.
      if (p.header.Type == DataTypePing) out.push_back(p.at - start_);
    }
    return out;
  }

  // Declared first because the queue and the publisher below are built with it; members are
  // initialised in the order they are declared.
  ManualClock clock_;
  WallTime start_;
  std::shared_ptr<logging::MemoryWriter> lines_ = std::make_shared<logging::MemoryWriter>();
  logging::Logger log_;
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>(clock_);
  std::unique_ptr<queue::Publisher> publisher_ = queue::NewPublisher(queue_, "data", nullptr, clock_).value();
  ScopedContext scope_{WithCancel(Background())};
  const Context& ctx_ = scope_.ctx();
  const CancelFunc& cancel_ = scope_.cancel();
  std::jthread loop_;
};

using std::chrono::seconds;

TEST_F(PingLoopTest, AnIdleMachinePingsEveryMinute) {
  Start();
  ASSERT_TRUE(testutil::Eventually([&] { return clock_.PendingTimers() == 1; }));
  AdvanceAndSettle(seconds(60), 1, 0);
  AdvanceAndSettle(seconds(60), 2, 0);
  // The second ping comes 60 s after the first, since a ping breaks the silence like any other
  // publication.
  EXPECT_EQ(PingTimes(), (std::vector<Duration>{seconds(60), seconds(120)}));
  const auto header = queue_->Published()[0].header;
  EXPECT_EQ(header.SenderID, "task");
  EXPECT_EQ(header.SenderState, 4);
}

TEST_F(PingLoopTest, WakesWhenSixtySecondsOfSilenceWillHavePassed) {
  Start();
  ASSERT_TRUE(testutil::Eventually([&] { return clock_.PendingTimers() == 1; }));
  clock_.Advance(seconds(40));
  auto data = queue::NewDataMessage("task", "receiver", "a", 2, std::make_shared<ChunkKeysResponseMessage>());
  ASSERT_TRUE(publisher_->PublishMessage(*data));
  // At 60 s the last publication is 20 s old: the next look comes 40 s later.
  AdvanceAndSettle(seconds(20), 0, 0);
  // Stops at 99 s, one second before the silence that began at 40 s reaches 60 s, to show that the
  // loop does not ping early.
  AdvanceAndSettle(seconds(39), 0, 0);
  AdvanceAndSettle(seconds(1), 1, 0);
  EXPECT_EQ(PingTimes(), (std::vector<Duration>{seconds(100)}));
}

TEST_F(PingLoopTest, AFailedPingIsTriedAgainAfterFiveSeconds) {
  queue_->SetRefuse(true);
  Start();
  ASSERT_TRUE(testutil::Eventually([&] { return clock_.PendingTimers() == 1; }));
  AdvanceAndSettle(seconds(60), 0, 1);
  queue_->SetRefuse(false);
  // The refused ping at 60 s sets a 5 s wait: at 64 s nothing new may have happened, at 65 s the
  // ping goes out.
  AdvanceAndSettle(seconds(4), 0, 1);
  AdvanceAndSettle(seconds(1), 1, 1);
  EXPECT_EQ(PingTimes(), (std::vector<Duration>{seconds(65)}));
}

TEST_F(PingLoopTest, WithoutPublisherOrBuilderReturnsAtOnce) {
  // Called on the test's own thread: if the loop did not return, the test would hang here.
  runPingLoop(
      ctx_, nullptr, log_, [] { return std::unique_ptr<queue::Messenger>(); }, clock_);
  // The nullptr becomes an empty std::function, which the loop's first check turns away.
  runPingLoop(ctx_, publisher_.get(), log_, nullptr, clock_);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(PingLoopTest, EndsWithItsContext) {
  Start();
  ASSERT_TRUE(testutil::Eventually([&] { return clock_.PendingTimers() == 1; }));
  cancel_();
  // Returns only if cancelling woke the loop, as the clock is not moved in this test.
  loop_.join();
  EXPECT_TRUE(PingTimes().empty());
}

}  // namespace
}  // namespace corvanesync::shard

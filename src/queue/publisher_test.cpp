/*
 * Checks the publisher's counters, splitting, shrinking, trace and retries, mostly against a fake
 * queue that is its own connection. A test sets the fake's `answer` to accept or refuse,
 * publishes, and then reads back the accepted envelopes, the attempt times or the connect and
 * close counts. The retry tests run on a manual clock, so five minutes of waiting pass without
 * real delay. One test sends a large message through the real direct queue and puts the pieces
 * together again.
 */
#include "queue/publisher.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/os/test_util.h"
#include "base/runtime/eventually.h"
#include "queue/direct/local.h"

namespace corvanesync::queue {
namespace {

using queue::DataMessage;
using queue::HeaderMessage;

// Serialized as {"text":"..."}, which adds 11 bytes to a text that needs no escaping; the piece
// sizes expected below count on that.
struct PublishedText : queue::Payload<PublishedText> {
  explicit PublishedText(std::string text = "") : Text(std::move(text)) {}
  int GetType() const override { return 5003; }
  std::string Text;
};
CS_RECORD(PublishedText, CS_FIELD(Text, "text"))

// A queue whose one connection records what it is asked and answers as
// `answer` says (success by default).
class FakeQueue final : public queue::MessageQueue,
                        public queue::MessageQueueConnection,
                        public std::enable_shared_from_this<FakeQueue> {
 public:
  explicit FakeQueue(uint64_t maxSize, Clock& clock = RealClock()) : maxSize_(maxSize), clock_(clock) {}

  // Runs with mu_ held, so an answer must not call Accepted or AttemptTimes, which would lock the
  // same mutex again.
  std::function<Status(const std::string& bytes)> answer = [](const std::string&) { return Ok(); };

  std::shared_ptr<queue::MessageQueueConnection> Connect() override {
    ++connects;
    // Works only while a shared_ptr owns the queue, which is why the tests create it with
    // make_shared.
    return shared_from_this();
  }
  Status RenewTokens(const Context&) override { return Ok(); }
  bool CanTakeMoreData(std::string_view) override { return true; }
  void Close() override { ++closes; }
  Status CreateTopic(const Context&, std::string_view) override { return Ok(); }
  Status DeleteTopics(std::span<const std::string>) override { return Ok(); }
  uint64_t GetMaxMessageSize() const override { return maxSize_; }
  Status Publish(std::string_view, json::RawMessage message) override {
    std::string bytes(message.View());
    std::lock_guard lock(mu_);
    // Noted before the answer is asked, so refused attempts count too; accepted_ grows only on
    // success.
    attemptTimes_.push_back(clock_.Monotonic());
    Status s = answer(bytes);
    if (s) accepted_.push_back(std::move(bytes));
    return s;
  }
  Result<std::unique_ptr<queue::MessageQueueSubscription>> Subscribe(const Context&, std::string_view, std::string_view,
                                                                     std::string_view, uint64_t) override {
    return Fail(errors::New("not implemented"));
  }

  // Parses the envelopes anew at each call, in the order they were accepted.
  std::vector<HeaderMessage> Accepted() {
    std::lock_guard lock(mu_);
    std::vector<HeaderMessage> out;
    for (const std::string& b : accepted_) out.push_back(queue::CreateHeaderMessage(json::RawMessage(b)).value());
    return out;
  }
  std::vector<MonoTime> AttemptTimes() {
    // The lock matters in the five-minute test, where another thread publishes.
    std::lock_guard lock(mu_);
    return attemptTimes_;
  }

  std::atomic<int> connects{0}, closes{0};

 private:
  const uint64_t maxSize_;
  Clock& clock_;
  std::mutex mu_;
  std::vector<std::string> accepted_;
  std::vector<MonoTime> attemptTimes_;
};

std::unique_ptr<DataMessage> TextMessage(std::string text) {
  return queue::NewDataMessage("task", "recv", "act", 1, std::make_shared<PublishedText>(std::move(text)));
}

// The first call breaks both rules, so its message also shows that the topic is checked before the
// queue.
TEST(Publisher, RefusesAnEmptyTopicThenAMissingQueue) {
  EXPECT_EQ(NewPublisher(nullptr, "", nullptr).error().Message(), "topic cannot be empty");
  EXPECT_EQ(NewPublisher(nullptr, "t", nullptr).error().Message(), "mq cannot be nil");
}

TEST(Publisher, PiecesOfOneMessageCarryConsecutiveCounters) {
  auto q = std::make_shared<FakeQueue>(1000);
  auto p = NewPublisher(q, "topic", nullptr).value();
  EXPECT_FALSE(p->CanTakeMoreData());
  EXPECT_EQ(p->TimeOfLastPublish(), WallTime{});
  ASSERT_TRUE(p->PublishMessage(*TextMessage("small")));
  // The limit of 1000 gives 1000 / 5 * 4 = 800, and the serialized 3011 bytes fall into pieces of
  // 800, 800, 800 and 611.
  ASSERT_TRUE(p->PublishMessage(*TextMessage(std::string(3000, 'x'))));  // pieces of 800 bytes
  ASSERT_TRUE(p->PublishMessage(*TextMessage("small")));
  const std::vector<HeaderMessage> got = q->Accepted();
  ASSERT_EQ(got.size(), 1u + 4u + 1u);
  // The counter runs on across messages, from 1 to 6, while Index starts at 0 again for each
  // message.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Counter, static_cast<int64_t>(i + 1));
  EXPECT_EQ(got[1].Index, 0);
  EXPECT_EQ(got[4].Index, 3);
  EXPECT_TRUE(p->CanTakeMoreData());
  EXPECT_NE(p->TimeOfLastPublish(), WallTime{});
  EXPECT_EQ(q->connects, 1);
}

TEST(Publisher, MessagePublishedAgainAfterAFailureKeepsItsCounter) {
  auto q = std::make_shared<FakeQueue>(1000);
  auto p = NewPublisher(q, "topic", nullptr).value();
  ASSERT_TRUE(p->PublishMessage(*TextMessage("first")));
  q->answer = [](const std::string&) { return Fail(errors::New("peer went away")); };
  auto second = TextMessage("second");
  Status failed = p->PublishMessage(*second);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to publish message, closed MQ connection: peer went away");
  EXPECT_EQ(q->closes, 1);
  q->answer = [](const std::string&) { return Ok(); };
  // The same message object goes out again. The failed attempt did not advance the counter, so it
  // still gets 2, and "third" gets 3.
  ASSERT_TRUE(p->PublishMessage(*second));
  ASSERT_TRUE(p->PublishMessage(*TextMessage("third")));
  const std::vector<HeaderMessage> got = q->Accepted();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].Counter, 2);
  EXPECT_EQ(got[2].Counter, 3);
  EXPECT_EQ(q->connects, 2);  // the failure dropped the connection
}

TEST(Publisher, RefusedPiecesShrinkByAFifthAndKeepTheirCounter) {
  // A tenth of the direct queue's size: pieces of 4,000,000 bytes of text.
  auto q = std::make_shared<FakeQueue>(5'000'000);
  std::vector<std::size_t> tried;
  q->answer = [&](const std::string& bytes) {
    const HeaderMessage h = queue::CreateHeaderMessage(json::RawMessage(bytes)).value();
    tried.push_back(h.DataChunk.size());
    // The refusal depends on the size of the piece alone, so the publisher must come down from
    // 4,000,000 by way of 3,200,000 to 2,560,000 before anything is accepted.
    return h.DataChunk.size() > 3'000'000 ? Fail(errors::WithStack(queue::MessageTooLargeError())) : Ok();
  };
  auto p = NewPublisher(q, "topic", nullptr).value();
  ASSERT_TRUE(p->PublishMessage(*TextMessage(std::string(5'000'000, 'a'))));
  ASSERT_GE(tried.size(), 4u);
  EXPECT_EQ(tried[0], 4'000'000u);
  EXPECT_EQ(tried[1], 3'200'000u);
  EXPECT_EQ(tried[2], 2'560'000u);  // accepted; the smaller size stays for the rest
  // The serialized data is 5,000,011 bytes long; the remaining 2,440,011 fit into one piece, so
  // the fourth attempt is the last.
  EXPECT_EQ(tried[3], 5'000'011u - 2'560'000u);
  const std::vector<HeaderMessage> got = q->Accepted();
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Counter, static_cast<int64_t>(i + 1));
  // A refusal for size is answered by shrinking and must not drop the connection.
  EXPECT_EQ(q->closes, 0);
}

TEST(Publisher, FileLogGetsOneLinePerPublishedEnvelope) {
  os::testing::TempDir dir;
  auto log = NewFilePublisherLog(dir.File("trace")).value();
  auto q = std::make_shared<FakeQueue>(1000);
  auto p = NewPublisher(q, "topic", log).value();
  ASSERT_TRUE(p->PublishMessage(*TextMessage(std::string(3000, 'x'))));
  ASSERT_TRUE(p->PublishMessage(*TextMessage("small")));
  ASSERT_TRUE(log->Close());
  const std::string text = os::ReadFile(dir.File("trace")).value();
  std::vector<std::string> lines;
  // Only lines ended by a line feed are collected, so a last line cut short would be missing from
  // the count.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  // Four pieces of the long message and one for the small one.
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.starts_with("topic: {")) << line;
    // "topic: " is 7 characters long; the rest of the line must parse as a complete envelope.
    EXPECT_TRUE(queue::CreateHeaderMessage(json::RawMessage(line.substr(7))));
  }
  // The directory "missing" does not exist, so opening the file fails and the factory passes the
  // error on.
  EXPECT_FALSE(NewFilePublisherLog(dir.File("missing/trace")));
}

TEST(Publisher, FiftyMegabytesGoThroughTheDirectQueueInPiecesOfFortyMillion) {
  auto logs = logging::NewService("info", {}).value();
  auto q = direct::NewDirectMessageQueueLocal(
               {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *logs, RealClock(),
               [] { return Result<uint64_t>(1ull << 30); })
               .value();
  auto p = NewPublisher(q, "data", nullptr).value();
  const std::string text(50'000'000, 'd');
  ASSERT_TRUE(p->PublishMessage(*TextMessage(text)));
  // Each fetch brings one piece: the first is above the 16 MiB cut.
  queue::DataMessage collector;
  auto out = std::make_shared<PublishedText>();
  bool complete = false;
  for (int pieces = 0; !complete; ++pieces) {
    // Ends the test if the message is not complete after two pieces, where the loop would
    // otherwise go on.
    ASSERT_LT(pieces, 2);
    const auto got = q->GetDirectMQMessages(Background(), "data", Duration::zero()).value();
    ASSERT_EQ(got.size(), 1u);
    const HeaderMessage h = queue::CreateHeaderMessage(got[0].Message).value();
    EXPECT_LE(h.DataChunk.size(), 40'000'000u);
    // The collector keeps what it has gathered between calls and fills `out` when the last piece
    // arrives.
    complete = collector.ChunkCollector(out, h).value().complete;
    ASSERT_TRUE(q->CommitDirectMQMessage(Background(), "data", got[0].Offset));
  }
  EXPECT_EQ(out->Text, text);
}

// The clock is never moved on, so a retry would leave the call waiting; returning after one
// attempt shows that there was none.
TEST(Publisher, TopicFullIsNotRetried) {
  ManualClock clock;
  auto q = std::make_shared<FakeQueue>(1000, clock);
  q->answer = [](const std::string&) { return Fail(errors::WithStack(queue::TopicFullError())); };
  auto p = NewPublisher(q, "topic", nullptr, clock).value();
  Status s = p->PublishWithRetryMessage(Background(), *TextMessage("x"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::IsSentinel(s.error(), queue::TopicFullError()));
  EXPECT_EQ(q->AttemptTimes().size(), 1u);
}

TEST(Publisher, MemoryFullIsRetriedOnAGrowingScheduleForFiveMinutes) {
  ManualClock clock;
  auto q = std::make_shared<FakeQueue>(1000, clock);
  q->answer = [](const std::string&) { return Fail(errors::WithStack(queue::MemoryFullError())); };
  auto p = NewPublisher(q, "topic", nullptr, clock).value();
  const MonoTime start = clock.Monotonic();
  std::atomic<bool> done{false};
  Status result;
  std::jthread publisher([&] {
    result = p->PublishWithRetryMessage(Background(), *TextMessage("x"));
    done = true;
  });
  // The publisher waits with two timers: the five-minute deadline and the
  // current delay. Move time on in small exact steps, letting the publisher
  // take each wake-up before the next step.
  const Duration step = std::chrono::nanoseconds(1'000'000'000 / 64);
  // `done` is part of the condition because no timers are left to wait for once the publisher has
  // returned.
  auto waiting = [&] { return done || clock.PendingTimers() == 2; };
  ASSERT_TRUE(testutil::Eventually(waiting));
  while (!done) {
    clock.Advance(step);
    ASSERT_TRUE(testutil::Eventually(waiting));
  }
  // `result` is written by the other thread, so it is read only after the join.
  publisher.join();

  std::vector<double> expected = {0, 0.5, 1.25, 2.375, 4.0625, 6.59375};
  // The delays are 0.5, 0.75, 1.125, 1.6875, 2.53125 and 3.796875 s, which add up to 10.390625;
  // the next would be about 5.7 s and is held at 5. The last attempt comes at 295.390625, as
  // 300.390625 lies beyond the deadline.
  for (double t = 10.390625; t <= 300; t += 5) expected.push_back(t);
  std::vector<double> got;
  for (MonoTime t : q->AttemptTimes()) got.push_back(std::chrono::duration<double>(t - start).count());
  EXPECT_EQ(got, expected);
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::IsSentinel(result.error(), queue::MemoryFullError()));
  EXPECT_EQ(result.error().Message(),
            "publish message timeout 5m0s: context deadline exceeded: failed to publish message, closed MQ "
            "connection: memory is full");
}

// The context has ended before the call, yet one attempt is made: the context is looked at only in
// the wait after a failure. The clock stands still, so nothing but the context can end that wait.
TEST(Publisher, ContextEndingStopsTheRetries) {
  ManualClock clock;
  auto q = std::make_shared<FakeQueue>(1000, clock);
  q->answer = [](const std::string&) { return Fail(errors::WithStack(queue::MemoryFullError())); };
  auto p = NewPublisher(q, "topic", nullptr, clock).value();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Status s = p->PublishWithRetryMessage(ctx, *TextMessage("x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(q->AttemptTimes().size(), 1u);
}

}  // namespace
}  // namespace corvanesync::queue

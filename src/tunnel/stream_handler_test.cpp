#include "tunnel/stream_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "base/runtime/eventually.h"

namespace corvanesync::tunnel {
namespace {

// A stream that is only its opening headers, and counts its resets.
class HeadersOnlyStream final : public Stream {
 public:
  explicit HeadersOnlyStream(http::Header h, uint32_t id = 2) : headers_(std::move(h)), id_(id) {}
  Status Close() override { return Ok(); }
  const http::Header& Headers() const override { return headers_; }
  uint32_t Identifier() const override { return id_; }
  Result<size_t> Read(std::span<char>) override { return Fail(errors::EndOfStream()); }
  Status Reset() override {
    ++resets;
    return Ok();
  }
  Status Write(std::span<const char>) override { return Ok(); }

  std::atomic<int> resets{0};

 private:
  http::Header headers_;
  uint32_t id_;
};

// A tunnel that carries nothing and stays open until Close; its peer may
// say it is going away.
class IdleConnection final : public Connection {
 public:
  Status Close() override {
    closed_.Signal();
    return Ok();
  }
  void GoAway() { goneAway_.Signal(); }
  const Event& CloseChan() const override { return closed_; }
  const Event& GoAwayChan() const override { return goneAway_; }
  Result<std::shared_ptr<Stream>> CreateStream(const http::Header&) override {
    return Fail(errors::New("the agent opens no streams"));
  }
  void RemoveStreams(std::span<const std::shared_ptr<Stream>>) override {}
  void SetIdleTimeout(Duration) override {}

 private:
  Event closed_;
  Event goneAway_;
};

// Takes note of every stream it is asked to bridge, and of whether
// `replySent` had fired by then.
class NotingForwarder final : public DataForwarder {
 public:
  explicit NotingForwarder(Event replySent = Event()) : replySent_(std::move(replySent)) {}
  Status CopyToStream(const Context&, std::shared_ptr<Stream> stream) override {
    std::lock_guard lock(mu_);
    bridged_.push_back(std::move(stream));
    repliedFirst_.push_back(replySent_.Signaled());
    return Ok();
  }
  std::vector<std::shared_ptr<Stream>> Bridged() const {
    std::lock_guard lock(mu_);
    return bridged_;
  }
  std::vector<bool> RepliedFirst() const {
    std::lock_guard lock(mu_);
    return repliedFirst_;
  }

 private:
  const Event replySent_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> bridged_;
  std::vector<bool> repliedFirst_;
};

// Keeps every log line, and holds the monitor task's line saying that a
// request has all its streams (written just before the request's entry is
// dropped) until the duplicate's error is logged. A second data stream of
// the request then meets the entry however the threads run; without that
// error the hold ends after 10 s.
class HoldingWriter final : public logging::Writer {
 public:
  void Write(std::string_view line) override {
    std::unique_lock lock(mu_);
    lines_.emplace_back(line);
    if (line.find("data stream already assigned") != std::string_view::npos) {
      duplicateLogged_ = true;
      cv_.notify_all();
    }
    if (line.find("successfully received all required streams") != std::string_view::npos) {
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return duplicateLogged_; });
    }
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool duplicateLogged_ = false;    // guarded by mu_
};

TEST(NewStreamHandler, QueuesDataStreamsAndRefusesTheRest) {
  struct Case {
    http::Header headers;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {{{"streamType", "data"}, {"requestID", "7"}}, ""},
      {{{"STREAMTYPE", "data"}, {"requestid", "8"}}, ""},
      {{{"requestID", "7"}}, "\"streamType\" header is required"},
      {{{"streamType", ""}, {"requestID", "7"}}, "\"streamType\" header is required"},
      {{{"streamType", "data"}}, "\"requestID\" header is required"},
      {{{"streamType", "error"}, {"requestID", "7"}}, "invalid stream type \"error\""},
      {{{"streamType", "Data"}, {"requestID", "7"}}, "invalid stream type \"Data\""},
  };
  for (const Case& c : cases) {
    StreamQueue queue(1);
    NewStreamHandler handler = GetNewStreamHandler(queue, Background());
    const Status verdict = handler(std::make_shared<HeadersOnlyStream>(c.headers), Event());
    if (c.refusal.empty()) {
      EXPECT_TRUE(verdict) << verdict.error().Message();
      EXPECT_EQ(queue.Size(), 1u);
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().Message(), c.refusal);
      EXPECT_EQ(queue.Size(), 0u);
    }
  }
}

TEST(HTTPStreamHandler, ASecondDataStreamOfARequestIsResetAndTheFirstBridged) {
  auto writer = std::make_shared<HoldingWriter>();
  const logging::Logger log = logging::NewLogger({{.writer = writer}});
  auto conn = std::make_shared<IdleConnection>();
  // Both streams of request 7 are in before the handler takes the first.
  StreamQueue queue(2);
  auto first = std::make_shared<HeadersOnlyStream>(http::Header{{"streamType", "data"}, {"requestID", "7"}}, 2);
  auto second = std::make_shared<HeadersOnlyStream>(http::Header{{"streamType", "data"}, {"requestID", "7"}}, 4);
  Event replied;
  replied.Signal();
  ASSERT_TRUE(queue.TrySend({first, replied}));
  ASSERT_TRUE(queue.TrySend({second, replied}));
  NotingForwarder forwarder;
  ManualClock clock;
  ErrorGroup tasks(Background());
  auto handler =
      std::make_shared<HTTPStreamHandler>(log, conn, queue, std::chrono::seconds(30), forwarder, tasks, clock);
  std::jthread run([&] { handler->Run(Background()); });

  EXPECT_TRUE(testutil::Eventually([&] { return second->resets == 1 && forwarder.Bridged().size() == 1; }));
  (void)conn->Close();
  run.join();
  ASSERT_TRUE(tasks.Wait());
  EXPECT_EQ(second->resets, 1);
  EXPECT_EQ(first->resets, 0);
  ASSERT_EQ(forwarder.Bridged().size(), 1u);
  EXPECT_EQ(forwarder.Bridged()[0], first);
  int errors = 0;
  for (const std::string& line : writer->Lines()) {
    if (line.find("streaming error") != std::string::npos &&
        line.find("error processing stream for request 7: data stream already assigned") != std::string::npos) {
      ++errors;
    }
  }
  EXPECT_EQ(errors, 1);
}

TEST(HTTPStreamHandler, AStreamIsBridgedOnlyOnceItsReplyHasGoneOut) {
  auto conn = std::make_shared<IdleConnection>();
  StreamQueue queue(1);
  Event replySent;
  ASSERT_TRUE(queue.TrySend(
      {std::make_shared<HeadersOnlyStream>(http::Header{{"streamType", "data"}, {"requestID", "7"}}), replySent}));
  NotingForwarder forwarder(replySent);
  ManualClock clock;
  ErrorGroup tasks(Background());
  auto handler = std::make_shared<HTTPStreamHandler>(logging::Logger(), conn, queue, std::chrono::seconds(30),
                                                     forwarder, tasks, clock);
  std::jthread run([&] { handler->Run(Background()); });

  // A bridge that did not wait would be asked for by now.
  (void)testutil::Eventually([&] { return !forwarder.RepliedFirst().empty(); }, std::chrono::seconds(1));
  replySent.Signal();
  EXPECT_TRUE(testutil::Eventually([&] { return !forwarder.RepliedFirst().empty(); }));
  (void)conn->Close();
  run.join();
  ASSERT_TRUE(tasks.Wait());
  EXPECT_EQ(forwarder.RepliedFirst(), std::vector<bool>{true});
}

// The peer's GOAWAY follows the streams it opened before: one of them may
// still wait in the queue when the handler sees the GOAWAY, and it is
// bridged like the others, not left for a tunnel that may never come.
TEST(HTTPStreamHandler, AStreamQueuedBeforeTheGoAwayIsStillBridged) {
  auto conn = std::make_shared<IdleConnection>();
  StreamQueue queue(1);
  Event replied;
  replied.Signal();
  auto stream = std::make_shared<HeadersOnlyStream>(http::Header{{"streamType", "data"}, {"requestID", "7"}});
  ASSERT_TRUE(queue.TrySend({stream, replied}));
  conn->GoAway();
  NotingForwarder forwarder;
  ManualClock clock;
  ErrorGroup tasks(Background());
  auto handler = std::make_shared<HTTPStreamHandler>(logging::Logger(), conn, queue, std::chrono::seconds(30),
                                                     forwarder, tasks, clock);

  handler->Run(Background());  // returns: the tunnel is going away
  ASSERT_TRUE(tasks.Wait());
  EXPECT_EQ(queue.Size(), 0u);
  ASSERT_EQ(forwarder.Bridged().size(), 1u);
  EXPECT_EQ(forwarder.Bridged()[0], stream);
  EXPECT_EQ(stream->resets, 0);
}

}  // namespace
}  // namespace corvanesync::tunnel

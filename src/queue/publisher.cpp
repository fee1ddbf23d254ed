/*
 * Sends messages into one topic piece by piece. PublishWithRetryMessage repeats PublishMessage on
 * a growing delay; PublishMessage takes connMutex_ and hands over to publishMessage, which
 * connects on demand and alternates between ChunkCreator, which builds a piece, and ChunkSent,
 * which tells whether another follows. The connection and the counter sit under connMutex_, held
 * for a whole message; the time of the last publication has its own infoMutex_, so reading it does
 * not wait for a long publication.
 */
#include "queue/publisher.h"

#include <algorithm>

#include "base/retry/retry.h"
#include "base/trigger/trigger.h"

namespace corvanesync::queue {

namespace {

constexpr Duration kMinRetryDelay = std::chrono::milliseconds(500);
constexpr Duration kMaxRetryDelay = std::chrono::seconds(5);

// A whole number of seconds in the usual duration form: "5m0s", "1h2m3s".
std::string FormatSeconds(Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Minutes are taken modulo 60 once hours are shown: 5400 seconds give 5400 / 60 % 60 = 30, so
  // "1h30m0s".
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

}  // namespace

// A null `log` becomes the null log here, so publishMessage can record without a check.
Publisher::Publisher(std::shared_ptr<queue::MessageQueue> mq, std::string topic, std::shared_ptr<PublisherLog> log,
                     Clock& clock)
    : messageTracker_(log ? std::move(log) : NewNullPublisherLog()),
      mq_(std::move(mq)),
      topic_(std::move(topic)),
      clock_(clock) {}

Result<std::unique_ptr<Publisher>> NewPublisher(std::shared_ptr<queue::MessageQueue> mq, std::string topic,
                                                std::shared_ptr<PublisherLog> log, Clock& clock) {
  if (topic.empty()) return Fail(errors::New("topic cannot be empty"));
  if (!mq) return Fail(errors::New("mq cannot be nil"));
  return std::make_unique<Publisher>(std::move(mq), std::move(topic), std::move(log), clock);
}

bool Publisher::CanTakeMoreData() {
  std::lock_guard lock(connMutex_);
  return conn_ && conn_->CanTakeMoreData(topic_);
}

void Publisher::Close() {
  std::lock_guard lock(connMutex_);
  // The move leaves conn_ null, so a second Close does nothing and publishMessage sees that it
  // must connect.
  if (auto conn = std::move(conn_)) conn->Close();
}

WallTime Publisher::TimeOfLastPublish() const {
  std::shared_lock lock(infoMutex_);
  return lastMessage_;
}

Status Publisher::PublishMessage(queue::Messenger& message) {
  std::lock_guard lock(connMutex_);
  return publishMessage(message);
}

Status Publisher::publishMessage(queue::Messenger& message) {
  if (!conn_) conn_ = mq_->Connect();
  // A fifth of the room stays for the header and the escaping of the piece.
  uint64_t pieceSize = conn_->GetMaxMessageSize() / 5 * 4;
  for (;;) {
    message.SetCounter(messageCounter_);
    Result<std::string> bytes = message.ChunkCreator(pieceSize);
    if (!bytes) return Fail(retry::Permanent(errors::Wrap(bytes.error(), "failed to serialize message")));
    json::RawMessage envelope(std::move(*bytes));
    // The envelope is not moved into the call, since RecordMessage still reads its text
    // afterwards.
    if (Status s = conn_->Publish(topic_, envelope); !s) {
      // Shrinking stops at nothing: an envelope too large with an empty
      // piece cannot be sent at all, and retrying it would never end.
      if (errors::IsSentinel(s.error(), queue::MessageTooLargeError()) && pieceSize > 0) {
        // The division comes first and rounds down, so a size under 5 becomes 0 and the shrinking
        // ends.
        pieceSize = pieceSize / 5 * 4;
        continue;
      }
      if (auto conn = std::move(conn_)) conn->Close();
      return Fail(errors::Wrap(s.error(), "failed to publish message, closed MQ connection"));
    }
    ++messageCounter_;
    {
      std::unique_lock info(infoMutex_);
      lastMessage_ = clock_.Now();
    }
    messageTracker_->RecordMessage(topic_, envelope.View());
    // pieceSize carries over to the next piece, so a size the queue refused is not tried again
    // within this message.
    if (!message.ChunkSent()) return Ok();
  }
}

Status Publisher::PublishWithRetryMessage(const Context& ctx, queue::Messenger& message) {
  const ScopedContext deadline(WithTimeoutOn(ctx, queue::PublishTimeout, clock_));
  Duration delay = kMinRetryDelay;
  for (;;) {
    Status s = PublishMessage(message);
    if (s || !errors::IsSentinel(s.error(), queue::MemoryFullError())) return s;
    // connMutex_ is free during this wait, so other threads may publish between two attempts.
    if (trigger::WaitWithContext(deadline.ctx(), delay, clock_) == trigger::Action::ContextDone) {
      return Fail(errors::Wrapf(s.error(), "publish message timeout {}: {}", FormatSeconds(queue::PublishTimeout),
                                deadline.ctx().Err().Message()));
    }
    delay = std::clamp(delay * 3 / 2, kMinRetryDelay, kMaxRetryDelay);
  }
}

}  // namespace corvanesync::queue

/*
 * Wraps a SPDY session as a Connection. One thread serves the session and offers each stream the
 * peer opens to the handler, while CreateStream opens streams from this side and waits for the
 * peer's reply. Both paths record accepted streams in one map, guarded by a mutex, so that Close
 * can reset them before closing the session. An optional ping loop closes the session when answers
 * stop coming.
 */
#include "tunnel/connection.h"

#include <map>
#include <mutex>
#include <thread>

#include "base/loops/background_loop.h"
#include "base/runtime/thread.h"
#include "tunnel/spdy_session.h"

namespace corvanesync::tunnel {

namespace {

class connection final : public Connection {
 public:
  connection(std::shared_ptr<Session> session, NewStreamHandler handler, Clock& clock)
      : session_(std::move(session)), newStreamHandler_(std::move(handler)), clock_(clock) {}

  // The order matters: the serving lambda takes no stop token, so joining its thread relies on
  // Serve returning once Close has shut the session. Both workers capture this and must end before
  // the members go.
  ~connection() override {
    (void)Close();
    pings_.reset();
    serve_ = {};
  }

  Status Start(Duration pingPeriod) {
    serve_ = CS_TRY(StartThread(
        [this] { session_->Serve([this](std::shared_ptr<SpdyStream> stream) { newSpdyStream(std::move(stream)); }); }));
    // A zero or negative period leaves pings_ null, and no pings are sent.
    if (pingPeriod > Duration::zero()) {
      pings_ = CS_TRY(loops::BackgroundLoop::Start(session_->Lifetime(), clock_, pingPeriod,
                                                   [this, pingPeriod](const Context& c, Duration) {
                                                     sendPing(c, pingPeriod);
                                                     return std::pair<bool, Duration>{true, pingPeriod};
                                                   }));
    }
    return Ok();
  }

  Status Close() override {
    {
      // A reset is queued without waiting on the peer, so the lock is held
      // only briefly.
      std::lock_guard lock(streamLock_);
      for (auto& [id, stream] : streams_) (void)stream->Reset();
      streams_.clear();
    }
    return session_->Close();
  }

  const Event& CloseChan() const override { return session_->Closed(); }
  const Event& GoAwayChan() const override { return session_->GoneAway(); }

  Result<std::shared_ptr<Stream>> CreateStream(const http::Header& headers) override {
    std::shared_ptr<SpdyStream> stream = CS_TRY(session_->OpenStream(headers));
    // The context derives from Background, so nothing but the timeout ends it.
    ScopedContext wait(WithTimeoutOn(Background(), createStreamResponseTimeout, clock_));
    if (auto st = stream->WaitReply(wait.ctx()); !st) {
      // Unanswered, the stream would hold its place in the session for good.
      (void)stream->Reset();
      return Fail(st.error());
    }
    // Registered only once the peer has replied, so a stream that failed above never enters the
    // map.
    registerStream(stream);
    return stream;
  }

  // Only forgets the streams, without resetting them. Null entries are skipped and unknown
  // identifiers do nothing.
  void RemoveStreams(std::span<const std::shared_ptr<Stream>> streams) override {
    std::lock_guard lock(streamLock_);
    for (const auto& stream : streams) {
      if (stream) streams_.erase(stream->Identifier());
    }
  }

  void SetIdleTimeout(Duration timeout) override { session_->SetIdleTimeout(timeout); }

 private:
  void newSpdyStream(std::shared_ptr<SpdyStream> stream) {
    Event replySent;
    // The handler runs before the reply goes out, and replySent is signalled later on this same
    // thread, so a handler that waited for it before returning would block forever. After a
    // refusal it is not signalled at all.
    if (!newStreamHandler_(stream, replySent)) {
      (void)stream->Refuse();
      return;
    }
    registerStream(stream);
    (void)stream->Reply();
    replySent.Signal();
  }

  void registerStream(const std::shared_ptr<SpdyStream>& stream) {
    std::lock_guard lock(streamLock_);
    streams_[stream->Identifier()] = stream;
  }

  // One ping; an answer that does not come within kPingAnswerPeriods
  // periods closes the connection.
  void sendPing(const Context& c, Duration period) {
    ScopedContext bounded(WithTimeoutOn(c, kPingAnswerPeriods * period, clock_));
    auto took = session_->Ping(bounded.ctx());
    // Closes only when this ping's own deadline ran out. If c has ended, the loop is being
    // stopped, and a ping that failed for another reason leaves the session as it is.
    if (!took && !c.Err() && errors::IsContextDeadlineExpired(bounded.ctx().Err())) {
      session_->CloseWithError(errors::Timeout(
          fmt::format("SPDY connection closed: no answer to a ping in {} ping periods", kPingAnswerPeriods)));
    }
  }

  const std::shared_ptr<Session> session_;
  std::mutex streamLock_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;  // guarded by streamLock_
  const NewStreamHandler newStreamHandler_;
  // Held by reference, so the clock must outlive the connection.
  Clock& clock_;
  std::jthread serve_;
  std::unique_ptr<loops::BackgroundLoop> pings_;
};

Result<std::unique_ptr<Connection>> NewConnectionWithPings(std::unique_ptr<http::Conn> conn, Role role,
                                                           NewStreamHandler newStreamHandler, Duration pingPeriod,
                                                           Clock& clock) {
  std::shared_ptr<Session> session = CS_TRY(Session::New(std::move(conn), role, clock));
  // Built on the heap before Start, because the threads keep its address. If Start fails partway,
  // destroying c closes the session and joins whatever was started.
  auto c = std::make_unique<connection>(std::move(session), std::move(newStreamHandler), clock);
  CS_TRY(c->Start(pingPeriod));
  return c;
}

}  // namespace

Result<std::unique_ptr<Connection>> NewClientConnectionWithPings(std::unique_ptr<http::Conn> conn,
                                                                 NewStreamHandler newStreamHandler, Duration pingPeriod,
                                                                 Clock& clock) {
  return NewConnectionWithPings(std::move(conn), Role::kClient, std::move(newStreamHandler), pingPeriod, clock);
}

Result<std::unique_ptr<Connection>> NewServerConnectionWithPings(std::unique_ptr<http::Conn> conn,
                                                                 NewStreamHandler newStreamHandler, Duration pingPeriod,
                                                                 Clock& clock) {
  return NewConnectionWithPings(std::move(conn), Role::kServer, std::move(newStreamHandler), pingPeriod, clock);
}

}  // namespace corvanesync::tunnel

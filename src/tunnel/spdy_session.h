// A SPDY/3.1 session over one byte connection: the multiplexer under the
// tunnel's Connection. It frames streams, compresses their header blocks
// through one context per direction, keeps the stream and connection
// flow-control windows of both directions, answers the peer's pings and
// times its own.
//
// The side that dialed is the client: its streams and pings have odd IDs,
// the server's even ones. At its start a session announces its receive
// windows (kStreamReceiveWindow per stream, kSessionReceiveWindow for the
// connection), so a fast stream is not throttled to the protocol's initial
// 64 KiB.
//
// Threads: one thread runs Serve, which reads every frame; any thread may
// open streams, ping and close, and stream operations run on their callers'
// threads. Frames go out one at a time under a write turn (a semaphore,
// so a ping can give up waiting for it). The session closes when Close is
// called, when the peer closes or sends GOAWAY, on a protocol error of the
// peer, or when it stayed idle past its idle timeout; then Closed() fires and
// every stream's Read and Write end.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/runtime/semaphore.h"
#include "http/client/conn.h"
#include "tunnel/frame.h"
#include "tunnel/header_block.h"
#include "tunnel/httpstream.h"

namespace corvanesync::tunnel {

enum class Role { kClient, kServer };

inline constexpr int64_t kInitialWindow = 64 * 1024;
inline constexpr int64_t kStreamReceiveWindow = 1024 * 1024;
inline constexpr int64_t kSessionReceiveWindow = 4 * 1024 * 1024;

class Session;
class SpdyReadAhead;
class SpdyRingPool;
struct StreamState;

// A stream of a session.
class SpdyStream final : public Stream {
 public:
  SpdyStream(std::shared_ptr<Session> session, std::shared_ptr<StreamState> state)
      : session_(std::move(session)), state_(std::move(state)) {}

  Status Close() override;
  const http::Header& Headers() const override;
  uint32_t Identifier() const override;
  Result<size_t> Read(std::span<char> buf) override;
  Status Reset() override;
  Status Write(std::span<const char> data) override;

  // For a stream the peer opened: sends the reply, with no fields and
  // without ending this side.
  Status Reply();
  // For a stream the peer opened: refuses it (RST_STREAM REFUSED_STREAM).
  Status Refuse();
  // For a stream this side opened: blocks until the peer replied (no
  // error), or until the stream is reset, the session closes or `ctx` ends.
  Status WaitReply(const Context& ctx);

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> state_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using StreamHandler = std::function<void(std::shared_ptr<SpdyStream>)>;

  // Takes `conn` over and announces this side's windows. Fails, closing
  // `conn`, when zlib cannot start or the announcement cannot be written.
  // `clock` times pings and the idle timeout and must outlive the session.
  static Result<std::shared_ptr<Session>> New(std::unique_ptr<http::Conn> conn, Role role, Clock& clock);
  ~Session();

  // Reads and handles frames until the session closes; calls `onStream`
  // on this thread for every stream the peer opens (the frames behind it
  // wait meanwhile).
  void Serve(const StreamHandler& onStream);

  // Opens a stream with `headers`; the peer's reply comes later
  // (SpdyStream::WaitReply). Fails once the session is closed.
  Result<std::shared_ptr<SpdyStream>> OpenStream(const http::Header& headers);

  // Sends a ping and returns the time until its answer. Fails with ctx's
  // error when `ctx` ends first (also while waiting for the write turn), or
  // when the session closes.
  Result<Duration> Ping(const Context& ctx);

  // Sends GOAWAY when the write turn is free, then closes. Idempotent; the
  // connection's error of closing, if any.
  Status Close();
  // Closes without a goodbye, for the reason `why`. Idempotent: the first
  // reason stays.
  void CloseWithError(Error why);

  // Fires once the session is closed.
  const Event& Closed() const { return life_.ctx().Done(); }
  // A context that ends when the session closes, for the tasks that live
  // as long as it.
  const Context& Lifetime() const { return life_.ctx(); }
  // Why the session closed; no error while it is open.
  Error Err() const;

  // Closes the session once it has seen no frame in either direction for
  // `timeout`; zero: never.
  void SetIdleTimeout(Duration timeout);

 private:
  friend class SpdyStream;
  Session(std::unique_ptr<http::Conn> conn, Role role, Clock& clock, HeaderCompressor compressor,
          HeaderDecompressor decompressor);

  Status SendFrame(const Context& ctx, const Frame& frame);
  Status SendData(uint32_t streamId, uint8_t flags, std::span<const char> data);
  Status SendSynStream(const std::shared_ptr<StreamState>& state);
  Status SendReply(uint32_t streamId);
  // Handle a frame read by Serve; an error closes the session. A data
  // frame's header has been read, its payload not yet.
  Status ReceiveData(const FrameHeader& header, SpdyReadAhead& in);
  Status HandleControl(Frame frame, const StreamHandler& onStream);
  void WakeReaders();
  void Touch();
  void ArmIdleTimer(Duration after);
  // Drops a stream that is done both ways from the active map; mu_ held.
  void RetireLocked(const StreamState& state);
  // Wakes every waiting reader and writer; mu_ held.
  void WakeAllLocked();

  const std::unique_ptr<http::Conn> conn_;
  const Role role_;
  Clock& clock_;
  ScopedContext life_{WithCancel(Background())};  // ends when the session closes

  Semaphore writeTurn_{1};
  // Guarded by the write turn.
  HeaderCompressor compressor_;
  std::string writeBuf_;
  uint32_t nextStreamId_;

  const std::shared_ptr<SpdyRingPool> rings_;  // shared with the streams, which may outlive the session

  // Used by Serve alone.
  HeaderDecompressor decompressor_;
  uint32_t lastPeerStreamId_ = 0;
  // Streams whose data came since Serve last read from the connection:
  // their readers are woken before Serve reads again or may block (sends,
  // hands a stream over, returns), once for all the frames one read
  // brought, not for each frame while it still handles the next.
  std::vector<std::shared_ptr<StreamState>> unwoken_;

  // Guards the session's and its streams' state; each stream's threads
  // wait on that stream's own conditions.
  mutable std::mutex mu_;
  bool closed_ = false;                                       // guarded by mu_
  Error closeErr_;                                            // guarded by mu_
  std::map<uint32_t, std::shared_ptr<StreamState>> streams_;  // guarded by mu_: the streams not done both ways
  int64_t sendWindow_ = kInitialWindow;                       // guarded by mu_
  int64_t recvLeft_ = kSessionReceiveWindow;                  // guarded by mu_
  int64_t recvUnacked_ = 0;                                   // guarded by mu_
  int64_t peerInitialWindow_ = kInitialWindow;                // guarded by mu_
  uint32_t nextPingId_;                                       // guarded by mu_
  std::map<uint32_t, Event> pings_;                           // guarded by mu_: pings awaiting their answer
  Duration idleTimeout_{0};                                   // guarded by mu_
  // When a frame last went either way; taken for every frame, so it is
  // kept outside mu_, which the reading and the writing threads share.
  std::atomic<MonoTime> lastActivity_;
  Timer idleTimer_;  // guarded by mu_
};

}  // namespace corvanesync::tunnel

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
// 64 KiB, and how many streams the peer may hold open (kMaxConcurrentStreams).
//
// Flow control: the connection window is granted back as data arrives, so
// it bounds only what is on its way; what a stream holds unread is bounded
// by that stream's window, granted back as its reader reads (or dropped
// with the stream: reset by either side, data after its end, a last handle
// gone without reading to the end). A stream whose reader does not read
// holds back only itself, however many such streams there are.
//
// Memory: received bytes wait in chunks of kReceiveChunk taken as they
// arrive and handed back as they are read, so a stream holds what it holds,
// not its window. At worst every stream the peer may open holds its whole
// window: kMaxConcurrentStreams x kStreamReceiveWindow (512 MiB), plus a
// partly used chunk each and kSessionReceiveWindow of spare chunks.
//
// Threads: one thread runs Serve, which reads every frame; any thread may
// open streams, ping and close, and stream operations run on their callers'
// threads. Frames go out under a write turn. A data writer may hold it
// while the peer does not read, so no control frame (a reply, a reset, a
// window update, a ping or its echo, GOAWAY) waits for it: they are queued
// (WriteQueue), and the session's writer thread, or a data writer before
// its data, sends them. Serve thus never waits for a write, and the peer's
// data, which frees what this side's writers wait for, is always read; only
// while kMaxQueuedControlFrames wait does Serve wait for room. Serve queues
// nothing the peer does not need: data for a stream that is gone (reset by
// either side, or ended both ways) is dropped without another reset, and a
// stream reset before its reply was written gets none. A stream's reset,
// end or grant of window never waits for room. The session closes when Close is called, when
// the peer closes, on a protocol error of the peer, when Serve, waiting for
// room, finds that the frames waiting went unwritten for kWriteStallTimeout
// (the peer stopped reading), when it stayed idle past its idle timeout,
// or after the peer's GOAWAY once the streams then open have ended (at most
// kGoAwayDrainTimeout later); then Closed() fires and every stream's Write
// ends, and its Read once what had arrived was read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "http/client/conn.h"
#include "tunnel/frame.h"
#include "tunnel/header_block.h"
#include "tunnel/httpstream.h"
#include "tunnel/write_queue.h"

namespace corvanesync::tunnel {

enum class Role { kClient, kServer };

inline constexpr int64_t kInitialWindow = 64 * 1024;
inline constexpr int64_t kStreamReceiveWindow = 1024 * 1024;
inline constexpr int64_t kSessionReceiveWindow = 4 * 1024 * 1024;
inline constexpr size_t kReceiveChunk = 16 * 1024;
// Streams the peer may hold open at once; one more is refused
// (REFUSED_STREAM). A forwarded connection holds its stream for as long as
// it stays open, idle keep-alive connections too: a migration of 16 shards
// kept at most 30 open. Far above that, and low enough that the threads and
// local connections of as many bridges stay bounded.
inline constexpr uint32_t kMaxConcurrentStreams = 512;
// How long the streams open at the peer's GOAWAY may go on before the
// session closes.
inline constexpr Duration kGoAwayDrainTimeout = std::chrono::seconds(30);
class Session;
class SpdyReadAhead;
struct StreamState;

// A stream of a session.
class SpdyStream final : public Stream {
 public:
  SpdyStream(std::shared_ptr<Session> session, std::shared_ptr<StreamState> state)
      : session_(std::move(session)), state_(std::move(state)) {}
  // The last handle of a stream that is not done both ways resets it:
  // nobody reads what still comes, nor ends this side. What it leaves
  // unread is granted back to the peer.
  ~SpdyStream() override;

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
  // (SpdyStream::WaitReply). While the peer's limit of concurrent streams is
  // reached, waits until one of this side's streams ends. Fails once the
  // session is closed or the peer sent GOAWAY.
  Result<std::shared_ptr<SpdyStream>> OpenStream(const http::Header& headers);

  // Sends a ping and returns the time until its answer. Fails with ctx's
  // error when `ctx` ends first (also while the ping waits to be written),
  // or when the session closes.
  Result<Duration> Ping(const Context& ctx);

  // Sends GOAWAY behind the control frames queued (waiting a second at most
  // for them to be written), then closes. Idempotent; the connection's
  // error of closing, if any.
  Status Close();
  // Closes without a goodbye, for the reason `why`. Idempotent: the first
  // reason stays.
  void CloseWithError(Error why);

  // Fires once the session is closed.
  const Event& Closed() const { return life_.ctx().Done(); }
  // Fires once the peer sent GOAWAY: it opens no more streams here.
  const Event& GoneAway() const { return goneAway_; }
  // A context that ends when the session closes, for the tasks that live
  // as long as it.
  const Context& Lifetime() const { return life_.ctx(); }
  // Why the session closed; no error while it is open.
  Error Err() const;

  // Closes the session once it has seen no frame in either direction for
  // `timeout`; zero: never.
  void SetIdleTimeout(Duration timeout);

  // The bytes of chunks that the open streams hold, and those kept spare.
  std::pair<size_t, size_t> ReceiveMemoryForTest() const;
  // The stream writers waiting for a window now, and how often such
  // writers were woken so far.
  std::pair<size_t, uint64_t> WritersForTest() const;
  // The control frames queued and not yet taken for writing.
  size_t QueuedControlFramesForTest();

 private:
  friend class SpdyStream;
  // What a change made under mu_ leaves to do once mu_ is released: frames
  // to send (grants, resets, an end of stream), in order, and a close.
  struct Outbox {
    std::vector<Frame> frames;
    Error close;
  };

  Session(std::unique_ptr<http::Conn> conn, Role role, Clock& clock, HeaderCompressor compressor,
          HeaderDecompressor decompressor);

  // What a sender of control frames does while kMaxQueuedControlFrames
  // wait. The reading thread (and a stream handler on it) waits for room,
  // and so reads no more of the peer. Everyone else queues all the same: a
  // stream's reset, end or grant of window must not wait on the peer, and a
  // ping of this side and the goodbye are bounded by their waiting callers.
  enum class WhenFull { kWait, kQueue };

  // Writes `frame` at once; for the announcement, before anything else.
  Status SendFrame(const Frame& frame);
  // Queues control frames for the writer. The count of frames queued so
  // far (WriteQueue::Push).
  uint64_t Queue(std::vector<Frame> frames, WhenFull whenFull);
  // For the reading thread: waits while kMaxQueuedControlFrames wait. False,
  // having closed the session, when the peer stopped reading them.
  bool WaitForRoom();
  // The session's writer thread: sends queued control frames until the
  // session closes.
  void RunWriter();
  // Sends the queued control frames, then `data` in data frames of at most
  // kMaxDataFrameLength, in one write; the windows were taken for it.
  Status SendData(uint32_t streamId, std::span<const char> data);
  // Sends the queued control frames, then the stream's SYN_STREAM.
  Status SendSynStream(const std::shared_ptr<StreamState>& state);
  // With the write turn held: moves the queued control frames into
  // writeBuf_. The count queued so far, or a failure that closed the
  // session.
  Result<uint64_t> TakeQueuedLocked();
  // With the write turn held: writes `pieces`, which hold the frames queued
  // up to `queued`. A failure closes the session.
  Status WriteLocked(std::span<const std::span<const char>> pieces, uint64_t queued);
  // Queues what `out` holds, then closes if it says so.
  void Flush(Outbox& out, WhenFull whenFull);
  // Queues GOAWAY with `status`, gives the writer a second to send it, then
  // closes for the reason `why`.
  void CloseGracefully(Error why, GoAwayStatus status);
  // Handle a frame read by Serve; an error closes the session. A data
  // frame's header has been read, its payload not yet.
  Status ReceiveData(const FrameHeader& header, SpdyReadAhead& in);
  Status HandleControl(Frame frame, const StreamHandler& onStream);
  Status ReceiveSynStream(SynStreamFrame& f, const StreamHandler& onStream);
  void ReceiveGoAway(const GoAwayFrame& f, Outbox& out);
  void WakeReaders();
  void Touch();
  void ArmIdleTimer(Duration after);
  bool IsOwnStream(uint32_t id) const { return (id % 2 == 1) == (role_ == Role::kClient); }

  // The rest are called with mu_ held.
  // Files a stream in the map of open ones.
  void AddLocked(const std::shared_ptr<StreamState>& state);
  // Takes a stream out of the map once it is reset or done both ways; the
  // last one out after the peer's GOAWAY closes the session.
  void RetireLocked(StreamState& state, Outbox& out);
  // Resets a stream: what it holds unread is granted back, its reply is
  // taken back if it was not written yet, and `rst`, if given, goes to the
  // peer.
  void ResetLocked(StreamState& state, std::optional<RstStatus> rst, Outbox& out);
  // Counts `n` bytes that arrived; grants the connection window back in
  // halves of it: fewer updates, never a stall.
  void GrantLocked(int64_t n, Outbox& out);
  // The free room for the next `length` received bytes of `state`, taking
  // chunks as needed, into fillRoom_.
  void MakeRoomLocked(StreamState& state, size_t length);
  // Hands back the chunks of a stream that no longer need them.
  void TrimChunksLocked(StreamState& state);
  std::unique_ptr<char[]> TakeChunkLocked();
  void GiveChunkLocked(std::unique_ptr<char[]> chunk);
  // Wakes every waiting reader and writer.
  void WakeAllLocked();
  // Wakes the first writer in line for the connection's window if the
  // window is open: each writer that takes of it passes on what is left,
  // so an update wakes only writers that can send.
  void WakeConnectionWaiterLocked();

  const std::unique_ptr<http::Conn> conn_;
  const Role role_;
  Clock& clock_;
  ScopedContext life_{WithCancel(Background())};  // ends when the session closes

  // A plain lock, not a fair semaphore: a writer with more frames keeps the
  // turn instead of handing it to a waiter, which would take a thread
  // switch for nearly every frame while several streams write.
  std::mutex writeTurn_;
  // Guarded by the write turn.
  HeaderCompressor compressor_;
  std::string writeBuf_;
  uint32_t nextStreamId_;

  // The control frames waiting for the writer. Its WaitForRoom is called
  // without mu_ held.
  WriteQueue queue_;
  std::jthread writer_;

  // Used by Serve alone.
  HeaderDecompressor decompressor_;
  uint32_t lastPeerStreamId_ = 0;  // written by Serve under mu_
  // Streams whose data came since Serve last read from the connection:
  // their readers are woken before Serve reads again or may block (sends,
  // hands a stream over, returns), once for all the frames one read
  // brought, not for each frame while it still handles the next.
  std::vector<std::shared_ptr<StreamState>> unwoken_;
  std::vector<std::span<char>> fillRoom_;  // where a data frame's payload goes

  // Guards the session's and its streams' state; each stream's threads
  // wait on that stream's own conditions.
  mutable std::mutex mu_;
  bool closed_ = false;                                       // guarded by mu_
  Error closeErr_;                                            // guarded by mu_
  std::map<uint32_t, std::shared_ptr<StreamState>> streams_;  // guarded by mu_: the streams not done both ways
  uint32_t peerStreams_ = 0;                                  // guarded by mu_: of them, opened by the peer
  // Guarded by mu_: this side's streams in the map or about to be sent.
  uint32_t ownStreams_ = 0;
  uint32_t lastOwnStreamId_ = 0;          // guarded by mu_: the last of them filed
  uint32_t peerMaxStreams_ = UINT32_MAX;  // guarded by mu_
  std::condition_variable streamSlot_;    // ownStreams_ fell, the peer's limit rose, or the session closed
  bool goingAway_ = false;                // guarded by mu_: the peer sent GOAWAY
  Event goneAway_;                        // signalled with goingAway_
  Timer drainTimer_;                      // guarded by mu_
  int64_t sendWindow_ = kInitialWindow;   // guarded by mu_
  // Guarded by mu_: the streams whose writers wait for the connection's
  // window alone, in the order they began to.
  std::deque<std::shared_ptr<StreamState>> connectionWaiters_;
  size_t waitingWriters_ = 0;                   // guarded by mu_
  uint64_t writerWakeups_ = 0;                  // guarded by mu_
  int64_t recvLeft_ = kSessionReceiveWindow;    // guarded by mu_
  int64_t recvUnacked_ = 0;                     // guarded by mu_
  int64_t peerInitialWindow_ = kInitialWindow;  // guarded by mu_
  // Guarded by mu_: chunks of ended reads, for the next data; at most as
  // many as the connection window fills.
  std::vector<std::unique_ptr<char[]>> spareChunks_;
  uint32_t nextPingId_;              // guarded by mu_
  std::map<uint32_t, Event> pings_;  // guarded by mu_: pings awaiting their answer
  Duration idleTimeout_{0};          // guarded by mu_
  // When a frame last went either way; taken for every frame, so it is
  // kept outside mu_, which the reading and the writing threads share.
  std::atomic<MonoTime> lastActivity_;
  Timer idleTimer_;  // guarded by mu_
};

}  // namespace corvanesync::tunnel

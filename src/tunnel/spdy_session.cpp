#include "tunnel/spdy_session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/runtime/thread.h"

namespace corvanesync::tunnel {

// One stream's state; guarded by its session's mu_ (headers, id and the
// reply event are fixed at creation).
struct StreamState {
  uint32_t id = 0;
  http::Header headers;
  Event replied;
  // Its reader and its writer wait on these, each woken only by what it
  // waits for: with several streams, one condition for all would wake
  // every stream's threads for every frame.
  std::condition_variable readable;  // data came, the peer ended or reset it, the session closed, a read ended
  std::condition_variable writable;  // the windows grew, it ended or was reset, or the session closed
  // Received, not yet read: `recvSize` bytes from offset `recvHead` of the
  // first chunk on, in chunks of kReceiveChunk bytes; after them the free
  // room of the last chunk, and of chunks taken for a payload being read
  // in. A chunk goes back once read through, all of them once nothing is
  // left to read; chunks are never moved.
  std::deque<std::unique_ptr<char[]>> chunks;
  size_t recvHead = 0;
  size_t recvSize = 0;
  // Serve reads a payload into the free room, or a reader copies out of the
  // received bytes, without mu_: meanwhile no chunk goes back.
  bool filling = false;
  bool reading = false;
  bool remoteFin = false;
  bool localFin = false;
  bool reset = false;
  int64_t sendWindow = 0;
  // Its writer waits in the session's line for the connection's window.
  bool awaitingConnection = false;
  int64_t recvLeft = kStreamReceiveWindow;  // what the peer may still send
  int64_t recvUnacked = 0;                  // read, not yet granted back
};

namespace {

constexpr int64_t kMaxSpdyWindow = 0x7fffffff;
// A read copies out of at most this many chunks at a time.
constexpr size_t kMaxReadChunks = 32;
// The most a writer sends in one turn, in frames of kMaxDataFrameLength:
// enough for fewer turns, little enough that the other streams' frames
// wait little behind it.
constexpr size_t kMaxDataPerWrite = 4 * kMaxDataFrameLength;

Error SessionClosedError() { return errors::New("SPDY connection closed"); }
Error GoneAwayError() { return errors::New("SPDY connection closed by the peer (GOAWAY)"); }

void WakeBoth(StreamState& s) {
  s.readable.notify_all();
  s.writable.notify_all();
}

// How much a read may bring past the frame being read. A data frame's
// payload is read straight into its stream's chunks, and what follows it
// into the read-ahead buffer in the same call: a larger read-ahead takes
// fewer calls, which cost more than copying what they bring.
constexpr size_t kSpdyReadAhead = 256 * 1024;

}  // namespace

// The bytes read from the connection ahead of the frame being handled, for
// Serve alone. A read error is kept, for Serve to tell it from the peer's
// protocol errors.
class SpdyReadAhead {
 public:
  // `beforeRead` runs before every read of the connection, which may block.
  SpdyReadAhead(http::Conn& conn, const Context& ctx, std::function<void()> beforeRead)
      : conn_(conn),
        ctx_(ctx),
        beforeRead_(std::move(beforeRead)),
        buf_(kFrameHeaderSize + kMaxControlFrameLength + kSpdyReadAhead, '\0') {}

  std::string_view Buffered() const { return std::string_view(buf_).substr(begin_, end_ - begin_); }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  const Error& ReadErr() const { return readErr_; }

  // Reads at least one more byte into the buffer, which has room: it never
  // holds a whole largest control frame when more is needed. `need` is how
  // many bytes the frame being parsed wants buffered: a connection that
  // fills one piece per call (TLS) reads no further, so that a data frame's
  // payload, which follows its header, is read straight into its stream's
  // chunks instead of into this buffer first; a plain socket reads ahead.
  Status Fill(size_t need) {
    if (buf_.size() - end_ < kSpdyReadAhead) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const size_t room = std::min(buf_.size() - end_, kSpdyReadAhead);
    const size_t needed = std::min(room, begin_ + need > end_ ? begin_ + need - end_ : 0);
    const std::span<char> pieces[] = {std::span(buf_).subspan(end_, needed),
                                      std::span(buf_).subspan(end_ + needed, room - needed)};
    const size_t n = CS_TRY(ReadConn(pieces));
    end_ += n;
    return Ok();
  }

  // Fills `out` in order with the next bytes: those read ahead, then
  // straight from the connection, in calls that read ahead what follows
  // them. The pieces are used up.
  Status ReadExactly(std::vector<std::span<char>>& out) {
    size_t first = 0;  // the first piece not yet full
    auto advance = [&](size_t n, auto&& copy) {
      for (; first < out.size() && n > 0; ++first) {
        const size_t took = std::min(n, out[first].size());
        copy(out[first].first(took));
        out[first] = out[first].subspan(took);
        n -= took;
        if (!out[first].empty()) break;
      }
      return n;
    };
    advance(end_ - begin_, [&](std::span<char> piece) {
      std::memcpy(piece.data(), buf_.data() + begin_, piece.size());
      Consume(piece.size());
    });
    while (first < out.size()) {
      // Nothing is read ahead while `out` is not full: the buffer is free.
      out.push_back(std::span(buf_).first(kSpdyReadAhead));
      auto n = ReadConn(std::span(out).subspan(first));
      out.pop_back();
      if (!n) return Fail(n.error());
      end_ = advance(*n, [](std::span<char>) {});
    }
    return Ok();
  }

  // Reads past the next `n` bytes.
  Status Skip(size_t n) {
    while (n > 0) {
      if (begin_ == end_) CS_TRY(Fill(n));
      const size_t piece = std::min(n, end_ - begin_);
      Consume(piece);
      n -= piece;
    }
    return Ok();
  }

 private:
  Result<size_t> ReadConn(std::span<const std::span<char>> into) {
    beforeRead_();
    auto n = conn_.ReadScattered(ctx_, into);
    if (!n) {
      readErr_ = errors::IsEOF(n.error()) ? errors::Wrap(n.error(), "SPDY connection closed by the peer") : n.error();
      return Fail(readErr_);
    }
    return *n;
  }

  http::Conn& conn_;
  const Context& ctx_;
  const std::function<void()> beforeRead_;
  std::string buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  Error readErr_;
};

Session::Session(std::unique_ptr<http::Conn> conn, Role role, Clock& clock, HeaderCompressor compressor,
                 HeaderDecompressor decompressor)
    : conn_(std::move(conn)),
      role_(role),
      clock_(clock),
      compressor_(std::move(compressor)),
      nextStreamId_(role == Role::kClient ? 1 : 2),
      queue_(clock),
      decompressor_(std::move(decompressor)),
      nextPingId_(role == Role::kClient ? 1 : 2),
      lastActivity_(clock.Monotonic()) {}

Session::~Session() {
  CloseWithError(SessionClosedError());
  if (writer_.joinable()) writer_.join();
  // Stopped without mu_, which a firing timer takes.
  Timer idle;
  Timer drain;
  {
    std::lock_guard lock(mu_);
    idle = std::move(idleTimer_);
    drain = std::move(drainTimer_);
  }
  idle.Stop();
  drain.Stop();
}

Result<std::shared_ptr<Session>> Session::New(std::unique_ptr<http::Conn> conn, Role role, Clock& clock) {
  auto compressor = HeaderCompressor::New();
  auto decompressor = HeaderDecompressor::New();
  if (!compressor || !decompressor) {
    conn->Close();
    return Fail(compressor ? decompressor.error() : compressor.error());
  }
  std::shared_ptr<Session> s(
      new Session(std::move(conn), role, clock, std::move(*compressor), std::move(*decompressor)));
  const SettingsFrame settings{
      .flags = 0,
      .settings = {{0, SettingId::kMaxConcurrentStreams, kMaxConcurrentStreams},
                   {0, SettingId::kInitialWindowSize, static_cast<uint32_t>(kStreamReceiveWindow)}}};
  if (auto st = s->SendFrame(settings); !st) {
    s->CloseWithError(st.error());
    return Fail(errors::Wrap(st.error(), "cannot start the SPDY connection"));
  }
  const WindowUpdateFrame grow{0, static_cast<uint32_t>(kSessionReceiveWindow - kInitialWindow)};
  if (auto st = s->SendFrame(grow); !st) {
    s->CloseWithError(st.error());
    return Fail(errors::Wrap(st.error(), "cannot start the SPDY connection"));
  }
  // The session outlives its writer: its destructor joins it.
  auto writer = StartThread([raw = s.get()] { raw->RunWriter(); });
  if (!writer) {
    s->CloseWithError(writer.error());
    return Fail(errors::Wrap(writer.error(), "cannot start the SPDY connection"));
  }
  s->writer_ = std::move(*writer);
  return s;
}

Error Session::Err() const {
  std::lock_guard lock(mu_);
  return closeErr_;
}

void Session::CloseWithError(Error why) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closeErr_ = std::move(why);
    for (auto& [id, ping] : pings_) ping.Signal();
    WakeAllLocked();
  }
  queue_.Close();
  life_.cancel()();
  conn_->Close();
}

Status Session::Close() {
  CloseGracefully(SessionClosedError(), GoAwayStatus::kOk);
  return Ok();
}

void Session::CloseGracefully(Error why, GoAwayStatus status) {
  std::optional<uint32_t> last;
  {
    std::lock_guard lock(mu_);
    if (!closed_) last = lastPeerStreamId_;
  }
  if (last) {
    const uint64_t goAway = Queue({GoAwayFrame{*last, status}}, WhenFull::kQueue);
    // A peer that no longer reads must not hold the close up.
    queue_.WaitWritten(goAway, std::chrono::seconds(1));
  }
  CloseWithError(std::move(why));
}

void Session::Touch() { lastActivity_.store(clock_.Monotonic(), std::memory_order_relaxed); }

Status Session::SendFrame(const Frame& frame) {
  std::lock_guard turn(writeTurn_);
  writeBuf_.clear();
  AppendFrame(writeBuf_, frame);
  CS_TRY(conn_->Write(life_.ctx(), writeBuf_));
  Touch();
  return Ok();
}

uint64_t Session::Queue(std::vector<Frame> frames, WhenFull whenFull) {
  if (whenFull == WhenFull::kWait && !WaitForRoom()) return 0;
  return queue_.Push(std::move(frames));
}

bool Session::WaitForRoom() {
  if (queue_.WaitForRoom()) return true;
  CloseWithError(
      errors::Timeout(fmt::format("SPDY connection closed: the peer read none of the frames waiting for it for {}s",
                                  std::chrono::duration_cast<std::chrono::seconds>(kWriteStallTimeout).count())));
  return false;
}

void Session::Flush(Outbox& out, WhenFull whenFull) {
  if (!out.frames.empty()) Queue(std::move(out.frames), whenFull);
  // Only the last stream's end after the peer's GOAWAY closes here: a
  // goodbye, as at every close this side chooses.
  if (out.close) CloseGracefully(out.close, GoAwayStatus::kOk);
}

Result<uint64_t> Session::TakeQueuedLocked() {
  auto [frames, queued] = queue_.TakeAll();
  for (Frame& frame : frames) {
    // The compression context must see blocks in the order of the wire.
    if (auto* reply = std::get_if<SynReplyFrame>(&frame)) {
      auto block = compressor_.Compress(http::Header{});
      if (!block) {
        // The frames taken are lost: the peer would wait for them.
        CloseWithError(block.error());
        return Fail(block.error());
      }
      reply->headerBlock = std::move(*block);
    }
    AppendFrame(writeBuf_, frame);
  }
  return queued;
}

Status Session::WriteLocked(std::span<const std::span<const char>> pieces, uint64_t queued) {
  if (auto st = conn_->WriteGathered(life_.ctx(), pieces); !st) {
    // A frame may have gone out in part: nothing after it could be read.
    CloseWithError(st.error());
    return st;
  }
  Touch();
  queue_.Written(queued);
  return Ok();
}

void Session::RunWriter() {
  while (queue_.WaitForFrames()) {
    std::lock_guard turn(writeTurn_);
    writeBuf_.clear();
    auto queued = TakeQueuedLocked();
    if (!queued) return;
    if (writeBuf_.empty()) {
      // A data writer took them, or they were taken back.
      queue_.Written(*queued);
      continue;
    }
    const std::span<const char> piece[] = {writeBuf_};
    if (!WriteLocked(piece, *queued)) return;
  }
}

Status Session::SendData(uint32_t streamId, std::span<const char> data) {
  std::lock_guard turn(writeTurn_);
  // One turn and one write for the control frames waiting and all the data
  // frames: each turn taken while another stream's writer holds it is a
  // wake-up, each write a system call or a TLS record more.
  writeBuf_.clear();
  const uint64_t queued = CS_TRY(TakeQueuedLocked());
  const size_t control = writeBuf_.size();
  for (size_t at = 0; at < data.size(); at += kMaxDataFrameLength) {
    const size_t n = std::min<size_t>(kMaxDataFrameLength, data.size() - at);
    AppendDataFrameHeader(writeBuf_, streamId, 0, static_cast<uint32_t>(n));
  }
  // The payloads go out from the caller's bytes, not copied behind the
  // headers.
  std::array<std::span<const char>, 1 + 2 * kMaxDataPerWrite / kMaxDataFrameLength> pieces;
  size_t count = 0;
  pieces[count++] = std::span<const char>(writeBuf_).first(control);
  for (size_t at = 0; at < data.size(); at += kMaxDataFrameLength) {
    pieces[count++] = std::span<const char>(writeBuf_).subspan(control + at / kMaxDataFrameLength * kFrameHeaderSize,
                                                               kFrameHeaderSize);
    pieces[count++] = data.subspan(at, std::min<size_t>(kMaxDataFrameLength, data.size() - at));
  }
  return WriteLocked(std::span(pieces).first(count), queued);
}

Status Session::SendSynStream(const std::shared_ptr<StreamState>& state) {
  std::lock_guard turn(writeTurn_);
  // The ID is taken under the write turn: streams must appear on the wire
  // in the order of their IDs.
  state->id = nextStreamId_;
  nextStreamId_ += 2;
  {
    std::lock_guard lock(mu_);
    if (closed_ || goingAway_) return Fail(closed_ ? closeErr_ : GoneAwayError());
    state->sendWindow = peerInitialWindow_;
    AddLocked(state);
    lastOwnStreamId_ = state->id;
  }
  writeBuf_.clear();
  const uint64_t queued = CS_TRY(TakeQueuedLocked());
  std::string block = CS_TRY(compressor_.Compress(state->headers));
  AppendFrame(writeBuf_, SynStreamFrame{.streamId = state->id,
                                        .associatedId = 0,
                                        .priority = 0,
                                        .slot = 0,
                                        .flags = 0,
                                        .headerBlock = std::move(block)});
  const std::span<const char> piece[] = {writeBuf_};
  return WriteLocked(piece, queued);
}

Result<std::shared_ptr<SpdyStream>> Session::OpenStream(const http::Header& headers) {
  {
    std::unique_lock lock(mu_);
    streamSlot_.wait(lock, [&] { return ownStreams_ < peerMaxStreams_ || closed_ || goingAway_; });
    if (closed_) return Fail(closeErr_);
    if (goingAway_) return Fail(GoneAwayError());
    // Held for the stream until it is filed, or given back.
    ++ownStreams_;
  }
  auto state = std::make_shared<StreamState>();
  state->headers = headers;
  if (auto st = SendSynStream(state); !st) {
    Outbox out;
    {
      std::lock_guard lock(mu_);
      if (streams_.contains(state->id)) {
        ResetLocked(*state, std::nullopt, out);
      } else {
        --ownStreams_;
        streamSlot_.notify_one();
      }
    }
    Flush(out, WhenFull::kQueue);
    return Fail(st.error());
  }
  return std::make_shared<SpdyStream>(shared_from_this(), std::move(state));
}

Result<Duration> Session::Ping(const Context& ctx) {
  uint32_t id;
  Event answered;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(SessionClosedError());
    id = nextPingId_;
    nextPingId_ += 2;
    pings_[id] = answered;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pings_.erase(id);
  };
  const MonoTime start = clock_.Monotonic();
  Queue({PingFrame{id}}, WhenFull::kQueue);
  WaitAny({answered, ctx.Done()});
  forget();
  if (!answered.Signaled()) return Fail(ctx.Err());
  if (std::lock_guard lock(mu_); closed_) return Fail(closeErr_);
  return clock_.Monotonic() - start;
}

void Session::SetIdleTimeout(Duration timeout) {
  Timer old;
  {
    std::lock_guard lock(mu_);
    old = std::move(idleTimer_);
    idleTimeout_ = timeout;
  }
  // Stopped without mu_, which a firing timer takes; a timer that fires
  // meanwhile reads the new timeout.
  old.Stop();
  std::lock_guard lock(mu_);
  Touch();
  if (timeout > Duration::zero()) ArmIdleTimer(timeout);
}

// Called with mu_ held.
void Session::ArmIdleTimer(Duration after) {
  idleTimer_ = clock_.AfterFunc(after, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock lock(self->mu_);
    if (self->closed_ || self->idleTimeout_ <= Duration::zero()) return;
    const Duration idle = self->clock_.Monotonic() - self->lastActivity_.load(std::memory_order_relaxed);
    if (idle < self->idleTimeout_) {
      self->ArmIdleTimer(self->idleTimeout_ - idle);
      return;
    }
    lock.unlock();
    self->CloseWithError(errors::Timeout("SPDY connection idle too long"));
  });
}

void Session::WakeConnectionWaiterLocked() {
  while (sendWindow_ > 0 && !connectionWaiters_.empty()) {
    std::shared_ptr<StreamState> next = std::move(connectionWaiters_.front());
    connectionWaiters_.pop_front();
    next->awaitingConnection = false;
    // A smaller initial window may have shut this writer's own window while
    // it was in line: woken, it would wait on without passing the window on.
    // It joins the line again once its stream's window opens.
    if (next->sendWindow <= 0) continue;
    next->writable.notify_all();
    return;
  }
}

std::pair<size_t, uint64_t> Session::WritersForTest() const {
  std::lock_guard lock(mu_);
  return {waitingWriters_, writerWakeups_};
}

size_t Session::QueuedControlFramesForTest() { return queue_.SizeForTest(); }

void Session::WakeAllLocked() {
  // A stream out of the map is reset or ended both ways: nobody waits on it.
  for (auto& [id, stream] : streams_) WakeBoth(*stream);
  streamSlot_.notify_all();
}

void Session::AddLocked(const std::shared_ptr<StreamState>& state) {
  streams_[state->id] = state;
  // This side's streams were counted when their slot was taken.
  if (!IsOwnStream(state->id)) ++peerStreams_;
}

void Session::RetireLocked(StreamState& state, Outbox& out) {
  if (!state.reset && !(state.localFin && state.remoteFin)) return;
  TrimChunksLocked(state);
  if (streams_.erase(state.id) == 0) return;
  if (IsOwnStream(state.id)) {
    --ownStreams_;
    streamSlot_.notify_one();
  } else {
    --peerStreams_;
  }
  if (goingAway_ && streams_.empty()) out.close = GoneAwayError();
}

void Session::ResetLocked(StreamState& state, std::optional<RstStatus> rst, Outbox& out) {
  if (state.reset) return;
  state.reset = true;
  state.replied.Signal();
  state.recvSize = 0;
  // Queued under mu_ (SpdyStream::Reply), so it cannot come after this.
  if (!IsOwnStream(state.id)) queue_.DropReply(state.id);
  if (rst && !closed_) out.frames.emplace_back(RstStreamFrame{state.id, *rst});
  RetireLocked(state, out);
  WakeBoth(state);
}

void Session::GrantLocked(int64_t n, Outbox& out) {
  recvUnacked_ += n;
  if (recvUnacked_ < kSessionReceiveWindow / 2 || closed_) return;
  out.frames.emplace_back(WindowUpdateFrame{0, static_cast<uint32_t>(recvUnacked_)});
  recvLeft_ += recvUnacked_;
  recvUnacked_ = 0;
}

std::unique_ptr<char[]> Session::TakeChunkLocked() {
  if (spareChunks_.empty()) return std::make_unique_for_overwrite<char[]>(kReceiveChunk);
  std::unique_ptr<char[]> chunk = std::move(spareChunks_.back());
  spareChunks_.pop_back();
  return chunk;
}

void Session::MakeRoomLocked(StreamState& s, size_t length) {
  size_t at = s.recvHead + s.recvSize;
  while (s.chunks.size() * kReceiveChunk < at + length) s.chunks.push_back(TakeChunkLocked());
  fillRoom_.clear();
  while (length > 0) {
    const size_t offset = at % kReceiveChunk;
    const size_t piece = std::min(length, kReceiveChunk - offset);
    fillRoom_.emplace_back(s.chunks[at / kReceiveChunk].get() + offset, piece);
    at += piece;
    length -= piece;
  }
}

std::pair<size_t, size_t> Session::ReceiveMemoryForTest() const {
  std::lock_guard lock(mu_);
  size_t held = 0;
  for (const auto& [id, stream] : streams_) held += stream->chunks.size() * kReceiveChunk;
  return {held, spareChunks_.size() * kReceiveChunk};
}

void Session::GiveChunkLocked(std::unique_ptr<char[]> chunk) {
  if (spareChunks_.size() < kSessionReceiveWindow / kReceiveChunk) spareChunks_.push_back(std::move(chunk));
}

void Session::TrimChunksLocked(StreamState& s) {
  if (s.filling || s.reading || (s.recvSize > 0 && !s.reset)) return;
  for (auto& chunk : s.chunks) GiveChunkLocked(std::move(chunk));
  s.chunks.clear();
  s.recvHead = 0;
  s.recvSize = 0;
}

void Session::WakeReaders() {
  for (const auto& stream : unwoken_) stream->readable.notify_all();
  unwoken_.clear();
}

void Session::Serve(const StreamHandler& onStream) {
  SpdyReadAhead in(*conn_, life_.ctx(), [this] { WakeReaders(); });
  // However Serve ends, no reader waits for data it has handled.
  struct WakeOnReturn {
    Session& session;
    ~WakeOnReturn() { session.WakeReaders(); }
  } wakeOnReturn{*this};
  for (;;) {
    Status st = Ok();
    if (in.Buffered().size() < kFrameHeaderSize) {
      st = in.Fill(kFrameHeaderSize);
    } else if (auto header = ParseFrameHeader(in.Buffered().substr(0, kFrameHeaderSize)); !header) {
      st = Fail(header.error());
    } else if (!header->control) {
      in.Consume(kFrameHeaderSize);
      Touch();
      st = ReceiveData(*header, in);
    } else if (in.Buffered().size() < kFrameHeaderSize + header->length) {
      st = in.Fill(kFrameHeaderSize + header->length);
    } else {
      const std::string_view body = in.Buffered().substr(kFrameHeaderSize, header->length);
      Touch();
      auto frame = ParseFrameBody(*header, std::string(body));
      in.Consume(kFrameHeaderSize + header->length);
      // A control frame may have Serve send or wait on the stream handler.
      WakeReaders();
      st = frame ? HandleControl(std::move(*frame), onStream) : Fail(frame.error());
    }
    if (!st && in.ReadErr()) {
      CloseWithError(in.ReadErr());
      return;
    }
    if (!st) {
      WakeReaders();
      CloseGracefully(st.error(), GoAwayStatus::kProtocolError);
      return;
    }
    // The lifetime ends right after closed_ is set; reading its flag takes
    // no lock, where the readers and writers of every stream take mu_.
    if (Closed().Signaled()) return;
  }
}

Status Session::ReceiveData(const FrameHeader& header, SpdyReadAhead& in) {
  const auto length = static_cast<int64_t>(header.length);
  const bool fin = (header.flags & kFlagFin) != 0;
  std::shared_ptr<StreamState> target;
  Outbox out;
  {
    std::lock_guard lock(mu_);
    recvLeft_ -= length;
    if (recvLeft_ < 0) return Fail(errors::New("SPDY peer overran the connection's flow-control window"));
    // Granted back on arrival, whoever reads it: what a stream holds is
    // bounded by its own window, and one whose reader does not read must
    // not hold back the others.
    GrantLocked(length, out);
    auto it = streams_.find(header.streamId);
    if (it == streams_.end()) {
      // A stream that is gone was reset, by the one reset either side sent,
      // or ended both ways: what the peer still sends is dropped, and
      // another reset for each frame in flight would tell it nothing.
      const uint32_t last = IsOwnStream(header.streamId) ? lastOwnStreamId_ : lastPeerStreamId_;
      if (header.streamId > last) out.frames.emplace_back(RstStreamFrame{header.streamId, RstStatus::kInvalidStream});
    } else {
      StreamState& s = *it->second;
      s.recvLeft -= length;
      if (s.remoteFin || s.recvLeft < 0) {
        ResetLocked(s, s.remoteFin ? RstStatus::kStreamAlreadyClosed : RstStatus::kFlowControlError, out);
      } else {
        target = it->second;
        if (length > 0) {
          MakeRoomLocked(s, header.length);
          s.filling = true;
        }
      }
    }
  }
  if (!target) {
    CS_TRY(in.Skip(header.length));
    WakeReaders();
    Flush(out, WhenFull::kWait);
    return Ok();
  }
  // Only this thread writes the free room, and readers look only at what
  // is received, so the payload is read in without mu_.
  const Status read = length > 0 ? in.ReadExactly(fillRoom_) : Ok();
  {
    std::lock_guard lock(mu_);
    StreamState& s = *target;
    s.filling = false;
    if (!read) {
      TrimChunksLocked(s);
      return read;
    }
    if (s.reset) {
      // Reset while its payload arrived: dropped.
      TrimChunksLocked(s);
    } else {
      s.recvSize += header.length;
      s.remoteFin = fin;
      RetireLocked(s, out);
    }
  }
  if (unwoken_.empty() || unwoken_.back() != target) unwoken_.push_back(std::move(target));
  if (out.frames.empty() && !out.close) return Ok();
  WakeReaders();
  Flush(out, WhenFull::kWait);
  return Ok();
}

Status Session::ReceiveSynStream(SynStreamFrame& f, const StreamHandler& onStream) {
  // Every block goes through the decompressor, refused streams' too, or
  // the next block would not inflate.
  auto headers = decompressor_.Decompress(f.headerBlock);
  if (!headers && !IsHeaderListTooLarge(headers.error())) return Fail(headers.error());
  const bool peerParity = !IsOwnStream(f.streamId);
  if (!peerParity || f.streamId <= lastPeerStreamId_) {
    return Fail(errors::Newf("SPDY peer opened stream {} out of order", f.streamId));
  }
  std::optional<RstStatus> refuse;
  auto state = std::make_shared<StreamState>();
  {
    std::lock_guard lock(mu_);
    lastPeerStreamId_ = f.streamId;
    if (!headers) {
      refuse = RstStatus::kFrameTooLarge;
    } else if (goingAway_ || peerStreams_ >= kMaxConcurrentStreams) {
      refuse = RstStatus::kRefusedStream;
    } else {
      state->id = f.streamId;
      state->headers = std::move(*headers);
      state->remoteFin = (f.flags & kFlagFin) != 0;
      state->sendWindow = peerInitialWindow_;
      AddLocked(state);
    }
  }
  if (refuse) {
    Queue({RstStreamFrame{f.streamId, *refuse}}, WhenFull::kWait);
    return Ok();
  }
  onStream(std::make_shared<SpdyStream>(shared_from_this(), std::move(state)));
  return Ok();
}

void Session::ReceiveGoAway(const GoAwayFrame& f, Outbox& out) {
  std::lock_guard lock(mu_);
  if (goingAway_ || closed_) return;
  goingAway_ = true;
  goneAway_.Signal();
  streamSlot_.notify_all();
  // Streams of this side that the peer never took up end here; the peer's
  // own and the ones it took up may still finish.
  std::vector<std::shared_ptr<StreamState>> unseen;
  for (auto& [id, stream] : streams_) {
    if (IsOwnStream(id) && id > f.lastGoodStreamId) unseen.push_back(stream);
  }
  for (auto& stream : unseen) ResetLocked(*stream, std::nullopt, out);
  if (streams_.empty()) {
    out.close = GoneAwayError();
    return;
  }
  drainTimer_ = clock_.AfterFunc(kGoAwayDrainTimeout, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->CloseWithError(
          errors::Newf("SPDY connection closed: its streams did not end within {}s of the peer's GOAWAY",
                       std::chrono::duration_cast<std::chrono::seconds>(kGoAwayDrainTimeout).count()));
    }
  });
}

Status Session::HandleControl(Frame frame, const StreamHandler& onStream) {
  if (auto* f = std::get_if<SynStreamFrame>(&frame)) return ReceiveSynStream(*f, onStream);
  Outbox out;
  // A reply or headers of a stream: fields too large for this side reset it.
  auto streamFields = [&](uint32_t streamId, const std::string& block, bool fin, bool reply) -> Status {
    auto headers = decompressor_.Decompress(block);
    if (!headers && !IsHeaderListTooLarge(headers.error())) return Fail(headers.error());
    std::lock_guard lock(mu_);
    auto it = streams_.find(streamId);
    if (it == streams_.end()) return Ok();
    StreamState& s = *it->second;
    if (!headers) {
      ResetLocked(s, RstStatus::kFrameTooLarge, out);
      return Ok();
    }
    if (reply) s.replied.Signal();
    if (fin) s.remoteFin = true;
    if (reply || fin) WakeBoth(s);
    RetireLocked(s, out);
    return Ok();
  };
  if (auto* f = std::get_if<SynReplyFrame>(&frame)) {
    CS_TRY(streamFields(f->streamId, f->headerBlock, (f->flags & kFlagFin) != 0, true));
  } else if (auto* f = std::get_if<HeadersFrame>(&frame)) {
    CS_TRY(streamFields(f->streamId, f->headerBlock, (f->flags & kFlagFin) != 0, false));
  } else if (auto* f = std::get_if<RstStreamFrame>(&frame)) {
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(f->streamId); it != streams_.end()) ResetLocked(*it->second, std::nullopt, out);
  } else if (auto* f = std::get_if<SettingsFrame>(&frame)) {
    // Every value is checked, the last of each kind applies: a frame full
    // of initial windows must not walk every stream for each of them.
    std::optional<uint32_t> maxStreams;
    std::optional<uint32_t> initialWindow;
    for (const Setting& s : f->settings) {
      if (s.id == SettingId::kMaxConcurrentStreams) maxStreams = s.value;
      if (s.id != SettingId::kInitialWindowSize) continue;
      if (s.value > kMaxSpdyWindow) return Fail(errors::Newf("SPDY initial window {} out of range", s.value));
      initialWindow = s.value;
    }
    std::lock_guard lock(mu_);
    if (maxStreams) {
      peerMaxStreams_ = *maxStreams;
      streamSlot_.notify_all();
    }
    if (initialWindow) {
      const int64_t delta = int64_t{*initialWindow} - peerInitialWindow_;
      peerInitialWindow_ = *initialWindow;
      std::vector<std::shared_ptr<StreamState>> overrun;
      for (auto& [id, stream] : streams_) {
        stream->sendWindow += delta;
        if (stream->sendWindow > kMaxSpdyWindow) overrun.push_back(stream);
        stream->writable.notify_all();
      }
      for (auto& stream : overrun) ResetLocked(*stream, RstStatus::kFlowControlError, out);
    }
  } else if (auto* f = std::get_if<PingFrame>(&frame)) {
    if (!IsOwnStream(f->id)) {
      Queue({*f}, WhenFull::kWait);
      return Ok();
    }
    std::lock_guard lock(mu_);
    if (auto it = pings_.find(f->id); it != pings_.end()) {
      it->second.Signal();
      pings_.erase(it);
    }
  } else if (auto* f = std::get_if<GoAwayFrame>(&frame)) {
    ReceiveGoAway(*f, out);
  } else if (auto* f = std::get_if<WindowUpdateFrame>(&frame)) {
    std::lock_guard lock(mu_);
    if (f->streamId == 0) {
      sendWindow_ += f->delta;
      if (sendWindow_ > kMaxSpdyWindow) return Fail(errors::New("SPDY peer grew the connection window past 2^31-1"));
      WakeConnectionWaiterLocked();
    } else if (auto it = streams_.find(f->streamId); it != streams_.end()) {
      it->second->sendWindow += f->delta;
      if (it->second->sendWindow > kMaxSpdyWindow) {
        ResetLocked(*it->second, RstStatus::kFlowControlError, out);
      } else {
        it->second->writable.notify_all();
      }
    }
  }
  // Unknown control frames are ignored.
  Flush(out, WhenFull::kWait);
  return Ok();
}

SpdyStream::~SpdyStream() {
  Session::Outbox out;
  {
    std::lock_guard lock(session_->mu_);
    StreamState& st = *state_;
    if (!st.reset && !(st.localFin && st.remoteFin)) {
      session_->ResetLocked(st, RstStatus::kCancel, out);
    } else {
      // Ended both ways with bytes unread: nobody reads them now.
      st.recvSize = 0;
      session_->TrimChunksLocked(st);
    }
  }
  session_->Flush(out, Session::WhenFull::kQueue);
}

Status SpdyStream::Close() {
  Session::Outbox out;
  {
    std::lock_guard lock(session_->mu_);
    if (state_->localFin || state_->reset || session_->closed_) return Ok();
    state_->localFin = true;
    // The end goes out before a close that retiring may call for.
    out.frames.emplace_back(DataFrame{state_->id, kFlagFin, {}});
    session_->RetireLocked(*state_, out);
  }
  state_->writable.notify_all();
  session_->Flush(out, Session::WhenFull::kQueue);
  return Ok();
}

const http::Header& SpdyStream::Headers() const { return state_->headers; }

uint32_t SpdyStream::Identifier() const { return state_->id; }

Result<size_t> SpdyStream::Read(std::span<char> buf) {
  Session& s = *session_;
  StreamState& st = *state_;
  std::array<std::span<const char>, kMaxReadChunks> pieces;
  size_t count = 0;
  size_t n = 0;
  {
    std::unique_lock lock(s.mu_);
    // One read at a time copies out.
    st.readable.wait(lock, [&] { return !st.reading && (st.recvSize > 0 || st.remoteFin || st.reset || s.closed_); });
    // What arrived before the connection closed is still read.
    if (st.reset || st.recvSize == 0) return Fail(errors::EndOfStream());
    // The received bytes are copied out without mu_: Serve appends behind
    // them meanwhile, and nothing hands their chunks back.
    size_t at = st.recvHead;
    for (size_t want = std::min(buf.size(), st.recvSize); want > 0 && count < pieces.size(); ++count) {
      const size_t piece = std::min(want, kReceiveChunk - at % kReceiveChunk);
      pieces[count] = {st.chunks[at / kReceiveChunk].get() + at % kReceiveChunk, piece};
      at += piece;
      want -= piece;
      n += piece;
    }
    st.reading = true;
  }
  size_t copied = 0;
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(buf.data() + copied, pieces[i].data(), pieces[i].size());
    copied += pieces[i].size();
  }
  Session::Outbox out;
  {
    std::lock_guard lock(s.mu_);
    st.reading = false;
    // Reset meanwhile: what was copied is dropped with the rest.
    st.readable.notify_all();  // for another read that waits for this one
    if (st.reset) {
      s.TrimChunksLocked(st);
      return Fail(errors::EndOfStream());
    }
    st.recvHead += n;
    st.recvSize -= n;
    for (; st.recvHead >= kReceiveChunk; st.recvHead -= kReceiveChunk) {
      s.GiveChunkLocked(std::move(st.chunks.front()));
      st.chunks.pop_front();
    }
    s.TrimChunksLocked(st);
    // Windows are granted back in halves: fewer updates, never a stall.
    st.recvUnacked += static_cast<int64_t>(n);
    if (!st.remoteFin && st.recvUnacked >= kStreamReceiveWindow / 2) {
      out.frames.emplace_back(WindowUpdateFrame{st.id, static_cast<uint32_t>(st.recvUnacked)});
      st.recvLeft += st.recvUnacked;
      st.recvUnacked = 0;
    }
  }
  s.Flush(out, Session::WhenFull::kQueue);
  return n;
}

Status SpdyStream::Reset() {
  Session::Outbox out;
  {
    std::lock_guard lock(session_->mu_);
    session_->ResetLocked(*state_, RstStatus::kCancel, out);
  }
  session_->Flush(out, Session::WhenFull::kQueue);
  return Ok();
}

Status SpdyStream::Write(std::span<const char> data) {
  Session& s = *session_;
  while (!data.empty()) {
    size_t n = 0;
    {
      std::unique_lock lock(s.mu_);
      StreamState& st = *state_;
      const auto done = [&] { return st.reset || st.localFin || s.closed_; };
      if (!done() && (st.sendWindow <= 0 || s.sendWindow_ <= 0)) {
        ++s.waitingWriters_;
        while (!done() && (st.sendWindow <= 0 || s.sendWindow_ <= 0)) {
          // Only the connection's window is shut: wait in line, to be woken
          // when it opens for this writer, not at every update of it.
          if (st.sendWindow > 0 && !st.awaitingConnection) {
            st.awaitingConnection = true;
            s.connectionWaiters_.push_back(state_);
          }
          st.writable.wait(lock);
          ++s.writerWakeups_;
        }
        --s.waitingWriters_;
        if (st.awaitingConnection) {
          st.awaitingConnection = false;
          std::erase(s.connectionWaiters_, state_);
        }
      }
      if (!done()) {
        n = static_cast<size_t>(
            std::min({static_cast<int64_t>(data.size()), st.sendWindow, s.sendWindow_, int64_t{kMaxDataPerWrite}}));
        st.sendWindow -= static_cast<int64_t>(n);
        s.sendWindow_ -= static_cast<int64_t>(n);
      }
      // What is left of the connection's window is for the next in line.
      s.WakeConnectionWaiterLocked();
      if (s.closed_) return Fail(errors::Wrap(s.closeErr_, "write to a SPDY stream"));
      if (st.reset) return Fail(errors::Newf("SPDY stream {} was reset", st.id));
      if (st.localFin) return Fail(errors::Newf("write to SPDY stream {} after its close", st.id));
    }
    CS_TRY(s.SendData(state_->id, data.first(n)));
    data = data.subspan(n);
  }
  return Ok();
}

Status SpdyStream::Refuse() {
  Session::Outbox out;
  {
    std::lock_guard lock(session_->mu_);
    session_->ResetLocked(*state_, RstStatus::kRefusedStream, out);
  }
  session_->Flush(out, Session::WhenFull::kWait);
  return Ok();
}

Status SpdyStream::Reply() {
  Session& s = *session_;
  if (!s.WaitForRoom()) return Ok();
  // Queued under mu_, so that a reset takes it back (ResetLocked): the peer
  // needs no reply to a stream that is reset, by itself or by this side,
  // before the reply was written. Its fields are compressed when it is.
  std::lock_guard lock(s.mu_);
  if (!state_->reset) s.queue_.Push({SynReplyFrame{state_->id, 0, {}}});
  return Ok();
}

Status SpdyStream::WaitReply(const Context& ctx) {
  WaitAny({state_->replied, session_->life_.ctx().Done(), ctx.Done()});
  std::lock_guard lock(session_->mu_);
  if (state_->reset) return Fail(errors::Newf("SPDY stream {} was reset", state_->id));
  if (state_->replied.Signaled()) return Ok();
  if (session_->closed_) return Fail(session_->closeErr_);
  return Fail(ctx.Err());
}

}  // namespace corvanesync::tunnel

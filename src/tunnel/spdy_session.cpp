#include "tunnel/spdy_session.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace corvanesync::tunnel {

// The receive rings of a session's ended streams, for its next ones: a
// fresh ring is faulted in page by page as data arrives, and one handed
// back to the system is unmapped, which interrupts every core. Keeps at most
// kSpareRings (8 MiB), as many streams as commonly run at once.
class SpdyRingPool {
 public:
  static constexpr size_t kSpareRings = 8;

  std::unique_ptr<char[]> Take() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        std::unique_ptr<char[]> ring = std::move(spare_.back());
        spare_.pop_back();
        return ring;
      }
    }
    return std::make_unique_for_overwrite<char[]>(kStreamReceiveWindow);
  }
  void Give(std::unique_ptr<char[]> ring) {
    std::lock_guard lock(mu_);
    if (spare_.size() < kSpareRings) spare_.push_back(std::move(ring));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> spare_;  // guarded by mu_
};

// One stream's state; guarded by its session's mu_ (headers, id and the
// reply event are fixed at creation).
struct StreamState {
  uint32_t id = 0;
  http::Header headers;
  Event replied;
  // Its reader and its writer wait on these, each woken only by what it
  // waits for: with several streams, one condition for all would wake
  // every stream's threads for every frame.
  std::condition_variable readable;  // data came, the peer ended or reset it, or the session closed
  std::condition_variable writable;  // the windows grew, it ended or was reset, or the session closed
  // Received, not yet read: `recvSize` bytes from `recvHead` on, wrapping
  // around a ring of kStreamReceiveWindow bytes, which flow control keeps
  // them within. Taken from `rings` with the first data and given back when
  // the stream goes; never moved, never cleared (only received bytes are
  // read from it).
  std::shared_ptr<SpdyRingPool> rings;
  std::unique_ptr<char[]> ring;
  size_t recvHead = 0;
  size_t recvSize = 0;
  bool remoteFin = false;
  bool localFin = false;
  bool reset = false;
  int64_t sendWindow = 0;
  int64_t recvLeft = kStreamReceiveWindow;  // what the peer may still send
  int64_t recvUnacked = 0;                  // read, not yet granted back

  ~StreamState() {
    if (ring) rings->Give(std::move(ring));
  }
};

namespace {

constexpr int64_t kMaxSpdyWindow = 0x7fffffff;

// The ring's free room for the next `length` received bytes, in at most two
// pieces (the second where it wraps); the caller has checked the window,
// which keeps them within the ring. Takes the ring with the first data, so
// a stream that only ever gets an empty frame never holds one.
std::array<std::span<char>, 2> FreeRoom(StreamState& s, size_t length) {
  if (length == 0) return {};
  if (!s.ring) s.ring = s.rings->Take();
  const std::span<char> ring(s.ring.get(), kStreamReceiveWindow);
  const size_t tail = (s.recvHead + s.recvSize) % ring.size();
  const size_t first = std::min(length, ring.size() - tail);
  return {ring.subspan(tail, first), ring.first(length - first)};
}

// Moves up to buf.size() received bytes into buf; returns how many.
size_t PopReceived(StreamState& s, std::span<char> buf) {
  size_t n = 0;
  while (n < buf.size() && s.recvSize > 0) {
    const size_t ringSize = kStreamReceiveWindow;
    const size_t piece = std::min({buf.size() - n, s.recvSize, ringSize - s.recvHead});
    std::memcpy(buf.data() + n, s.ring.get() + s.recvHead, piece);
    n += piece;
    s.recvSize -= piece;
    s.recvHead = (s.recvHead + piece) % ringSize;
  }
  return n;
}

Error SessionClosedError() { return errors::New("SPDY connection closed"); }

void WakeBoth(StreamState& s) {
  s.readable.notify_all();
  s.writable.notify_all();
}

// How much a read may bring past the frame being read. A data frame's
// payload is read straight into its stream's ring, and what follows it into
// the read-ahead buffer in the same call: a larger read-ahead takes fewer
// calls, which cost more than copying what they bring.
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
  // ring instead of into this buffer first; a plain socket reads ahead.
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

  // Fills the pieces of `out` in order with the next bytes: those read
  // ahead, then straight from the connection, in calls that read ahead what
  // follows them.
  Status ReadExactly(std::array<std::span<char>, 2> out) {
    for (auto& piece : out) {
      const size_t ahead = std::min(piece.size(), end_ - begin_);
      if (ahead > 0) std::memcpy(piece.data(), buf_.data() + begin_, ahead);
      Consume(ahead);
      piece = piece.subspan(ahead);
    }
    while (!out[0].empty() || !out[1].empty()) {
      // Nothing is read ahead while `out` is not full: the buffer is free.
      const std::span<char> pieces[] = {out[0], out[1], std::span(buf_).first(kSpdyReadAhead)};
      size_t n = CS_TRY(ReadConn(pieces));
      for (auto& piece : out) {
        const size_t took = std::min(n, piece.size());
        piece = piece.subspan(took);
        n -= took;
      }
      end_ = n;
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
      rings_(std::make_shared<SpdyRingPool>()),
      decompressor_(std::move(decompressor)),
      nextPingId_(role == Role::kClient ? 1 : 2),
      lastActivity_(clock.Monotonic()) {}

Session::~Session() {
  CloseWithError(SessionClosedError());
  // Stopped without mu_, which a firing timer takes.
  Timer timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(idleTimer_);
  }
  timer.Stop();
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
      .flags = 0, .settings = {{0, SettingId::kInitialWindowSize, static_cast<uint32_t>(kStreamReceiveWindow)}}};
  if (auto st = s->SendFrame(s->life_.ctx(), settings); !st) {
    s->CloseWithError(st.error());
    return Fail(errors::Wrap(st.error(), "cannot start the SPDY connection"));
  }
  const WindowUpdateFrame grow{0, static_cast<uint32_t>(kSessionReceiveWindow - kInitialWindow)};
  if (auto st = s->SendFrame(s->life_.ctx(), grow); !st) {
    s->CloseWithError(st.error());
    return Fail(errors::Wrap(st.error(), "cannot start the SPDY connection"));
  }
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
  life_.cancel()();
  conn_->Close();
}

Status Session::Close() {
  if (auto turn = writeTurn_.TryHold()) {
    bool open;
    uint32_t last;
    {
      std::lock_guard lock(mu_);
      open = !closed_;
      last = lastPeerStreamId_;
    }
    if (open) {
      writeBuf_.clear();
      AppendFrame(writeBuf_, GoAwayFrame{last, GoAwayStatus::kOk});
      // A peer that no longer reads must not hold the close up.
      ScopedContext bounded(WithTimeout(life_.ctx(), std::chrono::seconds(1)));
      (void)conn_->Write(bounded.ctx(), writeBuf_);
    }
  }
  CloseWithError(SessionClosedError());
  return Ok();
}

void Session::Touch() { lastActivity_.store(clock_.Monotonic(), std::memory_order_relaxed); }

Status Session::SendFrame(const Context& ctx, const Frame& frame) {
  SemaphoreToken turn = CS_TRY(writeTurn_.Hold(ctx));
  writeBuf_.clear();
  AppendFrame(writeBuf_, frame);
  CS_TRY(conn_->Write(ctx, writeBuf_));
  Touch();
  return Ok();
}

Status Session::SendData(uint32_t streamId, uint8_t flags, std::span<const char> data) {
  SemaphoreToken turn = CS_TRY(writeTurn_.Hold(life_.ctx()));
  writeBuf_.clear();
  AppendDataFrameHeader(writeBuf_, streamId, flags, static_cast<uint32_t>(data.size()));
  // The payload goes out from the caller's bytes, not copied behind the header.
  const std::span<const char> pieces[] = {writeBuf_, data};
  CS_TRY(conn_->WriteGathered(life_.ctx(), pieces));
  Touch();
  return Ok();
}

Status Session::SendSynStream(const std::shared_ptr<StreamState>& state) {
  SemaphoreToken turn = CS_TRY(writeTurn_.Hold(life_.ctx()));
  // The ID is taken under the write turn: streams must appear on the wire
  // in the order of their IDs.
  state->id = nextStreamId_;
  nextStreamId_ += 2;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(SessionClosedError());
    state->sendWindow = peerInitialWindow_;
    streams_[state->id] = state;
  }
  std::string block = CS_TRY(compressor_.Compress(state->headers));
  writeBuf_.clear();
  AppendFrame(writeBuf_, SynStreamFrame{.streamId = state->id,
                                        .associatedId = 0,
                                        .priority = 0,
                                        .slot = 0,
                                        .flags = 0,
                                        .headerBlock = std::move(block)});
  CS_TRY(conn_->Write(life_.ctx(), writeBuf_));
  Touch();
  return Ok();
}

Status Session::SendReply(uint32_t streamId) {
  SemaphoreToken turn = CS_TRY(writeTurn_.Hold(life_.ctx()));
  std::string block = CS_TRY(compressor_.Compress(http::Header{}));
  writeBuf_.clear();
  AppendFrame(writeBuf_, SynReplyFrame{streamId, 0, std::move(block)});
  CS_TRY(conn_->Write(life_.ctx(), writeBuf_));
  Touch();
  return Ok();
}

Result<std::shared_ptr<SpdyStream>> Session::OpenStream(const http::Header& headers) {
  auto state = std::make_shared<StreamState>();
  state->rings = rings_;
  state->headers = headers;
  CS_TRY(SendSynStream(state));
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
  if (auto st = SendFrame(ctx, PingFrame{id}); !st) {
    forget();
    return Fail(st.error());
  }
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

void Session::WakeAllLocked() {
  // A stream out of the map is reset or ended both ways: nobody waits on it.
  for (auto& [id, stream] : streams_) WakeBoth(*stream);
}

void Session::RetireLocked(const StreamState& state) {
  if (state.reset || (state.localFin && state.remoteFin)) streams_.erase(state.id);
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
      (void)SendFrame(life_.ctx(), GoAwayFrame{lastPeerStreamId_, GoAwayStatus::kProtocolError});
      CloseWithError(st.error());
      return;
    }
    // The lifetime ends right after closed_ is set; reading its flag takes
    // no lock, where the readers and writers of every stream take mu_.
    if (Closed().Signaled()) return;
  }
}

Status Session::ReceiveData(const FrameHeader& header, SpdyReadAhead& in) {
  const auto length = static_cast<int64_t>(header.length);
  std::shared_ptr<StreamState> target;
  std::shared_ptr<StreamState> refused;
  std::array<std::span<char>, 2> room;
  std::optional<RstStatus> refuse;
  {
    std::lock_guard lock(mu_);
    recvLeft_ -= length;
    if (recvLeft_ < 0) return Fail(errors::New("SPDY peer overran the connection's flow-control window"));
    auto it = streams_.find(header.streamId);
    if (it == streams_.end()) {
      // Data of a stream that is gone still counts against the connection.
      recvUnacked_ += length;
      refuse = RstStatus::kInvalidStream;
    } else {
      StreamState& s = *it->second;
      s.recvLeft -= length;
      if (s.remoteFin) {
        refuse = RstStatus::kStreamAlreadyClosed;
      } else if (s.recvLeft < 0) {
        refuse = RstStatus::kFlowControlError;
      }
      if (refuse) {
        refused = it->second;  // taken before retiring it drops the map's entry
        s.reset = true;
        recvUnacked_ += length;
        RetireLocked(s);
      } else {
        target = it->second;
        room = FreeRoom(s, header.length);
      }
    }
  }
  if (!target) {
    if (refused) WakeBoth(*refused);
    CS_TRY(in.Skip(header.length));
    WakeReaders();
    return SendFrame(life_.ctx(), RstStreamFrame{header.streamId, *refuse});
  }
  // Only this thread writes the ring's free room, and readers look only at
  // what is received, so the payload is read in without mu_.
  CS_TRY(in.ReadExactly(room));
  {
    std::lock_guard lock(mu_);
    StreamState& s = *target;
    if (s.reset) {
      // Reset while its payload arrived: dropped, but granted back.
      recvUnacked_ += length;
    } else {
      s.recvSize += header.length;
      s.remoteFin = (header.flags & kFlagFin) != 0;
      RetireLocked(s);
    }
  }
  if (unwoken_.empty() || unwoken_.back() != target) unwoken_.push_back(std::move(target));
  return Ok();
}

Status Session::HandleControl(Frame frame, const StreamHandler& onStream) {
  if (auto* f = std::get_if<SynStreamFrame>(&frame)) {
    // Every block goes through the decompressor, refused streams' too, or
    // the next block would not inflate.
    http::Header headers = CS_TRY(decompressor_.Decompress(f->headerBlock));
    const bool peerParity = (f->streamId % 2 == 1) == (role_ == Role::kServer);
    if (!peerParity || f->streamId <= lastPeerStreamId_) {
      return Fail(errors::Newf("SPDY peer opened stream {} out of order", f->streamId));
    }
    lastPeerStreamId_ = f->streamId;
    auto state = std::make_shared<StreamState>();
    state->rings = rings_;
    state->id = f->streamId;
    state->headers = std::move(headers);
    state->remoteFin = (f->flags & kFlagFin) != 0;
    {
      std::lock_guard lock(mu_);
      state->sendWindow = peerInitialWindow_;
      streams_[state->id] = state;
    }
    onStream(std::make_shared<SpdyStream>(shared_from_this(), std::move(state)));
    return Ok();
  }
  if (auto* f = std::get_if<SynReplyFrame>(&frame)) {
    CS_TRY(decompressor_.Decompress(f->headerBlock));
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(f->streamId); it != streams_.end()) {
      it->second->remoteFin = (f->flags & kFlagFin) != 0;
      it->second->replied.Signal();
      WakeBoth(*it->second);
      RetireLocked(*it->second);
    }
    return Ok();
  }
  if (auto* f = std::get_if<HeadersFrame>(&frame)) {
    CS_TRY(decompressor_.Decompress(f->headerBlock));
    if (f->flags & kFlagFin) {
      std::lock_guard lock(mu_);
      if (auto it = streams_.find(f->streamId); it != streams_.end()) {
        it->second->remoteFin = true;
        WakeBoth(*it->second);
        RetireLocked(*it->second);
      }
    }
    return Ok();
  }
  if (auto* f = std::get_if<RstStreamFrame>(&frame)) {
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(f->streamId); it != streams_.end()) {
      it->second->reset = true;
      it->second->replied.Signal();
      WakeBoth(*it->second);
      streams_.erase(it);
    }
    return Ok();
  }
  if (auto* f = std::get_if<SettingsFrame>(&frame)) {
    for (const Setting& s : f->settings) {
      if (s.id != SettingId::kInitialWindowSize) continue;
      if (s.value > kMaxSpdyWindow) return Fail(errors::Newf("SPDY initial window {} out of range", s.value));
      std::lock_guard lock(mu_);
      const int64_t delta = int64_t{s.value} - peerInitialWindow_;
      peerInitialWindow_ = s.value;
      for (auto& [id, stream] : streams_) {
        stream->sendWindow += delta;
        stream->writable.notify_all();
      }
    }
    return Ok();
  }
  if (auto* f = std::get_if<PingFrame>(&frame)) {
    const bool own = (f->id % 2 == 1) == (role_ == Role::kClient);
    if (!own) return SendFrame(life_.ctx(), *f);
    std::lock_guard lock(mu_);
    if (auto it = pings_.find(f->id); it != pings_.end()) {
      it->second.Signal();
      pings_.erase(it);
    }
    return Ok();
  }
  if (std::holds_alternative<GoAwayFrame>(frame)) {
    CloseWithError(errors::New("SPDY connection closed by the peer (GOAWAY)"));
    return Ok();
  }
  if (auto* f = std::get_if<WindowUpdateFrame>(&frame)) {
    std::optional<uint32_t> overrun;
    {
      std::lock_guard lock(mu_);
      if (f->streamId == 0) {
        sendWindow_ += f->delta;
        if (sendWindow_ > kMaxSpdyWindow) return Fail(errors::New("SPDY peer grew the connection window past 2^31-1"));
        for (auto& [id, stream] : streams_) stream->writable.notify_all();
      } else if (auto it = streams_.find(f->streamId); it != streams_.end()) {
        it->second->sendWindow += f->delta;
        if (it->second->sendWindow > kMaxSpdyWindow) {
          it->second->reset = true;
          WakeBoth(*it->second);
          streams_.erase(it);
          overrun = f->streamId;
        } else {
          it->second->writable.notify_all();
        }
      }
    }
    if (overrun) return SendFrame(life_.ctx(), RstStreamFrame{*overrun, RstStatus::kFlowControlError});
    return Ok();
  }
  return Ok();  // unknown control frames are ignored
}

Status SpdyStream::Close() {
  {
    std::lock_guard lock(session_->mu_);
    if (state_->localFin || state_->reset || session_->closed_) return Ok();
    state_->localFin = true;
    session_->RetireLocked(*state_);
  }
  state_->writable.notify_all();
  return session_->SendData(state_->id, kFlagFin, {});
}

const http::Header& SpdyStream::Headers() const { return state_->headers; }

uint32_t SpdyStream::Identifier() const { return state_->id; }

Result<size_t> SpdyStream::Read(std::span<char> buf) {
  Session& s = *session_;
  size_t n = 0;
  std::optional<WindowUpdateFrame> streamGrant;
  std::optional<WindowUpdateFrame> sessionGrant;
  {
    std::unique_lock lock(s.mu_);
    StreamState& st = *state_;
    st.readable.wait(lock, [&] { return st.recvSize > 0 || st.remoteFin || st.reset || s.closed_; });
    if (st.reset || s.closed_ || st.recvSize == 0) return Fail(errors::EndOfStream());
    n = PopReceived(st, buf);
    // Nothing more comes into a drained ring once the peer ended the
    // stream: it serves the session's next stream at once, not when the
    // last holder of this one lets it go.
    if (st.remoteFin && st.recvSize == 0 && st.ring) st.rings->Give(std::move(st.ring));
    // Windows are granted back in halves: fewer updates, never a stall.
    st.recvUnacked += static_cast<int64_t>(n);
    if (!st.remoteFin && st.recvUnacked >= kStreamReceiveWindow / 2) {
      streamGrant = WindowUpdateFrame{st.id, static_cast<uint32_t>(st.recvUnacked)};
      st.recvLeft += st.recvUnacked;
      st.recvUnacked = 0;
    }
    s.recvUnacked_ += static_cast<int64_t>(n);
    if (s.recvUnacked_ >= kSessionReceiveWindow / 2) {
      sessionGrant = WindowUpdateFrame{0, static_cast<uint32_t>(s.recvUnacked_)};
      s.recvLeft_ += s.recvUnacked_;
      s.recvUnacked_ = 0;
    }
  }
  if (streamGrant) CS_TRY(s.SendFrame(s.life_.ctx(), *streamGrant));
  if (sessionGrant) CS_TRY(s.SendFrame(s.life_.ctx(), *sessionGrant));
  return n;
}

Status SpdyStream::Reset() {
  bool open;
  {
    std::lock_guard lock(session_->mu_);
    if (state_->reset) return Ok();
    state_->reset = true;
    state_->replied.Signal();
    session_->streams_.erase(state_->id);
    open = !session_->closed_;
  }
  WakeBoth(*state_);
  if (!open) return Ok();
  return session_->SendFrame(session_->life_.ctx(), RstStreamFrame{state_->id, RstStatus::kCancel});
}

Status SpdyStream::Write(std::span<const char> data) {
  Session& s = *session_;
  while (!data.empty()) {
    size_t n;
    {
      std::unique_lock lock(s.mu_);
      StreamState& st = *state_;
      st.writable.wait(
          lock, [&] { return (st.sendWindow > 0 && s.sendWindow_ > 0) || st.reset || st.localFin || s.closed_; });
      if (s.closed_) return Fail(errors::Wrap(s.closeErr_, "write to a SPDY stream"));
      if (st.reset) return Fail(errors::Newf("SPDY stream {} was reset", st.id));
      if (st.localFin) return Fail(errors::Newf("write to SPDY stream {} after its close", st.id));
      n = static_cast<size_t>(
          std::min({static_cast<int64_t>(data.size()), st.sendWindow, s.sendWindow_, int64_t{kMaxDataFrameLength}}));
      st.sendWindow -= static_cast<int64_t>(n);
      s.sendWindow_ -= static_cast<int64_t>(n);
    }
    CS_TRY(s.SendData(state_->id, 0, data.first(n)));
    data = data.subspan(n);
  }
  return Ok();
}

Status SpdyStream::Refuse() {
  {
    std::lock_guard lock(session_->mu_);
    if (session_->closed_) return Ok();
    state_->reset = true;
    session_->streams_.erase(state_->id);
  }
  WakeBoth(*state_);
  return session_->SendFrame(session_->life_.ctx(), RstStreamFrame{state_->id, RstStatus::kRefusedStream});
}

Status SpdyStream::Reply() { return session_->SendReply(state_->id); }

Status SpdyStream::WaitReply(const Context& ctx) {
  WaitAny({state_->replied, session_->life_.ctx().Done(), ctx.Done()});
  std::lock_guard lock(session_->mu_);
  if (state_->reset) return Fail(errors::Newf("SPDY stream {} was reset", state_->id));
  if (state_->replied.Signaled()) return Ok();
  if (session_->closed_) return Fail(session_->closeErr_);
  return Fail(ctx.Err());
}

}  // namespace corvanesync::tunnel

/*
 * Plays a port forwarder for tests: it accepts local TCP connections and carries each as a stream
 * over a tunnel that an agent opened with an HTTP upgrade. Upgrade turns a request into a
 * registered tunnel, while AcceptLoop starts a pump per local connection, which waits for a
 * tunnel, opens a stream and copies bytes both ways. The knobs either script the next upgrade
 * request or act on the tunnels already registered. Handlers, pumps and knobs share their state
 * under one mutex, and one condition variable wakes those who wait for a tunnel, for reading to
 * resume or for the stop.
 */
#include "fakeforwarder/fakeforwarder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/os/platform.h"
#include "base/runtime/error_group.h"
#include "base/runtime/thread.h"
#include "http/server/server.h"
#include "tunnel/connection.h"
#include "tunnel/frame.h"
#include "tunnel/socket_conn.h"

namespace corvanesync::fakeforwarder {

namespace {

constexpr std::string_view kForwarderPath = "/forwarder";
// How long a connection to forward waits for a tunnel before it is closed.
constexpr auto kTunnelWait = std::chrono::seconds(10);

// Whether the whole frames in `frames` include a SYN_STREAM: a control
// frame (high bit) of type 1.
bool HasSynStream(std::string_view frames) {
  // The high bit must be tested, since in a data frame the first four bytes are the stream id:
  // data on stream 1 also has 0 and 1 in bytes 2 and 3.
  while (frames.size() >= tunnel::kFrameHeaderSize) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(frames[i]); };
    if ((byte(0) & 0x80) != 0 && byte(2) == 0 && byte(3) == 1) return true;
    // The payload length is 24 bits, big-endian: bytes 00 01 02 mean 258, so the next frame starts
    // 258 bytes after this header. The min below keeps remove_prefix within the view if the last
    // frame is cut short.
    const size_t length = size_t{byte(5)} << 16 | size_t{byte(6)} << 8 | byte(7);
    frames.remove_prefix(std::min(frames.size(), tunnel::kFrameHeaderSize + length));
  }
  return false;
}

// The forwarder's side of a tunnel's byte connection, with the knobs that
// act on the bytes themselves.
class ForwarderConn final : public http::Conn {
 public:
  // A non-empty `heldHead` goes out with the first SYN_STREAM.
  ForwarderConn(std::unique_ptr<http::Conn> conn, std::string heldHead)
      : conn_(std::move(conn)), held_(std::move(heldHead)), holding_(!held_.empty()) {}

  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    for (;;) {
      const size_t n = CS_TRY(conn_->Read(ctx, buf));
      // Tested after the read, so bytes that arrive for a read already blocked when the tunnel
      // went silent are dropped as well. The loop then keeps draining the connection until a read
      // fails.
      if (!silent_) return n;
    }
  }
  // Each call writes whole frames, never interleaved with Inject's.
  Status Write(const Context& ctx, std::span<const char> data) override {
    const std::span<const char> piece[] = {data};
    return WriteGathered(ctx, piece);
  }
  // Joined in a buffer kept from one write to the next: a fresh one for
  // each write of several frames would be a fresh mapping.
  Status WriteGathered(const Context& ctx, std::span<const std::span<const char>> pieces) override {
    // Reports success, so the session does not notice that its frames go nowhere.
    if (silent_) return Ok();
    std::lock_guard lock(mu_);
    joined_.clear();
    for (const auto& piece : pieces) joined_.append(piece.data(), piece.size());
    if (!holding_) return conn_->Write(ctx, joined_);
    // The frames queue up behind the held head in their order. Looking at the new bytes alone is
    // enough, because a SYN_STREAM in an earlier write would have ended the holding. Head, queued
    // frames and SYN_STREAM then leave in a single write.
    held_.append(joined_);
    if (!HasSynStream(joined_)) return Ok();
    holding_ = false;
    return conn_->Write(ctx, std::exchange(held_, {}));
  }
  void Close() override { conn_->Close(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

  void GoSilent() { silent_ = true; }
  // Writes frames of its own between the session's.
  void Inject(std::string_view frames) {
    // The same lock as in WriteGathered, so these frames land between two writes of the session
    // and not inside one.
    std::lock_guard lock(mu_);
    if (!silent_) (void)conn_->Write(Background(), frames);
  }

 private:
  const std::unique_ptr<http::Conn> conn_;
  std::atomic<bool> silent_{false};
  std::mutex mu_;
  std::string held_;    // guarded by mu_
  std::string joined_;  // guarded by mu_
  bool holding_;        // guarded by mu_
};

std::string Lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Entries are added and never removed while the forwarder lives, so a closed tunnel keeps its
// place and both pointers stay usable without the lock.
struct Tunnel {
  ForwarderConn* conn;  // owned by the connection
  std::unique_ptr<tunnel::Connection> connection;
  bool goingAway = false;
};

struct Refusal {
  int status;
  std::string body;
};

}  // namespace

class FakeForwarder::Impl {
 public:
  explicit Impl(ForwarderOptions options) : options_(std::move(options)) {}

  // The order matters. The stop goes out first, so that the accept loop ends once its socket is
  // shut down. With that thread joined, no new local connection or pump can appear, and closing
  // the tunnels and local sockets ends the reads the remaining pumps are blocked in.
  ~Impl() {
    stop_.Signal();
    if (listener_.valid()) os::ShutdownSocket(listener_.get());
    accepting_ = {};
    serveCtx_.cancel()();
    serving_ = {};
    {
      // Taking mu_ after the stop signal also closes a gap: a waiter that still saw no stop has
      // gone to sleep by the time the lock is free, so the notify below reaches it. The lock must
      // be released before the wait for the pumps, which take it to leave locals_.
      std::lock_guard lock(mu_);
      for (auto& t : tunnels_) (void)t.connection->Close();
      for (auto& local : locals_) local->Close();
    }
    changed_.notify_all();
    (void)pumps_.Wait();
  }

  Status Start() {
    listener_ = CS_TRY(os::ListenLoopback(options_.localPort));
    // Asked of the socket rather than copied from the options, so it is the port really bound.
    localPort_ = CS_TRY(os::LocalPort(listener_.get()));
    server_ = CS_TRY(httpserver::Server::Listen(
        {.address = "127.0.0.1:0", .tls = options_.tls},
        [this](const Context& ctx, httpserver::Request& req, httpserver::ResponseWriter& w) { Upgrade(ctx, req, w); }));
    // Threads start last, when the sockets they use are in place. If a step fails, the destructor
    // copes with the half-started object.
    serving_ = CS_TRY(StartThread([this] { (void)server_->Serve(serveCtx_.ctx()); }));
    accepting_ = CS_TRY(StartThread([this] { AcceptLoop(); }));
    return Ok();
  }

  // Needs server_, so it may be called only after Start has succeeded.
  std::string URL() const {
    return fmt::format("{}://127.0.0.1:{}{}", options_.tls ? "https" : "http", server_->Port(), kForwarderPath);
  }
  int LocalPort() const { return localPort_; }

  void RefuseNext(int status, std::string body) {
    std::lock_guard lock(mu_);
    refusals_.push_back({status, std::move(body)});
  }
  void StallNext() {
    std::lock_guard lock(mu_);
    ++stalls_;
  }
  void CoalesceNext() {
    std::lock_guard lock(mu_);
    coalesce_ = true;
  }
  // With `fin` the connections are closed. Without it they merely go silent and still look open,
  // so OpenTunnels counts them and CurrentTunnel may pick them. Tunnels that come later are not
  // affected.
  void DropTunnels(bool fin) {
    std::lock_guard lock(mu_);
    for (auto& t : tunnels_) {
      if (fin) {
        (void)t.connection->Close();
      } else {
        t.conn->GoSilent();
      }
    }
  }
  // Works by keeping the pumps from reading their streams. A read already under way still finishes
  // and its bytes are passed on, so up to one buffer per stream can slip through after the call.
  void WithholdWindowUpdates(bool withhold) {
    {
      std::lock_guard lock(mu_);
      withhold_ = withhold;
    }
    changed_.notify_all();
  }
  void GoAway() {
    std::string goAway;
    tunnel::AppendFrame(goAway, tunnel::GoAwayFrame{0, tunnel::GoAwayStatus::kOk});
    std::lock_guard lock(mu_);
    for (auto& t : tunnels_) {
      // Marked before the frame goes out, and under mu_: a pump whose stream fails because of the
      // GOAWAY must find the mark in SentGoAway, or it would give up instead of trying another
      // tunnel.
      t.goingAway = true;
      t.conn->Inject(goAway);
    }
  }
  // Headers are recorded before any decision, so refused and stalled requests are included.
  std::vector<http::Header> UpgradeRequests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Counts completed upgrades, closed tunnels included; refused and stalled requests never get
  // this far.
  int Upgrades() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(tunnels_.size());
  }
  int PeakStreams() const { return peakStreams_.load(); }
  // The last request id given out, which is the number of local connections accepted, whether or
  // not a tunnel was found for them.
  int Streams() const {
    std::lock_guard lock(mu_);
    return nextRequestID_;
  }
  int64_t BytesToAgent() const { return bytesToAgent_.load(); }
  int OpenTunnels() const {
    std::lock_guard lock(mu_);
    int open = 0;
    for (const auto& t : tunnels_) open += t.connection->CloseChan().Signaled() ? 0 : 1;
    return open;
  }

 private:
  void Upgrade(const Context& ctx, httpserver::Request& req, httpserver::ResponseWriter& w) {
    std::optional<Refusal> refusal;
    bool stall = false;
    bool coalesce = false;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req.header);
      // A request uses up at most one knob, refusals first, then stalls. After RefuseNext(503,
      // ...) and StallNext(), the first request gets the 503 and the second hangs. A scripted
      // refusal also skips Check; a stall or coalesce is spent even when Check then refuses the
      // request.
      if (!refusals_.empty()) {
        refusal = std::move(refusals_.front());
        refusals_.pop_front();
      } else if (stalls_ > 0) {
        --stalls_;
        stall = true;
      } else {
        coalesce = std::exchange(coalesce_, false);
      }
    }
    if (!refusal) refusal = Check(req);
    if (refusal) {
      w.WriteHeader(refusal->status);
      (void)w.Write(refusal->body);
      return;
    }
    if (stall) {
      // Holds the request without an answer until its context ends or the forwarder stops.
      WaitAny({ctx.Done(), stop_});
      return;
    }
    w.header().Set("Connection", options_.answerConnection);
    w.header().Set("Upgrade", options_.answerUpgrade);
    w.header().Set("X-Stream-Protocol-Version", "PortForwarding-v1");
    std::string heldHead;
    if (coalesce) {
      // The head is written out by hand because WriteHeader would send it at once. ForwarderConn
      // keeps it back, so the agent sees no 101 until the first forwarded connection opens a
      // stream.
      heldHead = "HTTP/1.1 101 Switching Protocols\r\n";
      for (const auto& [name, value] : w.header().Fields()) heldHead += fmt::format("{}: {}\r\n", name, value);
      heldHead += "\r\n";
    } else {
      w.WriteHeader(101);
    }
    auto hijacked = w.Hijack();
    if (!hijacked) return;
    auto conn = std::make_unique<ForwarderConn>(std::move(*hijacked), std::move(heldHead));
    // Taken before the move, as the knobs need the connection later while the session owns it.
    ForwarderConn* raw = conn.get();
    auto connection = tunnel::NewServerConnectionWithPings(
        std::move(conn),
        [](std::shared_ptr<tunnel::Stream>, Event) { return Status(Fail(errors::New("the agent opens no streams"))); },
        Duration::zero(), RealClock());
    if (!connection) return;
    {
      std::lock_guard lock(mu_);
      tunnels_.push_back({raw, std::move(*connection)});
    }
    // Wakes pumps whose local connection came in before there was a tunnel.
    changed_.notify_all();
  }

  // Why an upgrade request is refused, if it is.
  std::optional<Refusal> Check(const httpserver::Request& req) const {
    if (req.method != "POST") return Refusal{405, "the forwarder takes POST"};
    // Compared without regard to case and as a substring, so a list like "keep-alive, Upgrade" is
    // accepted.
    if (Lowered(req.header.Get("Upgrade")).find("spdy/3.1") == std::string::npos ||
        Lowered(req.header.Get("Connection")).find("upgrade") == std::string::npos) {
      return Refusal{400, "not an upgrade to SPDY/3.1"};
    }
    if (req.header.Get("X-Stream-Protocol-Version") != "PortForwarding-v1") {
      return Refusal{400, "unsupported stream protocol"};
    }
    const std::string auth = req.header.Get("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // "Bearer abc" gives "abc"; a missing header, another scheme or an empty token leaves it empty
    // and ends in the 401. Without a tokenValid callback, any token that is not empty will do.
    const std::string token = auth.starts_with(kBearer) ? auth.substr(kBearer.size()) : std::string();
    if (token.empty() || (options_.tokenValid && !options_.tokenValid(token))) {
      return Refusal{401, "missing or invalid bearer token"};
    }
    return std::nullopt;
  }

  void AcceptLoop() {
    for (;;) {
      auto fd = os::Accept(listener_.get());
      // A failed accept ends the loop for good, not just at the stop.
      if (!fd || stop_.Signaled()) return;
      auto local = std::make_shared<tunnel::SocketConn>(std::move(*fd));
      int id = 0;
      {
        std::lock_guard lock(mu_);
        // Registered so that the destructor can close it; the pump takes it out when it is done.
        // Ids start at 1.
        locals_.push_back(local);
        id = ++nextRequestID_;
      }
      // The group joins a pump's thread once it has ended, so that a long
      // run keeps the threads of the connections still open, not of all.
      pumps_.Go([this, local, id](const Context&) {
        Forward(local, id);
        std::lock_guard lock(mu_);
        std::erase(locals_, local);
        return Ok();
      });
    }
  }

  // The newest tunnel still open and not going away, waiting a while for
  // one: a tunnel whose 101 is out may not be registered yet. Null when
  // none comes.
  tunnel::Connection* CurrentTunnel() {
    std::unique_lock lock(mu_);
    tunnel::Connection* current = nullptr;
    changed_.wait_for(lock, kTunnelWait, [&] {
      for (auto& t : tunnels_) {
        // No break, so the last match wins, and that is the newest because tunnels are appended.
        // The pointer outlives the lock: a growing vector moves the owning pointers, not the
        // connections.
        if (!t.goingAway && !t.connection->CloseChan().Signaled()) current = t.connection.get();
      }
      return current != nullptr || stop_.Signaled();
    });
    return current;
  }

  bool SentGoAway(const tunnel::Connection& connection) {
    std::lock_guard lock(mu_);
    return std::ranges::any_of(tunnels_,
                               [&](const Tunnel& t) { return t.connection.get() == &connection && t.goingAway; });
  }

  // Counts a forwarded connection's stream as open for its lifetime.
  class StreamCount {
   public:
    explicit StreamCount(Impl& impl) : impl_(impl) {
      const int open = ++impl_.openStreams_;
      int peak = impl_.peakStreams_.load();
      // A failed exchange reloads `peak`. With 3 open and a peak of 2, another thread may set 4
      // first; the exchange then fails, `peak` becomes 4 and the loop ends without lowering it.
      while (open > peak && !impl_.peakStreams_.compare_exchange_weak(peak, open)) {
      }
    }
    ~StreamCount() { --impl_.openStreams_; }
    StreamCount(const StreamCount&) = delete;
    StreamCount& operator=(const StreamCount&) = delete;

   private:
    Impl& impl_;
  };

  // One forwarded connection: a stream of its own, bytes pumped both ways
  // until both have ended.
  void Forward(const std::shared_ptr<tunnel::SocketConn>& local, int id) {
    const http::Header headers{{"streamType", "data"}, {"requestID", std::to_string(id)}};
    Result<std::shared_ptr<tunnel::Stream>> stream = Fail(errors::New("no tunnel to forward to"));
    // A stream that goes out behind the tunnel's GOAWAY is refused unread:
    // it is opened again on a tunnel not going away.
    for (;;) {
      tunnel::Connection* connection = CurrentTunnel();
      if (!connection) break;
      stream = connection->CreateStream(headers);
      // Any other failure is final, and the local connection is closed. The retry cannot pick the
      // same tunnel again, since CurrentTunnel skips those going away.
      if (stream || !SentGoAway(*connection)) break;
    }
    if (!stream) {
      local->Close();
      return;
    }
    // Declared before the thread, so it is destroyed after the thread is joined: the stream counts
    // as open until both directions have ended.
    const StreamCount counted(*this);
    std::jthread fromAgent([&] {
      char buf[32 * 1024];
      for (;;) {
        {
          std::unique_lock lock(mu_);
          // Checked before each read, so withholding takes hold between two chunks. The stop must
          // end the wait too, or the destructor would wait for this pump forever.
          changed_.wait(lock, [&] { return !withhold_ || stop_.Signaled(); });
        }
        auto n = (*stream)->Read(buf);
        if (!n || !local->Write(Background(), std::span<const char>(buf, *n))) break;
      }
      // Ends the read on the local socket that the other direction may be blocked in.
      local->Close();
    });
    char buf[32 * 1024];
    for (;;) {
      auto n = local->Read(Background(), buf);
      if (!n || !(*stream)->Write(std::span<const char>(buf, *n))) break;
      // Counted after the write succeeded, so bytes of a failed write are left out.
      bytesToAgent_ += static_cast<int64_t>(*n);
    }
    (void)(*stream)->Close();
  }

  const ForwarderOptions options_;
  Event stop_;
  std::atomic<int64_t> bytesToAgent_{0};
  os::UniqueFd listener_;
  int localPort_ = 0;
  std::unique_ptr<httpserver::Server> server_;
  ScopedContext serveCtx_{WithCancel(Background())};
  std::jthread serving_;
  std::jthread accepting_;

  mutable std::mutex mu_;
  // Also notified when Upgrade registers a tunnel, which CurrentTunnel waits for.
  std::condition_variable changed_;                          // withhold_ or stop_ changed
  std::deque<Refusal> refusals_;                             // guarded by mu_
  int stalls_ = 0;                                           // guarded by mu_
  bool coalesce_ = false;                                    // guarded by mu_
  bool withhold_ = false;                                    // guarded by mu_
  std::vector<http::Header> requests_;                       // guarded by mu_
  std::vector<Tunnel> tunnels_;                              // guarded by mu_
  std::vector<std::shared_ptr<tunnel::SocketConn>> locals_;  // guarded by mu_: of the open connections
  int nextRequestID_ = 0;                                    // guarded by mu_
  std::atomic<int> openStreams_{0};
  std::atomic<int> peakStreams_{0};
  // One member per forwarded connection; never fails.
  ErrorGroup pumps_{Background()};
};

Result<std::unique_ptr<FakeForwarder>> FakeForwarder::Start(ForwarderOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  // On failure the Impl is destroyed on the way out, which stops whatever had been started.
  CS_TRY(impl->Start());
  return std::unique_ptr<FakeForwarder>(new FakeForwarder(std::move(impl)));
}

FakeForwarder::FakeForwarder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
FakeForwarder::~FakeForwarder() = default;

std::string FakeForwarder::URL() const { return impl_->URL(); }
int FakeForwarder::LocalPort() const { return impl_->LocalPort(); }
void FakeForwarder::RefuseNext(int status, std::string body) { impl_->RefuseNext(status, std::move(body)); }
void FakeForwarder::StallNext() { impl_->StallNext(); }
void FakeForwarder::CoalesceNext() { impl_->CoalesceNext(); }
void FakeForwarder::DropTunnels(bool fin) { impl_->DropTunnels(fin); }
void FakeForwarder::WithholdWindowUpdates(bool withhold) { impl_->WithholdWindowUpdates(withhold); }
void FakeForwarder::GoAway() { impl_->GoAway(); }
std::vector<http::Header> FakeForwarder::UpgradeRequests() const { return impl_->UpgradeRequests(); }
int FakeForwarder::Upgrades() const { return impl_->Upgrades(); }
int FakeForwarder::OpenTunnels() const { return impl_->OpenTunnels(); }
int FakeForwarder::PeakStreams() const { return impl_->PeakStreams(); }
int FakeForwarder::Streams() const { return impl_->Streams(); }
int64_t FakeForwarder::BytesToAgent() const { return impl_->BytesToAgent(); }

}  // namespace corvanesync::fakeforwarder

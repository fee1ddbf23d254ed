#include "tunnel/client.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/os/platform.h"
#include "tunnel/buffer_pool.h"
#include "tunnel/socket_conn.h"
#include "tunnel/stream_handler.h"
#include "tunnel/upgrade.h"

namespace corvanesync::tunnel {

namespace {

constexpr Duration kStreamCreationTimeout = std::chrono::seconds(30);
// How long a bridge whose local side ended, or that failed, waits for the
// other direction.
constexpr Duration kBridgeGrace = std::chrono::milliseconds(500);
// What one read of either side may take: one data frame's worth. A bridge
// holds one per direction, so at the most streams a tunnel carries (512)
// they stay within 64 MiB. Only what a read brings is touched.
constexpr size_t kBridgeBuffer = 64 * 1024;
// The bridges' buffer pairs kept for the next bridges once theirs have
// ended (2 MiB): enough that connections forwarded a few at a time, one
// after another, map nothing; few enough that what many streams held open
// at once is given back when they end.
constexpr size_t kBridgeBuffersKept = 16;

struct CopyResult {
  bool toStream;  // the direction local connection -> stream
  Status status;
};

class portForwardClientImpl final : public PortForwarderClient, public DataForwarder {
 public:
  portForwardClientImpl(logging::Logger log, Config config)
      : log_(std::move(log)),
        requestDecorator_(std::move(config.Decorator)),
        forwardAddr_(std::move(config.ForwardAddr)),
        forwardPort_(config.ForwardPort),
        dial_(std::move(config.Dial)),
        clock_(*config.TimeSource) {
    auto pieces = RoundTripperFor(config.Transport, config.Debug ? &log_ : nullptr,
                                  GetNewStreamHandler(streams_, lifetime_.ctx()), clock_);
    dialer_ = NewDialer(pieces.transport, pieces.upgrader, config.DialMethod, config.DialEndpoint);
  }

  ~portForwardClientImpl() override {
    (void)Close();
    lifetime_.cancel()();
    streams_.Close();
  }

  Status Close() override {
    stopChan_.TrySend(true);
    std::shared_ptr<Connection> conn;
    std::vector<std::shared_ptr<Connection>> draining;
    {
      std::lock_guard lock(mu_);
      conn = std::exchange(streamConn_, nullptr);
      draining = std::exchange(draining_, {});
    }
    for (const auto& d : draining) (void)d->Close();
    if (!conn) return Ok();
    return conn->Close();
  }

  bool Ready() const override {
    std::lock_guard lock(mu_);
    return streamConn_ != nullptr;
  }

  void StartForwarding(const Context& ctx, Duration minRetryInterval, Duration maxRetryInterval) override {
    int attempt = 1;
    Duration retryIn = minRetryInterval;
    for (;;) {
      bool goneAway = false;
      const Status last = connectToRemote(ctx, goneAway);
      const Error lastErr = last ? Error() : last.error();
      log_.Debug().Err(lastErr).Msg("Connection interrupted");
      // A tunnel that ended soon after it stood is dialed again after the
      // minimum; a failed dial or a long tunnel doubles the delay.
      const bool shortLived = lastSuccessfulConnectAt_ && clock_.Now() - *lastSuccessfulConnectAt_ < minRetryInterval;
      if (shortLived) {
        retryIn = minRetryInterval;
      } else if (attempt != 1 && !goneAway) {
        retryIn = std::min(maxRetryInterval, 2 * retryIn);
      }
      // A forwarder going away forwards nothing more on its tunnel: every
      // request waits for the next one, which is dialed at once (unless the
      // one going away stood only briefly: no storm of dials).
      const Duration wait = goneAway && !shortLived ? Duration::zero() : retryIn;
      {
        auto retrying = log_.Debug();
        retrying.Int("attempt", attempt);
        if (lastSuccessfulConnectAt_) {
          retrying.Time("last-success-at", *lastSuccessfulConnectAt_);
        } else {
          retrying.Str("last-success-at", "<never>");
        }
        retrying.Dur("retry-in", wait).Msg("Retrying connection");
      }
      Timer timer = wait > Duration::zero() ? clock_.NewTimer(wait) : Timer();
      const Event& due = wait > Duration::zero() ? timer.Done() : SignaledEvent();
      switch (WaitAny({stopChan_.Readable(), ctx.Done(), due})) {
        case 0:
          timer.Stop();
          log_.Debug().Msg("Forwarding stopped");
          return;
        case 1:
          timer.Stop();
          log_.Debug().Err(lastErr).Msg("Context finished");
          return;
        default:
          ++attempt;
          continue;
      }
    }
  }

  Status CopyToStream(const Context& ctx, std::shared_ptr<Stream> stream) override;

 private:
  // `goneAway`: the tunnel's peer said it is going away; the tunnel is left
  // to finish its streams on its own.
  Status connectToRemote(const Context& ctx, bool& goneAway) {
    static const std::vector<std::string> kProtocols{"PortForwarding-v1"};
    auto dialed = dialer_->Dial(requestDecorator_, kProtocols);
    if (!dialed) return Fail(errors::Newf("error upgrading connection: {}", dialed.error().Message()));
    std::shared_ptr<Connection> conn = std::move(dialed->conn);
    {
      std::lock_guard lock(mu_);
      streamConn_ = conn;
    }
    lastSuccessfulConnectAt_ = clock_.Now();
    auto handler =
        std::make_shared<HTTPStreamHandler>(log_, conn, streams_, kStreamCreationTimeout, *this, tasks_, clock_);
    handler->Run(ctx);
    goneAway = conn->GoAwayChan().Signaled();
    // Closed once: by Close, or here when Close did not take it first.
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      if (streamConn_ == conn) {
        streamConn_ = nullptr;
        mine = true;
        if (goneAway) draining_.push_back(conn);
      }
    }
    if (!mine) return Ok();
    if (!goneAway) {
      (void)conn->Close();
      return Ok();
    }
    // Its bridges go on until their streams end; the session closes after
    // the last (or once its drain time is up).
    tasks_.Go([this, conn](const Context&) {
      (void)WaitAny({conn->CloseChan(), lifetime_.ctx().Done()});
      retireDrained(conn);
      return Ok();
    });
    return Ok();
  }

  // Closes a tunnel that went away, unless Close took it first.
  void retireDrained(const std::shared_ptr<Connection>& conn) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find(draining_.begin(), draining_.end(), conn);
      if (it == draining_.end()) return;
      draining_.erase(it);
    }
    (void)conn->Close();
  }

  const logging::Logger log_;
  Channel<bool> stopChan_{1};
  StreamQueue streams_{1};
  const RequestDecorator requestDecorator_;
  const std::string forwardAddr_;
  const int forwardPort_;
  const std::function<Result<os::UniqueFd>()> dial_;
  std::unique_ptr<Dialer> dialer_;
  mutable std::mutex mu_;
  std::shared_ptr<Connection> streamConn_;  // guarded by mu_
  // Guarded by mu_: tunnels whose peer went away, finishing their streams.
  std::vector<std::shared_ptr<Connection>> draining_;
  std::optional<WallTime> lastSuccessfulConnectAt_;
  Clock& clock_;
  ScopedContext lifetime_{WithCancel(Background())};
  BufferPool bridgeBuffers_{2 * kBridgeBuffer, kBridgeBuffersKept};
  // The monitor and bridge tasks; joined before anything above goes.
  ErrorGroup tasks_{Background()};
};

Status portForwardClientImpl::CopyToStream(const Context& ctx, std::shared_ptr<Stream> stream) {
  const std::string address = dial_ ? "in-process" : fmt::format("{}:{}", forwardAddr_, forwardPort_);
  auto fd = dial_ ? dial_() : os::DialTCP4(forwardAddr_, forwardPort_);
  if (!fd) {
    (void)stream->Close();
    const Error err = dial_ ? fd.error() : errors::NetOp("dial", "tcp4", address, fd.error());
    return Fail(errors::Newf("failed to dial {}: {}", forwardPort_, err.Message()));
  }
  SocketConn local(std::move(*fd));
  auto buffers = bridgeBuffers_.Take();
  if (!buffers) {
    local.Close();
    (void)stream->Close();
    return Fail(errors::Wrap(buffers.error(), "no memory for the bridge"));
  }
  Channel<CopyResult> results(2);
  std::jthread toStream([&] {
    log_.Debug()
        .Int("stream-id", stream->Identifier())
        .Str("address", address)
        .Msg("PortForward copying data from client to stream");
    const std::span<char> buf = buffers->bytes().first(kBridgeBuffer);
    Status st = Ok();
    for (;;) {
      auto n = local.Read(Background(), buf);
      if (!n) {
        if (!errors::IsEOF(n.error())) st = Fail(n.error());
        break;
      }
      if (st = stream->Write(buf.first(*n)); !st) break;
    }
    (void)results.TrySend({true, std::move(st)});
  });
  std::jthread fromStream([&] {
    log_.Debug()
        .Int("stream-id", stream->Identifier())
        .Str("address", address)
        .Msg("PortForward copying data from stream to client");
    const std::span<char> buf = buffers->bytes().last(kBridgeBuffer);
    Status st = Ok();
    for (;;) {
      auto n = stream->Read(buf);
      if (!n) {
        if (!errors::IsEOF(n.error())) st = Fail(n.error());
        break;
      }
      if (st = local.Write(Background(), buf.first(*n)); !st) break;
    }
    // The local server sees the end of the request and may still answer.
    if (st) local.CloseWrite();
    (void)results.TrySend({false, std::move(st)});
  });

  // The bridge also ends with the client: a local side that never answers
  // must not hold its destruction.
  const ScopedContext bridge(WithCancel(ctx));
  const auto endWithClient = lifetime_.ctx().OnDone([&bridge] { bridge.cancel()(); });
  Status result = Ok();
  bool finished[2] = {false, false};  // local -> stream, stream -> local
  if (WaitAny({bridge.ctx().Done(), results.Readable()}) == 0) {
    log_.Debug().Msg("PortForward cancelled (one direction)");
    result = Fail(bridge.ctx().Err());
  } else {
    const CopyResult first = *results.TryReceive();
    finished[first.toStream ? 0 : 1] = true;
    log_.Debug().Msg("PortForward stopped (one direction)");
    // The stream side ended cleanly first: the local side's answer is still
    // to come, however long it takes. Otherwise it gets a short grace.
    Timer grace = !first.toStream && first.status ? Timer() : clock_.NewTimer(kBridgeGrace);
    const int got = WaitAny({bridge.ctx().Done(), grace.Done(), results.Readable()});
    grace.Stop();
    if (got == 0) {
      log_.Debug().Msg("PortForward cancelled");
      result = Fail(bridge.ctx().Err());
    } else if (got == 1) {
      log_.Debug().Msg("PortForward timed out waiting to close the connection");
      result = first.status;
    } else {
      log_.Debug().Msg("PortForward stopped forwarding in both directions");
      const CopyResult second = *results.TryReceive();
      finished[second.toStream ? 0 : 1] = true;
      result = !first.status ? first.status : second.status;
    }
  }
  local.Close();
  (void)stream->Close();
  if (!finished[0] || !finished[1]) {
    // The stream's peer may never end its side: the stream is let go, so
    // that its copy ends too.
    (void)stream->Reset();
  }
  return result;
}

}  // namespace

Result<std::unique_ptr<PortForwarderClient>> New(Config& config, const logging::Logger& log) {
  if (auto parsed = boost::urls::parse_uri(config.DialEndpoint); !parsed) {
    return Fail(errors::Newf("failed to parse DialEndpoint URL: {}", parsed.error().message()));
  }
  if (config.DialMethod.empty()) return Fail(errors::New("empty DialMethod"));
  if (config.ForwardPort <= 0) return Fail(errors::New("invalid ForwardPort"));
  if (config.ForwardAddr.empty()) config.ForwardAddr = "127.0.0.1";
  return std::unique_ptr<PortForwarderClient>(std::make_unique<portForwardClientImpl>(log, config));
}

}  // namespace corvanesync::tunnel

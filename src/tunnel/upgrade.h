// The tunnel's upgrade: one HTTP request to the forwarder endpoint, answered
// 101, turned into the multiplexed SPDY/3.1 connection that the rest of the
// tunnel runs on.
//
// The SpdyRoundTripper is the HTTP transport of the upgrade request. It dials
// through the standard transport's raw mode (http::Transport::DialRaw), so the
// proxies of the environment and the TLS settings are libcurl's, writes the
// request itself, reads the answer's head, and keeps the raw connection for
// NewConnection, which checks the answer and starts the multiplexer on it.
//
// Unlike a plain buffered reader, which would keep what it read past the
// head to itself, every byte read past the 101 head (the forwarder's first
// frames may come in the same packet) is handed on to the multiplexer.
#pragma once

#include <memory>
#include <mutex>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "http/client/transport.h"
#include "tunnel/httpstream.h"

namespace corvanesync::tunnel {

// Turns the answer to an upgrade request into a multiplexed connection.
class Upgrader {
 public:
  virtual ~Upgrader() = default;
  // Succeeds for a 101 answer whose first Connection value contains
  // "upgrade" and whose first Upgrade value contains "spdy/3.1" (both in
  // any case). Otherwise reads the answer's body and fails with "unable to
  // upgrade connection: <body, trimmed>" ("unable to read error from server
  // response" when the body cannot be read), closing the connection.
  virtual Result<std::unique_ptr<Connection>> NewConnection(http::StreamResponse& answer) = 0;
};

struct RoundTripperConfig {
  // Makes the raw connections: a standard transport, whose TLS settings
  // decide whom the tunnel trusts. Must not be null.
  std::shared_ptr<http::Transport> dialer = nullptr;
  // How long dialing, sending the request and reading the answer's head may
  // take together, and then the body of a refusal.
  Duration answerTimeout = std::chrono::seconds(30);
  Duration pingPeriod = std::chrono::seconds(5);
  // Receives the streams the forwarder opens.
  NewStreamHandler newStreamHandler = nullptr;
  // Times the answer and the pings; must outlive the round tripper and the
  // connections it makes.
  Clock* clock = &RealClock();
};

class SpdyRoundTripper final : public http::Transport, public Upgrader {
 public:
  // A standard transport as `config.dialer` is replaced by one like it that
  // accepts no TLS version before 1.2; a transport of another kind is used
  // as it is.
  explicit SpdyRoundTripper(RoundTripperConfig config);

  // The TLS settings of the connections it dials; null when its dialer is
  // not a standard transport.
  const certificates::TLSClientConfig* TLSClientConfig() const;

  // Sends the upgrade request: a copy of `req` with "Connection: Upgrade"
  // and "Upgrade: SPDY/3.1" added; `req.url` is the endpoint. The scheme
  // "http" is dialed over plain TCP (port 80 by default), any other over TLS
  // (443 by default for "https", no default otherwise). Returns once the
  // answer's head is in; the connection is kept for NewConnection (a 101
  // answer has no body), or read for the body of a refusal.
  Result<http::StreamResponse> Stream(const Context& ctx, const http::Request& req) override;
  // Stream, with the body read whole.
  Result<http::Response> Do(const Context& ctx, const http::Request& req) override;

  Result<std::unique_ptr<Connection>> NewConnection(http::StreamResponse& answer) override;

 private:
  const RoundTripperConfig config_;
  // Dials the connections: the failure to make it comes with every dial.
  const Result<std::shared_ptr<http::Transport>> dialer_;
  std::mutex mu_;
  // The connection of the last 101 answer, until NewConnection takes it.
  std::unique_ptr<http::Conn> conn_;  // guarded by mu_
};

// What RoundTripperFor builds.
struct RoundTrippers {
  // The transport that sends the upgrade request: the SpdyRoundTripper, or
  // the request debugger around it.
  std::shared_ptr<http::Transport> transport;
  // Always the SpdyRoundTripper.
  std::shared_ptr<Upgrader> upgrader;
};

// The upgrade transport over `dialer` with a ping period of 5 s; with a
// `debugLogger`, its requests and answers are logged (URL, request headers
// with authorization masked, answer status and headers).
RoundTrippers RoundTripperFor(std::shared_ptr<http::Transport> dialer, const logging::Logger* debugLogger,
                              NewStreamHandler newStreamHandler, Clock& clock);

}  // namespace corvanesync::tunnel

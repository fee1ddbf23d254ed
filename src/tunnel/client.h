// The tunnel client: keeps one tunnel open from the agent to the platform's
// forwarder endpoint and bridges every stream the forwarder opens to a new
// local connection: a TCP connection to one local port, or whatever the
// configuration's Dial opens (the agent hands each stream to its sync
// master's server inside the process). When a tunnel ends,
// for whatever reason, it dials again after a delay that doubles from a
// minimum to a maximum, until it is closed or its context ends. When the
// forwarder says it is going away (GOAWAY), the next tunnel is dialed at
// once and carries the new streams while the old one finishes its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/os/unique_fd.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "http/client/transport.h"
#include "tunnel/dialer.h"

namespace corvanesync::tunnel {

struct Config {
  // The forwarder endpoint's URL: "http" is dialed over plain TCP, any
  // other scheme over TLS.
  std::string DialEndpoint = {};
  // The upgrade request's method; must not be empty.
  std::string DialMethod = {};
  // The local host every stream is bridged to; empty: "127.0.0.1" (written
  // back by New).
  std::string ForwardAddr = {};
  int ForwardPort = 0;
  // Opens the local connection of a stream's bridge (a connected stream
  // socket) in place of a TCP connection to ForwardAddr:ForwardPort; null:
  // that TCP connection. Called from the bridge's thread.
  std::function<Result<os::UniqueFd>()> Dial = nullptr;
  // Called on every upgrade request just before it is sent (the agent sets
  // its current bearer token).
  RequestDecorator Decorator = nullptr;
  // Logs every upgrade request and its answer, authorization masked.
  bool Debug = false;
  // The standard transport the tunnel dials through: its TLS settings say
  // whom it trusts; proxies come from the environment. Must not be null.
  std::shared_ptr<http::Transport> Transport = nullptr;
  // Times the delays, pings and answers; must outlive the client.
  Clock* TimeSource = &RealClock();
};

class PortForwarderClient {
 public:
  virtual ~PortForwarderClient() = default;
  // Raises the stop signal and closes the current tunnel, if any, returning
  // the error of that close. Never blocks.
  virtual Status Close() = 0;
  // True from a successful upgrade until that tunnel ends or its forwarder
  // says it is going away.
  virtual bool Ready() const = 0;
  // The reconnect loop, on the caller's thread: returns once the stop
  // signal or the end of `ctx` is seen while it waits between tunnels.
  virtual void StartForwarding(const Context& ctx, Duration minRetryInterval, Duration maxRetryInterval) = 0;
};

// Fails with "failed to parse DialEndpoint URL: ...", "empty DialMethod" or
// "invalid ForwardPort", in that order. No network input or output.
Result<std::unique_ptr<PortForwarderClient>> New(Config& config, const logging::Logger& log);

}  // namespace corvanesync::tunnel

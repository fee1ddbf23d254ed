// Dialing the tunnel: builds the upgrade request, lets the caller decorate
// it (the agent adds its bearer token), sends it and negotiates the
// multiplexed connection.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/errors/error.h"
#include "http/client/transport.h"
#include "tunnel/httpstream.h"
#include "tunnel/upgrade.h"

namespace corvanesync::tunnel {

// Called on every upgrade request just before it is sent.
using RequestDecorator = std::function<void(http::Request&)>;

struct Dialed {
  std::unique_ptr<Connection> conn;
  // The answer's first "X-Stream-Protocol-Version", empty when absent; not
  // compared with what was asked.
  std::string protocol;
};

// Dials a multiplexed connection.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // One upgrade request with one "X-Stream-Protocol-Version" per protocol,
  // in order. Fails with "error creating request: ..." when the request
  // cannot be built, "error sending request: ..." when it gets no answer,
  // and with the upgrader's own error when the answer is no upgrade.
  virtual Result<Dialed> Dial(const RequestDecorator& decorator, std::span<const std::string> protocols) = 0;
};

// Sends with `client` (the upgrade transport, or the request debugger
// around it) and negotiates with `upgrader`.
std::unique_ptr<Dialer> NewDialer(std::shared_ptr<http::Transport> client, std::shared_ptr<Upgrader> upgrader,
                                  std::string method, std::string url);

}  // namespace corvanesync::tunnel

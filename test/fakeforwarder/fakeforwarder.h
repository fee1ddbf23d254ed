// A simulated forwarder endpoint of the platform: the far end of the
// agent's tunnel, for tests and the simulated platform.
//
// It answers the agent's upgrade request (POST, "Upgrade: SPDY/3.1",
// "X-Stream-Protocol-Version: PortForwarding-v1" and a bearer token it
// accepts) with 101 and runs the server side of the SPDY connection. For
// every TCP connection it accepts on its local port it opens a stream to the
// agent ("streamType: data", a new "requestID") and pumps bytes both ways,
// keeping to the agent's limit of concurrent streams; the agent never opens
// streams. Knobs script refusals, silence, a 101 sent together with the
// first stream, dropped tunnels, withheld window updates and a GOAWAY.
//
// All methods are safe from any thread while it runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/certificates/tls_config.h"
#include "base/errors/error.h"
#include "http/client/header.h"

namespace corvanesync::fakeforwarder {

struct ForwarderOptions {
  // TLS with these; plain HTTP without.
  std::optional<certificates::TLSServerConfig> tls = std::nullopt;
  // Whether an upgrade's bearer token is accepted; null: any non-empty one.
  std::function<bool(std::string_view token)> tokenValid = nullptr;
  // Where connections to forward are accepted (0: any free port).
  int localPort = 0;
  // The values of the 101 answer's Connection and Upgrade headers.
  std::string answerConnection = "Upgrade";
  std::string answerUpgrade = "SPDY/3.1";
};

class FakeForwarder {
 public:
  static Result<std::unique_ptr<FakeForwarder>> Start(ForwarderOptions options);
  ~FakeForwarder();
  FakeForwarder(const FakeForwarder&) = delete;
  FakeForwarder& operator=(const FakeForwarder&) = delete;

  // "https://127.0.0.1:<port>/forwarder" ("http://..." without TLS).
  std::string URL() const;
  // The port whose connections are forwarded to the agent.
  int LocalPort() const;

  // The next upgrade request is answered with `status` and `body`.
  void RefuseNext(int status, std::string body);
  // The next upgrade request gets no answer while the forwarder runs.
  void StallNext();
  // The next accepted upgrade's 101 head is held back and goes out in one
  // write with the first stream's SYN_STREAM (and the frames before it).
  void CoalesceNext();
  // Ends every tunnel: with FIN, closing the connection; without, going
  // silent (whatever the agent sends is dropped, nothing is sent), as a
  // connection cut somewhere on the way looks.
  void DropTunnels(bool fin);
  // While set, the streams' data from the agent is not read, so no window
  // update goes back and the agent's writes stall once the window is full.
  void WithholdWindowUpdates(bool withhold);
  // Sends GOAWAY on every open tunnel, as a forwarder about to go away
  // does: their streams go on, and new connections are forwarded only on a
  // tunnel that comes after.
  void GoAway();

  // The header of every upgrade request so far, refused ones included.
  std::vector<http::Header> UpgradeRequests() const;
  // Upgrades answered 101 so far, and the tunnels of them not yet closed.
  // A tunnel counts a moment after its 101 went out: an agent that has its
  // connection waits for the count to show it.
  int Upgrades() const;
  int OpenTunnels() const;
  // The most streams to the agent open at once so far, one per forwarded
  // connection.
  int PeakStreams() const;
  // The streams opened to the agent so far.
  int Streams() const;
  // The bytes of forwarded connections sent on streams to the agent so far.
  int64_t BytesToAgent() const;

  class Impl;

 private:
  explicit FakeForwarder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanesync::fakeforwarder

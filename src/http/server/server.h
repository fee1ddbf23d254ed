// The HTTP server core on Boost.Beast, shared by the sync REST API, the
// metrics endpoints and the simulated cluster and platform.
//
// A server listens on one address, plain or TLS; a small pool of threads
// accepts, and each connection is then served by a thread of its own, so
// that handlers may block (long polls, driver calls) like the rest of the
// system. Timeouts: reading a request header 15 s after its first byte; the
// whole request, and an idle keep-alive connection, 30 s; handler and answer
// 1 h. A connection whose timeout passes is closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/certificates/tls_config.h"
#include "base/errors/error.h"
#include "base/os/unique_fd.h"
#include "base/runtime/context.h"
#include "http/server/request.h"

namespace corvanesync::httpserver {

struct ServerOptions {
  // "host:port" ("[::1]:0" for IPv6); port 0 picks a free port.
  std::string address = "127.0.0.1:0";
  // TLS when set. With client CAs, a client certificate, when presented,
  // must verify against them (a client without one passes the handshake),
  // and the verified chain reaches handlers in Request::peer_certificates.
  std::optional<certificates::TLSServerConfig> tls = std::nullopt;
  int accept_threads = 2;
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds write_timeout = std::chrono::hours(1);
  size_t max_header_bytes = size_t{1} << 20;
  // A request with a larger body is answered 413.
  size_t max_body_bytes = size_t{256} << 20;
  // Runs once a request's head is read, before its body is (nullptr:
  // none): it may answer the request at once (a refusal costs no body and
  // no "100 Continue"), or bound its body and give the handler's context.
  // A request refused with a body still to come ends its connection. With
  // a head step, only its bound applies (max_body_bytes when it gives none).
  HeadFunc head = nullptr;
  // Asked, once a request's header is read, for a watcher of its body
  // (nullptr: none); the request then carries it to the handler. Only a
  // body with a Content-Length is watched, and not one short enough to be
  // kept inside a std::string itself: that one would move with the string.
  std::function<std::shared_ptr<BodyWatcher>(const Request& head)> watch_body = nullptr;
};

// Whether Listen takes `address` ("host:port" with an IP address as the
// host, an IPv6 one in brackets), with Listen's message when it does not.
// Binds nothing.
Status CheckAddress(std::string_view address);

class Server {
 public:
  // Binds the address and prepares TLS; nothing is accepted before Serve.
  // Fails on a bad address, a port in use or unusable TLS settings.
  static Result<std::unique_ptr<Server>> Listen(ServerOptions options, ServeFunc handler);
  ~Server();  // closes everything at once

  // The bound port and "host:port".
  int Port() const;
  std::string Address() const;

  // Accepts and serves until `ctx` ends, then closes the listener and every
  // connection at once (requests in flight are cut, their contexts
  // cancelled); or until Shutdown has finished. Returns the listener's
  // error, if any, or the refusal to start its threads. Call once.
  Status Serve(const Context& ctx);

  // Stops accepting, closes idle connections and lets requests in flight
  // finish until `ctx` ends; then closes the rest as Serve does.
  void Shutdown(const Context& ctx);

  // Serves `conn`, a connected stream socket that this process made (one
  // end of a socket pair), as it serves an accepted connection but in
  // plain HTTP whatever the TLS settings: its requests carry
  // Request::in_process and `remote` as their address. Possible from
  // Listen until the server stops (then: "server stopped"); never blocks.
  Status ServeConnection(os::UniqueFd conn, std::string remote);

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanesync::httpserver

#include "http/server/server.h"

#include "base/runtime/thread.h"
#include "base/utils/strings.h"
#include "http/client/percent.h"
#include "http/server/conn_writer.h"
#include "http/server/hangup_watcher.h"
#include "http/server/server_conn.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace corvanesync::httpserver {

// The connection, its answer and the hang-up watch (server_conn.h and the
// headers beside it) are the server's own parts.
using namespace detail;

namespace {

// "host:port" as Listen takes it: an IP address as the host (an IPv6 one
// in brackets), empty for every IPv4 interface.
Result<tcp::endpoint> ParseAddress(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(errors::Newf("address {}: missing port", addr));
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port_number = 0;
  auto port_text = addr.substr(colon + 1);
  auto [_, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port_number);
  if (perr != std::errc() || port_number < 0 || port_number > 65535) {
    return Fail(errors::Newf("address {}: invalid port", addr));
  }
  error_code ec;
  asio::ip::address ip =
      host.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(host, ec);
  if (ec) return Fail(errors::Newf("address {}: invalid host {}", addr, host));
  return tcp::endpoint(ip, static_cast<unsigned short>(port_number));
}

}  // namespace

Status CheckAddress(std::string_view address) {
  CS_CHECK(ParseAddress(address));
  return Ok();
}

class Server::Impl {
 public:
  Impl(ServerOptions o, ServeFunc h) : opts(std::move(o)), handler(std::move(h)) {
    // Requests get contexts of the server's own, ended only after their
    // connections are cut, so none answers once serving has ended.
    auto [sctx, cancel] = WithCancel(Background());
    serve_ctx = sctx;
    serve_cancel = cancel;
  }

  Status Bind() {
    const tcp::endpoint ep = CS_TRY(ParseAddress(opts.address));
    error_code ec;
    auto fail = [&](std::string_view op) {
      return Fail(errors::NetOp("listen", "tcp", opts.address, errors::Syscall(op, errors::Errno(ec.value()))));
    };
    acceptor.open(ep.protocol(), ec);
    if (ec) return fail("socket");
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) return fail("bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    bound = acceptor.local_endpoint(ec);
    return Ok();
  }

  Status SetUpTls() {
    if (!opts.tls) return Ok();
    const auto& cfg = *opts.tls;
    if (cfg.certificate_pem.empty() || cfg.key_pem.empty()) {
      return Fail(errors::New("tls: a server needs a certificate and its key"));
    }
    try {
      sslctx.emplace(ssl::context::tls_server);
      sslctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
      sslctx->use_certificate_chain(asio::buffer(cfg.certificate_pem));
      sslctx->use_private_key(asio::buffer(cfg.key_pem), ssl::context::pem);
      if (!cfg.client_cas_pem.empty()) {
        sslctx->add_certificate_authority(asio::buffer(cfg.client_cas_pem));
        // Every CA of the text, not only the first, is trusted.
        X509_STORE* store = SSL_CTX_get_cert_store(sslctx->native_handle());
        BIO* bio = BIO_new_mem_buf(cfg.client_cas_pem.data(), static_cast<int>(cfg.client_cas_pem.size()));
        int added = 0;
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
          X509_STORE_add_cert(store, cert);
          X509_free(cert);
          ++added;
        }
        BIO_free(bio);
        ERR_clear_error();
        if (added == 0) return Fail(errors::New("Invalid certificate"));
        // A client without a certificate passes; one with a bad one does not.
        sslctx->set_verify_mode(ssl::verify_peer);
      }
    } catch (const boost::system::system_error& e) {
      return Fail(errors::Newf("tls: {}", e.what()));
    }
    return Ok();
  }

  void Accept() {
    acceptor.async_accept(conn_executor, asio::bind_executor(accept_strand, [this](error_code ec, tcp::socket sock) {
                            if (ec) {
                              if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
                              // Out of descriptors and the like: try again shortly, without
                              // holding the strand, so that a close can still come through.
                              accept_retry.expires_after(std::chrono::milliseconds(10));
                              accept_retry.async_wait(asio::bind_executor(accept_strand, [this](error_code wait_ec) {
                                if (!wait_ec && acceptor.is_open()) Accept();
                              }));
                              return;
                            }
                            error_code remote_ec;
                            auto remote = sock.remote_endpoint(remote_ec);
                            (void)StartConnection(std::move(sock), remote_ec ? std::string() : FormatEndpoint(remote),
                                                  false);
                            Accept();
                          }));
  }

  // Serves `sock` on a thread of its own; fails, cutting it, when the
  // server stops or no thread starts.
  Status StartConnection(tcp::socket sock, std::string remote, bool in_process) {
    auto c = std::make_shared<Connection>();
    error_code ec;
    c->remote = std::move(remote);
    c->fd = sock.native_handle();
    c->in_process = in_process;
    if (!in_process) sock.set_option(tcp::no_delay(true), ec);
    c->wire = std::make_unique<Wire>(std::move(sock));
    std::lock_guard lock(mu);
    ReapLocked();
    if (stopping) {
      c->Cut();
      return Fail(errors::New("server stopped"));
    }
    auto started = StartThread([this, c] { ServeConnection(c); });
    if (!started) {
      // Out of threads: this client is turned away, the next may fare better.
      c->Cut();
      return Fail(started.error());
    }
    conns[c.get()] = c;
    threads[c.get()] = std::move(*started);
    return Ok();
  }

  Status Adopt(os::UniqueFd fd, std::string remote) {
    // Only the descriptor is used, by blocking calls, so any stream
    // socket serves in the place of a TCP one.
    tcp::socket sock(conn_executor);
    error_code ec;
    sock.assign(tcp::v4(), fd.get(), ec);
    if (ec) return Fail(SystemError("assign", remote, ec));
    fd.release();
    return StartConnection(std::move(sock), std::move(remote), true);
  }

  // Joins the threads of connections that have ended. Called with mu held.
  void ReapLocked() {
    for (auto& t : finished) t.join();
    finished.clear();
  }

  void EndConnection(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu);
    conns.erase(c.get());
    if (auto it = threads.find(c.get()); it != threads.end()) {
      finished.push_back(std::move(it->second));
      threads.erase(it);
    }
    if (threads.empty() && drained) std::exchange(drained, std::nullopt)->Signal();
  }

  // Signalled once no connection is served any more (at once when none is).
  Event Drained() {
    std::lock_guard lock(mu);
    if (threads.empty()) return SignaledEvent();
    if (!drained) drained.emplace();
    return *drained;
  }

  void ServeConnection(std::shared_ptr<Connection> c) {
    RunConnection(*c);
    c->ClearDeadline();
    c->Forget();
    if (c->wire) {
      error_code ec;
      c->wire->sock.shutdown(tcp::socket::shutdown_both, ec);
      c->wire->sock.close(ec);
    }
    EndConnection(c);
  }

  void RunConnection(Connection& c) {
    Wire& w = *c.wire;
    std::vector<std::string> peer_chain;
    error_code ec;
    if (sslctx && !c.in_process) {
      auto session = TlsSocket::New(sslctx->native_handle(), w.sock.native_handle(), ec);
      if (!session) return;
      w.tls = std::make_unique<TlsStream>(TlsStream{std::move(session)});
      c.SetDeadline(opts.read_header_timeout);
      w.tls->s->Handshake(ec);
      if (ec) return;
      SSL* s = w.tls->s->native_handle();
      if (SSL_get0_peer_certificate(s) && SSL_get_verify_result(s) == X509_V_OK) {
        if (STACK_OF(X509)* chain = SSL_get0_verified_chain(s)) {
          for (int i = 0; i < sk_X509_num(chain); ++i) peer_chain.push_back(X509ToPem(sk_X509_value(chain, i)));
        }
      }
    }
    beast::flat_buffer buf;
    for (;;) {
      {
        std::lock_guard lock(c.mu);
        c.idle = true;
      }
      if (draining) return;
      // Waiting for the first byte is bounded by the idle timeout and the
      // rest of the header by its own. Over TLS the stream may already hold
      // the next request unseen by the socket, so the header read itself
      // waits, under the idle timeout.
      if (w.tls) {
        c.SetDeadline(opts.read_timeout);
      } else if (buf.size() == 0) {
        c.SetDeadline(opts.read_timeout);
        w.sock.wait(tcp::socket::wait_read, ec);
        if (ec) return;
      }
      {
        std::lock_guard lock(c.mu);
        c.idle = false;
      }
      if (draining) return;
      auto started = std::chrono::steady_clock::now();
      if (!w.tls && buf.size() == 0) {
        // The socket is readable: this takes what has arrived, without waiting.
        buf.commit(w.sock.read_some(buf.prepare(kReadSize), ec));
        if (ec) return;
      }
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
      // A head step bounds the body itself, once it has seen the head.
      parser.body_limit(opts.head ? boost::none : boost::optional<std::uint64_t>(opts.max_body_bytes));
      auto read_header = [&](auto& s) { return bhttp::read_header(s, buf, parser, ec); };
      if (w.tls) {
        w.With(read_header);
      } else {
        ReadArrivedFirst(c, w, opts.read_header_timeout, ec, read_header);
      }
      if (ec == bhttp::error::header_limit) return WriteSimple(w, "431 Request Header Fields Too Large");
      // A declared Content-Length over the limit is refused with the header.
      if (ec == bhttp::error::body_limit) return RefuseBody(c, w, "413 Request Entity Too Large");
      if (ec) return;
      auto& msg = parser.get();

      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      std::string_view target = req.target;
      size_t qm = target.find('?');
      req.raw_path = std::string(target.substr(0, qm));
      // A malformed path is answered once the body is read, so that the
      // client is reading by then.
      auto path = http::PercentDecode(req.raw_path);
      if (path) req.path = std::move(*path);
      if (qm != std::string_view::npos) req.raw_query = std::string(target.substr(qm + 1));
      for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
      req.remote_addr = c.remote;
      req.tls = w.tls != nullptr;
      req.in_process = c.in_process;
      req.peer_certificates = peer_chain;
      // The time the head took; a head step's own time is not counted.
      const auto head_read =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // The request's context; its handler's is this one or one made from it.
      const ScopedContext request(WithCancel(serve_ctx));
      std::optional<Context> handler_ctx;
      size_t body_limit = opts.max_body_bytes;
      if (opts.head && path) {
        HeadVerdict verdict;
        // Keep-alive only when no body is left unread behind the head.
        bool keep_alive = msg.keep_alive() && parser.is_done();
        // The step may wait (a credential checked elsewhere); reading the
        // body sets the read deadline again.
        c.SetDeadline(opts.write_timeout);
        {
          HangupWatch watch(hangups, c.fd, request.cancel());
          ConnWriter writer(c, watch, buf, req.method == "HEAD", keep_alive);
          verdict = opts.head(request.ctx(), req, writer);
          watch.Stop();
          if (!verdict.admitted) keep_alive = writer.Finish() && writer.keep_alive();
        }
        if (!verdict.admitted) {
          if (keep_alive) continue;
          return LingeringClose(c, w);
        }
        handler_ctx = std::move(verdict.admitted);
        body_limit = verdict.max_body_bytes.value_or(body_limit);
      }
      if (opts.head) {
        if (parser.content_length() && *parser.content_length() > body_limit) {
          return RefuseBody(c, w, "413 Request Entity Too Large");
        }
        parser.body_limit(body_limit);  // a chunked body is counted as it comes
      }
      if (utils::EqualFold(std::string_view(msg[bhttp::field::expect]), "100-continue") && !parser.is_done()) {
        std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        w.With([&](auto& s) { return asio::write(s, asio::buffer(cont), ec); });
        if (ec) return;
      }
      if (opts.watch_body && path && parser.content_length() && *parser.content_length() > std::string().capacity()) {
        req.body_watcher = opts.watch_body(req);
      }

      ReadArrivedFirst(c, w, std::max(opts.read_timeout - head_read, std::chrono::milliseconds(1)), ec,
                       [&](auto& s) { ReadBody(s, buf, parser, req.body_watcher.get(), ec); });
      if (ec == bhttp::error::body_limit) return RefuseBody(c, w, "413 Request Entity Too Large");
      if (ec) return;
      c.SetDeadline(opts.write_timeout);
      if (!path) return WriteSimple(w, "400 Bad Request");
      req.body = std::move(msg.body());

      {
        HangupWatch watch(hangups, c.fd, request.cancel());
        ConnWriter writer(c, watch, buf, req.method == "HEAD", msg.keep_alive());
        handler(handler_ctx ? *handler_ctx : request.ctx(), req, writer);
        watch.Stop();
        request.cancel()();
        if (writer.hijacked()) return;
        if (!writer.Finish() || !writer.keep_alive()) return;
      }
    }
  }

  // Reads the rest of a request whose header has been read, telling
  // `watcher`, if any, of each stretch of the body that arrives.
  template <class Stream>
  static void ReadBody(Stream& s, beast::flat_buffer& buf, bhttp::request_parser<bhttp::string_body>& parser,
                       BodyWatcher* watcher, error_code& ec) {
    if (!watcher) {
      bhttp::read(s, buf, parser, ec);
      return;
    }
    while (!parser.is_done()) {
      bhttp::read_some(s, buf, parser, ec);
      if (ec) return;
      watcher->Arrived(parser.get().body());
    }
  }

  // Runs `read` (a Beast read of a request's header, or of the rest of it)
  // on the bytes already in the buffer; only when they do not hold all it
  // needs is `deadline` set and the connection read. Requests mostly arrive
  // whole, and then their reading arms no timer.
  template <class Read>
  static void ReadArrivedFirst(Connection& c, Wire& w, std::chrono::milliseconds deadline, error_code& ec, Read read) {
    if (!w.tls) {
      ArrivedBytes none;
      read(none);
      if (ec != asio::error::would_block) return;
      ec.clear();
    }
    c.SetDeadline(deadline);
    w.With(read);
  }

  // Answers `status_line` to a request whose body is left unread, and ends
  // the connection.
  static void RefuseBody(Connection& c, Wire& w, std::string_view status_line) {
    WriteSimple(w, status_line);
    LingeringClose(c, w);
  }

  // Ends a connection whose client may still be sending a body that was
  // refused. Closing at once would reset the connection, and the reset can
  // overtake the answer on its way: so stop sending, then drop what still
  // arrives, for a short while at most, until the client closes.
  static void LingeringClose(Connection& c, Wire& w) {
    error_code ec;
    w.sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    c.SetDeadline(kLingerTime);
    std::array<char, kReadSize> sink;
    while (!ec) w.sock.read_some(asio::buffer(sink), ec);
  }

  // Cuts idle connections (all of them when `all`).
  void CutConnections(bool all) {
    std::lock_guard lock(mu);
    for (auto& [_, c] : conns) {
      bool idle;
      {
        std::lock_guard cl(c->mu);
        idle = c->idle;
      }
      if (all || idle) c->Cut();
    }
  }

  void StopAccepting() {
    asio::post(accept_strand, [this] {
      error_code ec;
      acceptor.close(ec);
      accept_retry.cancel();
    });
  }

  void Stop() {
    // Serve and Shutdown both stop the server: the second waits for the
    // first rather than joining the same threads again.
    std::lock_guard stopping_lock(stop_mu);
    {
      std::lock_guard lock(mu);
      if (stopped_all) return;
      stopping = true;
    }
    StopAccepting();
    // Cut before cancelling, so that no handler answers after the end.
    CutConnections(true);
    serve_cancel();
    ioc.stop();
    for (auto& t : io_threads) t.join();
    io_threads.clear();
    // The stop can come before the close posted above has run (always when
    // no accept thread started), which would leave the listener queueing
    // clients that nobody accepts. No handler runs any more: close it here.
    {
      error_code ec;
      acceptor.close(ec);
    }
    WaitAny({Drained()});
    std::lock_guard lock(mu);
    ReapLocked();
    stopped_all = true;
    stopped.Signal();
  }

  ServerOptions opts;
  ServeFunc handler;
  // The connections' sockets belong to a context that never runs. Each
  // connection is served with blocking calls on its own thread; in the
  // accept threads' context every segment that arrives on a connection,
  // and every time its send buffer drains, would wake an accept thread
  // for nothing (the reactor watches all the sockets of its context).
  // Declared first: the sockets go before it.
  asio::io_context conn_ioc;
  asio::any_io_executor conn_executor{conn_ioc.get_executor()};
  asio::io_context ioc;
  // The accept threads run handlers side by side; the listener takes one
  // operation at a time, so accepting and closing it go through a strand.
  asio::strand<asio::io_context::executor_type> accept_strand{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{accept_strand};
  tcp::endpoint bound;
  std::optional<ssl::context> sslctx;
  std::vector<std::jthread> io_threads;
  HangupWatcher hangups;

  Context serve_ctx = Background();
  CancelFunc serve_cancel;
  std::atomic<bool> draining{false};
  Event shutdown_requested;
  Event stopped;

  std::mutex stop_mu;            // one Stop at a time
  std::mutex mu;                 // guards the fields below
  std::optional<Event> drained;  // made by the first waiter, signalled when threads empties
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns;
  std::unordered_map<Connection*, std::jthread> threads;
  std::vector<std::jthread> finished;
  bool stopping = false;
  bool stopped_all = false;
  bool serving = false;
};

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, ServeFunc handler) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(handler));
  CS_CHECK(impl->SetUpTls());
  CS_CHECK(impl->Bind());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { impl_->Stop(); }

int Server::Port() const { return impl_->bound.port(); }
std::string Server::Address() const { return FormatEndpoint(impl_->bound); }

Status Server::Serve(const Context& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.serving || s.stopping) return Fail(errors::New("server already served"));
    s.serving = true;
  }
  s.Accept();
  for (int i = 0; i < std::max(1, s.opts.accept_threads); ++i) {
    auto started = StartThread([&s] { s.ioc.run(); });
    if (!started) {
      s.Stop();
      return Fail(started.error());
    }
    s.io_threads.push_back(std::move(*started));
  }
  WaitAny({ctx.Done(), s.shutdown_requested, s.stopped});
  s.Stop();
  return Ok();
}

Status Server::ServeConnection(os::UniqueFd conn, std::string remote) {
  return impl_->Adopt(std::move(conn), std::move(remote));
}

void Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  s.draining = true;
  s.StopAccepting();
  s.CutConnections(false);
  WaitAny({s.Drained(), ctx.Done()});
  s.shutdown_requested.Signal();
  s.Stop();
}

}  // namespace corvanesync::httpserver

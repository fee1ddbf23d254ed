#include "pkg/httpserver/server.h"

#include "pkg/http/percent.h"
#include "pkg/httpserver/tls_socket.h"
#include "pkg/os/unique_fd.h"
#include "pkg/os/waker.h"
#include "pkg/runtime/thread.h"
#include "pkg/utils/strings.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace corvanesync::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kWriteBuffer = 64 * 1024;

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

Error SystemError(std::string_view op, std::string_view remote, const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return errors::EndOfStream();
  Error inner = ec.category() == boost::system::system_category()
                    ? errors::Syscall(op, errors::Errno(ec.value()))
                    : errors::New(ec.message());
  return errors::NetOp(op, "tcp", remote, inner);
}

std::string X509ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// A TlsSocket as the synchronous stream Beast and asio::write expect.
struct TlsStream {
  std::unique_ptr<TlsSocket> s;

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() > 0) return s->ReadSome({static_cast<char*>(b.data()), b.size()}, ec);
    }
    ec.clear();
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      if (b.size() > 0) return s->WriteSome({static_cast<const char*>(b.data()), b.size()}, ec);
    }
    ec.clear();
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// The socket of one connection and, with TLS, the session over it.
struct Wire {
  explicit Wire(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  std::unique_ptr<TlsStream> tls;

  template <class F>
  auto With(F&& f) {
    return tls ? f(*tls) : f(sock);
  }
};

// One accepted connection, as the server tracks it.
struct Connection {
  std::unique_ptr<Wire> wire;
  std::string remote;
  int fd = -1;
  std::atomic<bool> closed{false};
  // Orders Cut against Forget, so that no shutdown lands on the number
  // once the descriptor has been closed or handed over.
  std::mutex cut_mu;
  std::mutex mu;  // guards deadline and idle
  Timer deadline;
  bool idle = true;

  // Cuts the connection; a thread blocked on it wakes with an error.
  void Cut() {
    std::lock_guard lock(cut_mu);
    if (!closed.exchange(true)) ::shutdown(fd, SHUT_RDWR);
  }
  // The server gives the descriptor up (it is about to be closed, or a
  // handler took it over): Cut leaves it alone from now on, since its
  // number may soon name another socket of the process.
  void Forget() {
    std::lock_guard lock(cut_mu);
    closed = true;
  }
  void SetDeadline(std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    deadline.Stop();
    deadline = RealClock().AfterFunc(d, [this] { Cut(); });
  }
  void ClearDeadline() {
    std::lock_guard lock(mu);
    deadline.Stop();
  }
};

// Cancels the context of a request whose client hangs up while its handler
// runs (a long poll for a client that is gone). One thread watches every
// busy connection for the peer's end of stream or a reset, not for data, so
// pipelined requests stay unread and raise nothing.
class HangupWatcher {
 public:
  HangupWatcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (auto w = os::Waker::New()) wake_.emplace(std::move(*w));
  }
  ~HangupWatcher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    if (wake_) wake_->Wake();
    if (thread_.joinable()) thread_.join();
  }

  // Watches `fd` until Unwatch; returns the watch's id, 0 when the socket
  // cannot be watched (the request then simply runs unwatched).
  uint64_t Watch(int fd, CancelFunc cancel) {
    std::lock_guard lock(mu_);
    if (!epoll_.valid() || !wake_ || stopping_) return 0;
    if (!thread_.joinable()) {
      epoll_event ev{.events = EPOLLIN, .data = {.u64 = 0}};
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_->fd(), &ev) != 0) return 0;
      auto started = StartThread([this] { Run(); });
      if (!started) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, wake_->fd(), nullptr);
        return 0;
      }
      thread_ = std::move(*started);
    }
    uint64_t id = ++last_id_;
    epoll_event ev{.events = EPOLLRDHUP | EPOLLONESHOT, .data = {.u64 = id}};
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watches_.emplace(id, std::move(cancel));
    return id;
  }

  // Stops watching. Called before `fd` is closed or handed over, so that
  // the number names the same socket.
  void Unwatch(int fd, uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    watches_.erase(id);
  }

 private:
  void Run() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events, 64, -1);
      std::vector<CancelFunc> hung_up;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        for (int i = 0; i < n; ++i) {
          if (auto it = watches_.find(events[i].data.u64); it != watches_.end()) hung_up.push_back(it->second);
        }
      }
      // Outside the lock: a context's callbacks may do anything.
      for (const auto& cancel : hung_up) cancel();
    }
  }

  const os::UniqueFd epoll_;
  std::optional<os::Waker> wake_;  // none when no eventfd could be made: nothing is watched
  std::mutex mu_;  // guards the fields below and the epoll set
  std::jthread thread_;
  bool stopping_ = false;
  uint64_t last_id_ = 0;
  std::unordered_map<uint64_t, CancelFunc> watches_;
};

// The watch of one request, ended by the handler's return or a take-over.
class HangupWatch {
 public:
  HangupWatch(HangupWatcher& w, int fd, CancelFunc cancel) : w_(w), fd_(fd), id_(w.Watch(fd, std::move(cancel))) {}
  ~HangupWatch() { Stop(); }
  void Stop() { w_.Unwatch(fd_, std::exchange(id_, 0)); }

 private:
  HangupWatcher& w_;
  int fd_;
  uint64_t id_;
};

// A connection a handler took over.
class HijackedConn final : public http::Conn {
 public:
  HijackedConn(std::unique_ptr<Wire> wire, std::string pending, std::string remote)
      : wire_(std::move(wire)), pending_(std::move(pending)), remote_(std::move(remote)), fd_(wire_->sock.native_handle()) {}
  ~HijackedConn() override {
    Close();
    error_code ec;
    wire_->sock.close(ec);
  }

  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    auto reg = ctx.OnDone([this] { Close(); });
    if (closed_) return Fail(ClosedError(ctx, "read"));
    {
      std::lock_guard lock(pending_mu_);
      if (!pending_.empty()) {
        size_t n = std::min(buf.size(), pending_.size());
        std::memcpy(buf.data(), pending_.data(), n);
        pending_.erase(0, n);
        return n;
      }
    }
    // Reads and writes run side by side, over TLS too: a tunnel waits for
    // the peer on one thread while it sends on another.
    error_code ec;
    size_t n = wire_->With([&](auto& s) { return s.read_some(asio::buffer(buf.data(), buf.size()), ec); });
    if (ec) return Fail(closed_ ? ClosedError(ctx, "read") : SystemError("read", remote_, ec));
    return n;
  }

  Status Write(const Context& ctx, std::span<const char> data) override {
    auto reg = ctx.OnDone([this] { Close(); });
    if (closed_) return Fail(ClosedError(ctx, "write"));
    error_code ec;
    wire_->With([&](auto& s) { return asio::write(s, asio::buffer(data.data(), data.size()), ec); });
    if (ec) return Fail(closed_ ? ClosedError(ctx, "write") : SystemError("write", remote_, ec));
    return Ok();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    if (wire_->tls) wire_->tls->s->Close();
    ::shutdown(fd_, SHUT_RDWR);
  }
  std::string RemoteAddr() const override { return remote_; }

 private:
  Error ClosedError(const Context& ctx, std::string_view op) const {
    return errors::NetOp(op, "tcp", remote_, ctx.Err() ? ctx.Err() : errors::New("use of closed network connection"));
  }

  std::unique_ptr<Wire> wire_;
  std::mutex pending_mu_;
  std::string pending_;
  std::string remote_;
  int fd_;
  std::atomic<bool> closed_{false};
};

// Answers one request on its connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Connection& c, HangupWatch& watch, beast::flat_buffer& read_buf, bool head, bool keep_alive)
      : c_(c), watch_(watch), read_buf_(read_buf), head_(head), keep_alive_(keep_alive) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  Status Write(std::string_view data) override {
    if (hijacked_) return Fail(errors::New("write on a connection that was taken over"));
    if (status_ == 0) status_ = 200;
    if (!AllowsBody() || data.empty()) return Ok();
    if (!sent_) {
      buf_.append(data);
      if (buf_.size() >= kWriteBuffer) return Flush();
      return Ok();
    }
    return SendBody(data);
  }

  Status Flush() override {
    if (hijacked_) return Fail(errors::New("flush on a connection that was taken over"));
    if (status_ == 0) status_ = 200;
    if (sent_) return Ok();
    chunked_ = AllowsBody() && !header_.Has("Content-Length");
    std::string out = Head();
    std::string body;
    body.swap(buf_);
    CS_CHECK(Send(out));
    if (!body.empty()) return SendBody(body);
    return Ok();
  }

  Result<std::unique_ptr<http::Conn>> Hijack() override {
    if (hijacked_) return Fail(errors::New("connection already taken over"));
    if (status_ != 0 && !sent_) {
      std::string out = Head();
      CS_CHECK(Send(out));
    }
    hijacked_ = true;
    watch_.Stop();
    c_.Forget();
    auto data = read_buf_.data();
    std::string pending(static_cast<const char*>(data.data()), data.size());
    return std::unique_ptr<http::Conn>(std::make_unique<HijackedConn>(std::move(c_.wire), std::move(pending), c_.remote));
  }

  // Completes the answer after the handler returned.
  Status Finish() {
    if (hijacked_) return Ok();
    if (status_ == 0) status_ = 200;
    if (!sent_) {
      if (AllowsBody()) header_.Set("Content-Length", std::to_string(buf_.size()));
      std::string out = Head();
      if (!head_) out += buf_;
      return Send(out);
    }
    if (chunked_ && !head_) return Send("0\r\n\r\n");
    return Ok();
  }

  bool hijacked() const { return hijacked_; }
  bool keep_alive() const { return keep_alive_ && !failed_; }

 private:
  bool AllowsBody() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  std::string Head() {
    if (utils::EqualFold(header_.Get("Connection"), "close")) keep_alive_ = false;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status_))));
    for (const auto& [name, value] : header_.Fields()) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (!keep_alive_ && !header_.Has("Connection") && status_ != 101) out += "Connection: close\r\n";
    out += "\r\n";
    sent_ = true;
    return out;
  }

  Status SendBody(std::string_view data) {
    if (head_) return Ok();
    if (!chunked_) return Send(data);
    std::string chunk = fmt::format("{:x}\r\n", data.size());
    chunk += data;
    chunk += "\r\n";
    return Send(chunk);
  }

  Status Send(std::string_view bytes) {
    error_code ec;
    c_.wire->With([&](auto& s) { return asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec); });
    if (ec) {
      failed_ = true;
      return Fail(SystemError("write", c_.remote, ec));
    }
    return Ok();
  }

  Connection& c_;
  HangupWatch& watch_;
  beast::flat_buffer& read_buf_;
  bool head_;
  bool keep_alive_;
  Header header_;
  int status_ = 0;
  bool sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
  std::string buf_;
};

void WriteSimple(Wire& w, std::string_view status_line) {
  std::string out = fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status_line);
  error_code ec;
  w.With([&](auto& s) { return asio::write(s, asio::buffer(out), ec); });
}

}  // namespace

std::optional<std::string> Request::Query(std::string_view key) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    // A pair with a malformed escape is skipped, as if it were not there.
    auto name = http::PercentDecode(pair.substr(0, eq), true);
    if (!name || *name != key) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = http::PercentDecode(pair.substr(eq + 1), true);
    if (!value) continue;
    return std::move(*value);
  }
  return std::nullopt;
}

class Server::Impl {
 public:
  Impl(ServerOptions o, ServeFunc h) : opts(std::move(o)), handler(std::move(h)) {}

  Status Bind() {
    std::string_view addr = opts.address;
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
    asio::ip::address ip = host.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(host, ec);
    if (ec) return Fail(errors::Newf("address {}: invalid host {}", addr, host));
    tcp::endpoint ep(ip, static_cast<unsigned short>(port_number));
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
    acceptor.async_accept(asio::bind_executor(accept_strand, [this](error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        // Out of descriptors and the like: keep accepting once it passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Accept();
        return;
      }
      StartConnection(std::move(sock));
      Accept();
    }));
  }

  void StartConnection(tcp::socket sock) {
    auto c = std::make_shared<Connection>();
    error_code ec;
    auto remote = sock.remote_endpoint(ec);
    c->remote = ec ? std::string() : FormatEndpoint(remote);
    c->fd = sock.native_handle();
    sock.set_option(tcp::no_delay(true), ec);
    c->wire = std::make_unique<Wire>(std::move(sock));
    std::lock_guard lock(mu);
    ReapLocked();
    if (stopping) {
      c->Cut();
      return;
    }
    auto started = StartThread([this, c] { ServeConnection(c); });
    if (!started) {
      // Out of threads: this client is turned away, the next may fare better.
      c->Cut();
      return;
    }
    conns[c.get()] = c;
    threads[c.get()] = std::move(*started);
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
    if (sslctx) {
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
      if (!w.tls) c.SetDeadline(opts.read_header_timeout);
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
      parser.body_limit(opts.max_body_bytes);
      w.With([&](auto& s) { return bhttp::read_header(s, buf, parser, ec); });
      if (ec == bhttp::error::header_limit) return WriteSimple(w, "431 Request Header Fields Too Large");
      // A declared Content-Length over the limit is refused with the header.
      if (ec == bhttp::error::body_limit) return WriteSimple(w, "413 Request Entity Too Large");
      if (ec) return;
      auto& msg = parser.get();
      if (utils::EqualFold(std::string_view(msg[bhttp::field::expect]), "100-continue")) {
        std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        w.With([&](auto& s) { return asio::write(s, asio::buffer(cont), ec); });
        if (ec) return;
      }
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      c.SetDeadline(std::max(opts.read_timeout - elapsed, std::chrono::milliseconds(1)));
      w.With([&](auto& s) { return bhttp::read(s, buf, parser, ec); });
      if (ec == bhttp::error::body_limit) return WriteSimple(w, "413 Request Entity Too Large");
      if (ec) return;
      c.SetDeadline(opts.write_timeout);

      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      std::string_view target = req.target;
      size_t qm = target.find('?');
      auto path = http::PercentDecode(target.substr(0, qm));
      if (!path) return WriteSimple(w, "400 Bad Request");
      req.path = std::move(*path);
      if (qm != std::string_view::npos) req.raw_query = std::string(target.substr(qm + 1));
      for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(msg.body());
      req.remote_addr = c.remote;
      req.tls = w.tls != nullptr;
      req.peer_certificates = peer_chain;

      {
        auto [rctx, cancel] = WithCancel(serve_ctx);
        HangupWatch watch(hangups, c.fd, cancel);
        ConnWriter writer(c, watch, buf, req.method == "HEAD", msg.keep_alive());
        handler(rctx, req, writer);
        watch.Stop();
        cancel();
        if (writer.hijacked()) return;
        if (!writer.Finish() || !writer.keep_alive()) return;
      }
    }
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
    WaitAny({Drained()});
    std::lock_guard lock(mu);
    ReapLocked();
    stopped_all = true;
    stopped.Signal();
  }

  ServerOptions opts;
  ServeFunc handler;
  asio::io_context ioc;
  // The accept threads run handlers side by side; the listener takes one
  // operation at a time, so accepting and closing it go through a strand.
  asio::strand<asio::io_context::executor_type> accept_strand{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  tcp::endpoint bound;
  std::optional<ssl::context> sslctx;
  std::vector<std::jthread> io_threads;
  HangupWatcher hangups;

  Context serve_ctx = Background();
  CancelFunc serve_cancel;
  std::atomic<bool> draining{false};
  Event shutdown_requested;
  Event stopped;

  std::mutex stop_mu;  // one Stop at a time
  std::mutex mu;  // guards the fields below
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

Server::~Server() {
  impl_->Stop();
}

int Server::Port() const { return impl_->bound.port(); }
std::string Server::Address() const { return FormatEndpoint(impl_->bound); }

Status Server::Serve(const Context& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.serving || s.stopping) return Fail(errors::New("server already served"));
    s.serving = true;
    // Requests get contexts of the server's own, ended only after their
    // connections are cut, so none answers once serving has ended.
    auto [sctx, cancel] = WithCancel(Background());
    s.serve_ctx = sctx;
    s.serve_cancel = cancel;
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

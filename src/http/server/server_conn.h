// One accepted connection of the server core: its socket and, with TLS, the
// session over it as the synchronous stream Beast and asio::write expect,
// and the error and address forms the server reports. Internal to the
// server core (included by its own files only: Beast and Asio stay out of
// server.h).
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "http/server/tls_socket.h"

namespace corvanesync::httpserver::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

inline Error SystemError(std::string_view op, std::string_view remote, const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return errors::EndOfStream();
  Error inner = ec.category() == boost::system::system_category() ? errors::Syscall(op, errors::Errno(ec.value()))
                                                                  : errors::New(ec.message());
  return errors::NetOp(op, "tcp", remote, inner);
}

inline std::string X509ToPem(X509* cert) {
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

// How much one read of a connection asks for.
constexpr size_t kReadSize = 64 * 1024;
// How long a connection refused with its body unread waits for its client
// to stop sending.
constexpr std::chrono::milliseconds kLingerTime{1000};

// A stream that has nothing to give: Beast, reading from it, parses only
// what its buffer already holds and then stops with would_block.
struct ArrivedBytes {
  template <class Buffers>
  size_t read_some(const Buffers&, error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    read_some(buffers, ec);
    throw boost::system::system_error(ec);
  }
};

// One accepted connection, as the server tracks it.
struct Connection {
  std::unique_ptr<Wire> wire;
  std::string remote;
  int fd = -1;
  // Handed over by the process (Server::ServeConnection): plain HTTP.
  bool in_process = false;
  std::atomic<bool> closed{false};
  // Orders Cut against Forget, so that no shutdown lands on the number
  // once the descriptor has been closed or handed over.
  std::mutex cut_mu;
  std::mutex mu;  // guards idle and the deadline's fields below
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
  // Cuts the connection once `d` has passed, unless another deadline
  // replaces this one first.
  //
  // A request moves the deadline three or four times; re-arming a timer
  // each time would wake the clock's timer thread as often, on the path
  // of every answer. So the armed timer stays while the new deadline is
  // later than it, and when it fires it either cuts or re-arms for the
  // deadline then in force: only a deadline earlier than the armed timer
  // arms a new one.
  void SetDeadline(std::chrono::milliseconds d) {
    const MonoTime at = AddSaturated(std::chrono::steady_clock::now(), d);
    Timer replaced;
    {
      std::lock_guard lock(mu);
      due_ = at;
      if (armed_ && armed_at_ <= at) return;
      replaced = std::exchange(timer_, Arm(at));
    }
    // Outside the lock: a replaced timer whose callback runs now waits for
    // the lock, and Stop waits for the callback.
    replaced.Stop();
  }
  // No deadline any more; once this returns, no timer of the connection
  // runs or will run.
  void ClearDeadline() {
    Timer armed;
    {
      std::lock_guard lock(mu);
      armed_ = false;
      ++generation_;
      armed = std::move(timer_);
    }
    armed.Stop();
  }

 private:
  // Arms the timer for `at`. Called with mu held.
  Timer Arm(MonoTime at) {
    armed_ = true;
    armed_at_ = at;
    const uint64_t generation = ++generation_;
    return RealClock().AfterFunc(at - std::chrono::steady_clock::now(), [this, generation] { OnTimer(generation); });
  }

  void OnTimer(uint64_t generation) {
    {
      std::lock_guard lock(mu);
      // Replaced or cleared meanwhile.
      if (!armed_ || generation != generation_) return;
      if (std::chrono::steady_clock::now() < due_) {
        timer_ = Arm(due_);
        return;
      }
      armed_ = false;
    }
    Cut();
  }

  // Guarded by mu.
  Timer timer_;
  bool armed_ = false;
  MonoTime armed_at_{};
  MonoTime due_{};
  uint64_t generation_ = 0;
};

inline void WriteSimple(Wire& w, std::string_view status_line) {
  std::string out = fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status_line);
  error_code ec;
  w.With([&](auto& s) { return asio::write(s, asio::buffer(out), ec); });
}

}  // namespace corvanesync::httpserver::detail

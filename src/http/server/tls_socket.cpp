#include "http/server/tls_socket.h"

#include "base/os/platform.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>

namespace corvanesync::httpserver {

using boost::system::error_code;

namespace {

// The BIO under the session: reads come straight from the socket; writes
// go to a queue that Flush sends (with MSG_NOSIGNAL: OpenSSL's socket BIO
// would raise SIGPIPE on a connection the peer reset). A write never blocks
// inside OpenSSL, so no record is ever left half-written in the session
// while another thread's call (a read answering the peer's key update, an
// alert) writes: OpenSSL's rule that a blocked write be retried before
// anything else is written cannot be broken across threads.
BIO_METHOD* SocketMethod(int (*read)(BIO*, char*, int), int (*write)(BIO*, const char*, int)) {
  static BIO_METHOD* method = [&] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvanesync socket");
    BIO_meth_set_read(m, read);
    BIO_meth_set_write(m, write);
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// One record's worth: a write queues no more before sending it.
constexpr size_t kMaxWrite = 16 * 1024;

}  // namespace

TlsSocket::TlsSocket(SSL* ssl, int fd, os::Waker wake) : ssl_(ssl), fd_(fd), wake_(std::move(wake)) {}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

std::unique_ptr<TlsSocket> TlsSocket::New(SSL_CTX* ctx, int fd, error_code& ec) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    ec = error_code(errno, boost::system::system_category());
    return nullptr;
  }
  auto wake = os::Waker::New();
  if (!wake) {
    ec = error_code(os::ErrnoOf(wake.error()), boost::system::system_category());
    return nullptr;
  }
  SSL* ssl = SSL_new(ctx);
  BIO* bio = ssl ? BIO_new(SocketMethod(&TlsSocket::BioRead, &TlsSocket::BioWrite)) : nullptr;
  if (!bio) {
    ec = error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
    SSL_free(ssl);
    return nullptr;
  }
  std::unique_ptr<TlsSocket> s(new TlsSocket(ssl, fd, std::move(*wake)));
  BIO_set_data(bio, s.get());
  SSL_set_bio(ssl, bio, bio);
  // A renegotiation could make a write read from the socket behind a
  // reader's back; a peer's plain end of stream is an end, not an attack
  // worth telling apart here (a truncated message fails its own framing).
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A write retried after a wait passes the same bytes, not always from
  // the same address; each call reports what it wrote.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_accept_state(ssl);
  return s;
}

int TlsSocket::BioRead(BIO* b, char* buf, int len) {
  auto* self = static_cast<TlsSocket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(self->fd_, buf, static_cast<size_t>(len), 0);
  if (n >= 0) return static_cast<int>(n);
  if (WouldBlock(errno)) {
    BIO_set_retry_read(b);
  } else {
    self->io_errno_ = errno;
  }
  return -1;
}

int TlsSocket::BioWrite(BIO* b, const char* data, int len) {
  auto* self = static_cast<TlsSocket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  std::lock_guard lock(self->out_mu_);
  self->out_.append(data, static_cast<size_t>(len));
  return len;
}

error_code TlsSocket::Flush(bool all) {
  std::unique_lock lock(out_mu_);
  while (out_errno_ == 0 && !out_.empty()) {
    if (closed_) return boost::asio::error::operation_aborted;
    ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      out_.erase(0, static_cast<size_t>(n));
    } else if (!WouldBlock(errno)) {
      out_errno_ = errno;
    } else if (all) {
      lock.unlock();
      Wait(POLLOUT);
      lock.lock();
    } else {
      break;
    }
  }
  if (out_errno_ == 0) return {};
  out_.clear();
  return error_code(out_errno_, boost::system::system_category());
}

void TlsSocket::Handshake(error_code& ec) { Drive(Op::kHandshake, nullptr, 0, ec); }

size_t TlsSocket::ReadSome(std::span<char> buf, error_code& ec) {
  ec.clear();
  if (buf.empty()) return 0;
  return Drive(Op::kRead, buf.data(), buf.size(), ec);
}

size_t TlsSocket::WriteSome(std::span<const char> data, error_code& ec) {
  ec.clear();
  if (data.empty()) return 0;
  return Drive(Op::kWrite, const_cast<char*>(data.data()), std::min(data.size(), kMaxWrite), ec);
}

size_t TlsSocket::Drive(Op op, void* buf, size_t len, error_code& ec) {
  for (;;) {
    if (closed_) {
      ec = boost::asio::error::operation_aborted;
      return 0;
    }
    size_t n = 0;
    int err;
    unsigned long ssl_err = 0;
    int sys_err = 0;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      io_errno_ = 0;
      int ret = 0;
      switch (op) {
        case Op::kHandshake:
          ret = SSL_do_handshake(ssl_);
          break;
        case Op::kRead:
          ret = SSL_read_ex(ssl_, buf, len, &n);
          break;
        case Op::kWrite:
          ret = SSL_write_ex(ssl_, buf, len, &n);
          break;
      }
      err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
      if (err == SSL_ERROR_SSL) ssl_err = ERR_get_error();
      sys_err = io_errno_;
      ERR_clear_error();
    }
    // What the call queued goes out: a write or the handshake waits for all
    // of it; a read (answering a key update) sends what the socket takes
    // now and leaves the rest to the next call or its own wait.
    error_code sent = Flush(op != Op::kRead);
    if (sent && op != Op::kRead) {
      ec = sent;
      return 0;
    }
    // Data OpenSSL already holds is returned by the call itself, before any
    // wait.
    switch (err) {
      case SSL_ERROR_NONE:
        ec.clear();
        return n;
      case SSL_ERROR_WANT_READ:
        Wait(POLLIN);
        continue;
      case SSL_ERROR_WANT_WRITE:
        Wait(POLLOUT);
        continue;
      case SSL_ERROR_ZERO_RETURN:
        ec = boost::asio::error::eof;
        return 0;
      case SSL_ERROR_SYSCALL:
        ec = sys_err != 0 ? error_code(sys_err, boost::system::system_category()) : error_code(boost::asio::error::eof);
        return 0;
      default:
        ec = error_code(static_cast<int>(ssl_err), boost::asio::error::get_ssl_category());
        return 0;
    }
  }
}

void TlsSocket::Wait(short events) {
  {
    std::lock_guard lock(out_mu_);
    if (!out_.empty() && out_errno_ == 0) events |= POLLOUT;
  }
  // A failed poll (no memory) returns to the caller, which tries again.
  (void)wake_.Wait(fd_, events);
}

void TlsSocket::Close() {
  if (closed_.exchange(true)) return;
  wake_.Wake();
}

}  // namespace corvanesync::httpserver

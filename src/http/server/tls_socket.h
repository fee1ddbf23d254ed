// The server side of a TLS session over a socket, driven directly rather
// than through Asio's stream, so that a connection a handler took over can
// be read on one thread while another writes (a tunnel both ways at once).
//
// The socket is non-blocking; every OpenSSL call runs under a short lock
// that only orders access to the session, and a call that must wait for the
// socket releases the lock and polls. What OpenSSL writes is queued and sent
// outside that lock. Internal to the server core.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <boost/system/error_code.hpp>

#include "base/os/waker.h"

typedef struct bio_st BIO;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace corvanesync::httpserver {

class TlsSocket {
 public:
  // A session of `ctx` over `fd`, which stays owned by the caller and must
  // outlive this object. Puts the socket in non-blocking mode.
  static std::unique_ptr<TlsSocket> New(SSL_CTX* ctx, int fd, boost::system::error_code& ec);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  // Each blocks until done, the socket fails or is shut down, or Close.
  // The peer's end of the stream (with or without close_notify) is
  // boost::asio::error::eof; after Close, operation_aborted.
  void Handshake(boost::system::error_code& ec);
  // Reads at least one byte (none for an empty buffer).
  size_t ReadSome(std::span<char> buf, boost::system::error_code& ec);
  // Writes at least one byte (none for empty data).
  size_t WriteSome(std::span<const char> data, boost::system::error_code& ec);

  // Wakes every blocked call and fails every later one. Any thread; the
  // session stays valid until destruction.
  void Close();

  SSL* native_handle() const { return ssl_; }

 private:
  TlsSocket(SSL* ssl, int fd, os::Waker wake);

  enum class Op { kHandshake, kRead, kWrite };
  size_t Drive(Op op, void* buf, size_t len, boost::system::error_code& ec);
  // Waits for the socket to become ready for `events` (or to take queued
  // bytes), or for Close.
  void Wait(short events);
  // Sends the queued bytes; all of them, waiting for the socket, when
  // `all`, else what the socket takes now. A send failure is kept: every
  // later flush fails with it.
  boost::system::error_code Flush(bool all);

  static int BioRead(BIO* b, char* buf, int len);
  static int BioWrite(BIO* b, const char* data, int len);

  SSL* ssl_;
  int fd_;
  const os::Waker wake_;  // woken once, by Close
  std::mutex mu_;         // guards the session and io_errno_; taken before out_mu_
  int io_errno_ = 0;      // the socket error of the last failed read, 0 for none
  std::mutex out_mu_;     // guards out_ and out_errno_
  std::string out_;       // written by OpenSSL, not yet sent
  int out_errno_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace corvanesync::httpserver

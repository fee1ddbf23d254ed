/*
 * Carries the raw stream for a handler that took over the connection. Read and Write register
 * Close with their context, so a cancelled context shuts the socket down and thereby ends a
 * blocked call. The closed_ flag then tells such an ending from a network error.
 */
#include "http/server/hijacked_conn.h"

#include <algorithm>
#include <cstring>

namespace corvanesync::httpserver::detail {

HijackedConn::~HijackedConn() {
  Close();
  error_code ec;
  // Close() only shuts the socket down; the descriptor is released here, so its number is not
  // reused while this object lives.
  wire_->sock.close(ec);
}

Result<size_t> HijackedConn::Read(const Context& ctx, std::span<char> buf) {
  auto reg = ctx.OnDone([this] { Close(); });
  if (closed_) return Fail(ClosedError(ctx, "read"));
  {
    std::lock_guard lock(pending_mu_);
    // Bytes read ahead come first: with 100 pending and a 40-byte buffer, reads return 40, 40 and
    // 20 before the socket is touched.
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

Status HijackedConn::Write(const Context& ctx, std::span<const char> data) {
  auto reg = ctx.OnDone([this] { Close(); });
  if (closed_) return Fail(ClosedError(ctx, "write"));
  error_code ec;
  wire_->With([&](auto& s) { return asio::write(s, asio::buffer(data.data(), data.size()), ec); });
  if (ec) return Fail(closed_ ? ClosedError(ctx, "write") : SystemError("write", remote_, ec));
  return Ok();
}

void HijackedConn::Close() {
  // Only the first of several callers, perhaps on different threads, does the shutdown.
  if (closed_.exchange(true)) return;
  if (wire_->tls) wire_->tls->s->Close();
  ::shutdown(fd_, SHUT_RDWR);
}

Error HijackedConn::ClosedError(const Context& ctx, std::string_view op) const {
  return errors::NetOp(op, "tcp", remote_, ctx.Err() ? ctx.Err() : errors::New("use of closed network connection"));
}

}  // namespace corvanesync::httpserver::detail

// A connection that a handler took over (ResponseWriter::Hijack): the rest
// of the stream, read and written directly. Internal to the server core.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "pkg/http/conn.h"
#include "pkg/httpserver/server_conn.h"

namespace corvanesync::httpserver::detail {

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

}  // namespace corvanesync::httpserver::detail

// A connection that a handler took over (ResponseWriter::Hijack): the rest
// of the stream, read and written directly. Internal to the server core.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "http/client/conn.h"
#include "http/server/server_conn.h"

namespace corvanesync::httpserver::detail {

// A connection a handler took over.
class HijackedConn final : public http::Conn {
 public:
  HijackedConn(std::unique_ptr<Wire> wire, std::string pending, std::string remote)
      : wire_(std::move(wire)),
        pending_(std::move(pending)),
        remote_(std::move(remote)),
        fd_(wire_->sock.native_handle()) {}
  ~HijackedConn() override;

  Result<size_t> Read(const Context& ctx, std::span<char> buf) override;

  Status Write(const Context& ctx, std::span<const char> data) override;

  void Close() override;
  std::string RemoteAddr() const override { return remote_; }

 private:
  Error ClosedError(const Context& ctx, std::string_view op) const;

  std::unique_ptr<Wire> wire_;
  std::mutex pending_mu_;
  std::string pending_;
  std::string remote_;
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace corvanesync::httpserver::detail

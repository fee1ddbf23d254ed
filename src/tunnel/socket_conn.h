// A byte connection over a connected stream socket: how the tunnel runs over
// a local socket pair (its tests, its benchmark, an in-process forwarder).
#pragma once

#include <atomic>
#include <memory>

#include "base/os/unique_fd.h"
#include "http/client/conn.h"

namespace corvanesync::tunnel {

// Safe from several threads at once: a Read and a Write run side by side,
// and Close from any thread ends both.
class SocketConn final : public http::Conn {
 public:
  explicit SocketConn(os::UniqueFd fd) : fd_(std::move(fd)) {}
  ~SocketConn() override { Close(); }

  Result<size_t> Read(const Context& ctx, std::span<char> buf) override;
  Result<size_t> ReadScattered(const Context& ctx, std::span<const std::span<char>> pieces) override;
  Status Write(const Context& ctx, std::span<const char> data) override;
  Status WriteGathered(const Context& ctx, std::span<const std::span<const char>> pieces) override;
  void Close() override;
  // Ends the sending direction only: the peer reads to its end, and reads
  // here go on.
  void CloseWrite();
  std::string RemoteAddr() const override { return "socket"; }

 private:
  Error ClosedError(const Context& ctx, std::string_view op) const;

  const os::UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace corvanesync::tunnel

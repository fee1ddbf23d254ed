#include "tunnel/socket_conn.h"

#include "base/os/platform.h"

namespace corvanesync::tunnel {

Result<size_t> SocketConn::Read(const Context& ctx, std::span<char> buf) {
  auto reg = ctx.OnDone([this] { Close(); });
  if (closed_) return Fail(ClosedError(ctx, "read"));
  auto n = os::ReadSome(fd_.get(), buf);
  if (closed_) return Fail(ClosedError(ctx, "read"));
  if (!n) return Fail(n.error());
  if (*n == 0 && !buf.empty()) return Fail(errors::EndOfStream());
  return *n;
}

Status SocketConn::Write(const Context& ctx, std::span<const char> data) {
  auto reg = ctx.OnDone([this] { Close(); });
  if (closed_) return Fail(ClosedError(ctx, "write"));
  auto st = os::SendAll(fd_.get(), std::string_view(data.data(), data.size()));
  if (closed_) return Fail(ClosedError(ctx, "write"));
  return st;
}

void SocketConn::Close() {
  // The descriptor stays open until destruction, so a thread still inside
  // a call never sees its number reused.
  if (!closed_.exchange(true)) os::ShutdownSocket(fd_.get());
}

void SocketConn::CloseWrite() {
  if (!closed_) os::ShutdownSocketWrite(fd_.get());
}

Error SocketConn::ClosedError(const Context& ctx, std::string_view op) const {
  return errors::NetOp(op, "unix", "socket", ctx.Err() ? ctx.Err() : errors::New("use of closed network connection"));
}

}  // namespace corvanesync::tunnel

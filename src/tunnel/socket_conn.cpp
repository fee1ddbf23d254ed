/*
 * Plain reads and writes go through the scattered and gathered calls as a single piece. Close sets
 * an atomic flag and shuts the socket down, and each of those calls checks the flag both before
 * and after its system call.
 */
#include "tunnel/socket_conn.h"

#include <algorithm>

#include "base/os/platform.h"

namespace corvanesync::tunnel {

Result<size_t> SocketConn::Read(const Context& ctx, std::span<char> buf) {
  const std::span<char> pieces[] = {buf};
  return ReadScattered(ctx, pieces);
}

Result<size_t> SocketConn::ReadScattered(const Context& ctx, std::span<const std::span<char>> pieces) {
  auto reg = ctx.OnDone([this] { Close(); });
  if (closed_) return Fail(ClosedError(ctx, "read"));
  auto n = os::ReadSomeScattered(fd_.get(), pieces);
  // A shutdown ends a blocked read as if the peer had finished; without this second look, this
  // side's own close would pass for the end of the stream.
  if (closed_) return Fail(ClosedError(ctx, "read"));
  if (!n) return Fail(n.error());
  // Zero bytes read into an empty buffer is a result of 0, not the end.
  const bool room = std::ranges::any_of(pieces, [](std::span<char> piece) { return !piece.empty(); });
  if (*n == 0 && room) return Fail(errors::EndOfStream());
  return *n;
}

Status SocketConn::Write(const Context& ctx, std::span<const char> data) {
  const std::span<const char> pieces[] = {data};
  return WriteGathered(ctx, pieces);
}

Status SocketConn::WriteGathered(const Context& ctx, std::span<const std::span<const char>> pieces) {
  auto reg = ctx.OnDone([this] { Close(); });
  if (closed_) return Fail(ClosedError(ctx, "write"));
  auto st = os::SendAllGathered(fd_.get(), pieces);
  // Fails even if every byte was handed over before the close.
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

// A raw byte connection: what the tunnel speaks once HTTP is done with a
// socket. The client's raw mode dials one; the server hands one to a handler
// that takes over its connection after an upgrade answer.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/errors/error.h"
#include "base/runtime/context.h"

namespace corvanesync::http {

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into `buf` and returns how many, blocking until
  // data arrives, the peer closes (errors::EndOfStream()) or `ctx` ends (the
  // context's error; the connection is then closed, since a half-read TLS
  // record cannot be resumed).
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buf) = 0;
  // Reads as Read does into `pieces`, filling them in order. A connection
  // that can fill several in one call (a plain socket) overrides this; the
  // others fill the first that is not empty.
  virtual Result<size_t> ReadScattered(const Context& ctx, std::span<const std::span<char>> pieces) {
    for (const auto& piece : pieces) {
      if (!piece.empty()) return Read(ctx, piece);
    }
    return Read(ctx, {});
  }
  // Writes all of `data`, blocking until written or `ctx` ends (then the
  // connection is closed as for Read).
  virtual Status Write(const Context& ctx, std::span<const char> data) = 0;
  // Writes `pieces` one after another, as one Write of their concatenation
  // would. A connection that can send them without joining them first (a
  // plain socket) overrides this.
  virtual Status WriteGathered(const Context& ctx, std::span<const std::span<const char>> pieces) {
    std::string joined;
    for (const auto& piece : pieces) joined.append(piece.data(), piece.size());
    return Write(ctx, joined);
  }
  // Closes the connection; later reads and writes fail. Safe to call from
  // another thread to abort a blocked Read or Write.
  virtual void Close() = 0;
  // The peer's address as "host:port".
  virtual std::string RemoteAddr() const = 0;
};

}  // namespace corvanesync::http

// A connection whose first bytes were already read: what reading an
// answer's head in chunks left over. The SPDY session behind an upgrade
// must see every byte the forwarder sent after its 101 head, the first
// frames included, which may have come in the same read as the head.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "http/client/conn.h"

namespace corvanesync::tunnel {

class ReadAheadConn final : public http::Conn {
 public:
  ReadAheadConn(std::unique_ptr<http::Conn> conn, std::string ahead)
      : conn_(std::move(conn)), ahead_(std::move(ahead)) {}

  // The bytes read ahead first, then the connection's own.
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override;
  Status Write(const Context& ctx, std::span<const char> data) override { return conn_->Write(ctx, data); }
  // The pieces joined in a buffer kept from one call to the next: the
  // connections the tunnel dials write one buffer at a time (TLS), and a
  // fresh buffer of a few frames' size for each write is a fresh mapping
  // whose every page faults. Calls must not overlap (the SPDY session
  // writes under its write turn).
  Status WriteGathered(const Context& ctx, std::span<const std::span<const char>> pieces) override;
  void Close() override { conn_->Close(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  const std::unique_ptr<http::Conn> conn_;
  std::mutex mu_;
  std::string ahead_;   // guarded by mu_
  std::string joined_;  // used by one WriteGathered at a time
};

}  // namespace corvanesync::tunnel

/*
 * Serves reads from the leftover bytes until none remain, then from the wrapped connection, and
 * turns gathered pieces into one write.
 */
#include "tunnel/read_ahead_conn.h"

#include <algorithm>
#include <cstring>

namespace corvanesync::tunnel {

Result<size_t> ReadAheadConn::Read(const Context& ctx, std::span<char> buf) {
  {
    std::lock_guard lock(mu_);
    if (!ahead_.empty()) {
      const size_t n = std::min(buf.size(), ahead_.size());
      std::memcpy(buf.data(), ahead_.data(), n);
      ahead_.erase(0, n);
      return n;
    }
  }
  // The lock is already released here, so a blocking read does not hold it.
  return conn_->Read(ctx, buf);
}

Status ReadAheadConn::WriteGathered(const Context& ctx, std::span<const std::span<const char>> pieces) {
  joined_.clear();
  for (const auto& piece : pieces) joined_.append(piece.data(), piece.size());
  return conn_->Write(ctx, joined_);
}

}  // namespace corvanesync::tunnel

// The head of an HTTP/1.1 answer read straight off a raw connection, as the
// tunnel's upgrade reads it: the connection goes on with whatever follows.
#pragma once

#include <string>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "http/client/conn.h"
#include "http/client/header.h"

namespace corvanesync::tunnel {

// The head grows in reads of this size; a longer head is refused.
inline constexpr size_t kResponseHeadReadSize = 4096;
inline constexpr size_t kMaxResponseHead = 64 * 1024;

struct ResponseHead {
  int status = 0;
  // The code and its reason phrase as sent ("101 Switching Protocols").
  std::string statusText = {};
  http::Header header = {};
  // What the reads brought past the head's blank line.
  std::string rest = {};
};

// Reads until the blank line that ends the head. Fails on a peer that
// closes first, a malformed status line or header line, a head longer than
// kMaxResponseHead, or the end of `ctx` (which closes the connection).
Result<ResponseHead> ReadResponseHead(const Context& ctx, http::Conn& conn);

}  // namespace corvanesync::tunnel

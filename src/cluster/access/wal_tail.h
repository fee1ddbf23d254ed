// The two halves of reading a write-ahead-log tail answer: its replication
// headers, and its body, a sequence of event objects one after another
// (no array around them, no separators needed), decoded as the bytes
// arrive so that memory stays bounded by the largest event, whatever the
// answer's length. Stateless functions, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>

#include "base/errors/error.h"
#include "cluster/access/replication.h"
#include "http/client/header.h"
#include "json/decoder.h"

namespace corvanesync::access {

struct LoggerFollowHeaders {
  bool fromPresent = false;
  bool checkMore = false;
  int64_t lastScanned = 0;
};

// Reads "x-corvane-replication-lastscanned" (required, a signed 64-bit
// integer), "x-corvane-replication-checkmore" (absent means false) and
// "x-corvane-replication-frompresent" (required); names are matched without
// regard to case, booleans are "1", "t", "T", "TRUE", "true", "True" or
// "0", "f", "F", "FALSE", "false", "False". The first bad header is the
// error, naming it and its value.
Result<LoggerFollowHeaders> getLoggerFollowHeaders(const http::Header& header);

// Decodes every event object from `read` until the input ends, handing each
// to `each` in order; the first error of `each` ends the decoding and is
// returned. A value that is not an event object, or input that ends inside
// one, is an error. Blocks on `read`.
Status DecodeLoggerEvents(json::ReadFunc read, const std::function<Status(LoggerEvent&&)>& each);

}  // namespace corvanesync::access

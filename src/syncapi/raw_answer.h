// An answer of a peer passed on unread, as it arrives: for a caller that
// hands it to another (the master's direct-queue proxy hands a worker's
// fetch answer, which may carry tens of megabytes, to its reader), so that
// its bytes are neither decoded and encoded again nor held whole on the
// way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/errors/error.h"
#include "http/client/transport.h"

namespace corvanesync::syncapi {

// The head of the answer.
struct RawAnswer {
  int Status = 200;
  // The answer's "Content-Type", as the peer sent it.
  std::string ContentType;
  // The body's length as the peer declared it; -1 when it declared none.
  int64_t ContentLength = -1;
};

// Takes an answer while the call that received it runs: its head, then its
// body, read from `body` to the end. A failure fails the call.
using RawAnswerSink = std::function<corvanesync::Status(const RawAnswer& head, http::BodyReader& body)>;

}  // namespace corvanesync::syncapi

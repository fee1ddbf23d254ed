// An answer of a peer as its bytes: for a caller that passes it on without
// reading it (the master's direct-queue proxy hands a worker's fetch
// answer to its reader), so that the bytes are neither decoded nor
// encoded again on the way.
#pragma once

#include <string>

namespace corvanesync::syncapi {

struct RawAnswer {
  int Status = 200;
  // The answer's "Content-Type", as the peer sent it.
  std::string ContentType;
  std::string Body;
};

}  // namespace corvanesync::syncapi

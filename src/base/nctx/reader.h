// A source of bytes read piece by piece, such as a response body.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/errors/error.h"

namespace corvanesync::nctx {

struct ReadResult {
  // Bytes placed at the start of the buffer; may be > 0 together with an
  // error, which the caller handles after using the bytes.
  size_t n = 0;
  // errors::EndOfStream() at the end; no error otherwise.
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; blocks until at least one is there, the
  // stream ends, or it fails.
  virtual ReadResult Read(std::span<std::byte> buf) = 0;
};

// A reader over `bytes`, which it owns.
std::shared_ptr<Reader> NewStringReader(std::string bytes);

// Everything `in` gives until its end; the first error other than the end
// is returned (the bytes read before it are dropped).
Result<std::string> ReadAll(Reader& in);

}  // namespace corvanesync::nctx

// Cutting one value of the binary document format from a byte stream.
#pragma once

#include <optional>

#include "base/errors/error.h"
#include "base/nctx/reader.h"
#include "quobin/slice.h"

namespace corvanesync::quobin {

// The largest value SliceFromReader accepts. A peer's declared length is
// not trusted: the bytes are read as they arrive, so a lying length costs
// no more memory than the bytes actually sent, and this cap bounds those.
inline constexpr ValueLength kMaxStreamValueSize = ValueLength{1} << 30;

// Reads exactly one complete value from `r` and returns it in a buffer of
// its own (`Slice::Owning`) of exactly the value's size. Blocks on `r`.
// The end of the stream before the head gives no value and no error; an
// end inside the value gives the end-of-stream error (never a partial
// value); a stream error is returned as it is. A value that declares fewer
// bytes than its own header has, or more than kMaxStreamValueSize, fails;
// an unassigned head fails with `InternalError`.
Result<std::optional<Slice>> SliceFromReader(nctx::Reader& r);

}  // namespace corvanesync::quobin

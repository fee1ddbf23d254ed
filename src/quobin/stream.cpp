#include "quobin/stream.h"

#include <algorithm>
#include <string>

#include "quobin/errors.h"
#include "quobin/layout.h"

namespace corvanesync::quobin {
namespace {

// Bytes asked of the stream at once: a value's buffer grows by what
// arrives, never by what the value claims.
constexpr size_t kStreamChunk = 64 * 1024;

// Appends exactly n bytes of `r` to `buf`.
Status ReadExactly(nctx::Reader& r, std::string& buf, size_t n) {
  while (n > 0) {
    const size_t chunk = std::min(n, kStreamChunk);
    const size_t old = buf.size();
    buf.resize(old + chunk);
    const nctx::ReadResult got = r.Read(std::as_writable_bytes(std::span<char>(buf.data() + old, chunk)));
    buf.resize(old + got.n);
    n -= got.n;
    if (n == 0) return Ok();  // complete: an end reported with the last bytes does not matter
    if (got.err) return Fail(WithStack(got.err));
    if (got.n == 0) {
      return Fail(
          WithStack(n == 1 ? errors::New("failed to read 1 byte") : errors::Newf("failed to read {} bytes", n)));
    }
  }
  return Ok();
}

}  // namespace

Result<std::optional<Slice>> SliceFromReader(nctx::Reader& r) {
  std::string buf;
  if (Status head = ReadExactly(r, buf, 1); !head) {
    if (errors::IsEOF(head.error())) return std::optional<Slice>();
    return Fail(head.error());
  }
  const auto h = static_cast<uint8_t>(buf[0]);
  const layout::LengthField field = layout::LengthFieldOf(h);
  auto bytes = [&] { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()); };
  ValueLength total = 0;
  ValueLength least = 0;  // the smallest total the header read allows
  switch (field.form) {
    case layout::LengthForm::kFixed:
      total = layout::FixedSize(h);
      break;
    case layout::LengthForm::kCompound:
      CS_CHECK(ReadExactly(r, buf, field.width), WithStack);
      total = layout::ReadUInt(bytes(), 1, field.width);
      least = buf.size();
      break;
    case layout::LengthForm::kCompact: {
      std::optional<layout::VarNumber> length;
      while (!length) {
        if (buf.size() > layout::kMaxVarLength) return Fail(WithStack(ValueOutOfBoundsError()));
        CS_CHECK(ReadExactly(r, buf, 1), WithStack);
        if ((buf.back() & 0x80) == 0) length = layout::ReadForwardVar(bytes(), 1);
      }
      total = length->value;
      least = buf.size() + 1;  // and the count, of one byte at least
      break;
    }
    case layout::LengthForm::kPrefixed:
      CS_CHECK(ReadExactly(r, buf, field.width), WithStack);
      if (__builtin_add_overflow(buf.size(), layout::ReadUInt(bytes(), 1, field.width), &total)) {
        total = ~ValueLength{0};
      }
      break;
    case layout::LengthForm::kUnassigned:
      return Fail(WithStack(InternalError()));
  }
  if (total < least) {
    return Fail(WithStack(errors::Newf("value declares {} bytes, fewer than the {} of its header", total, least)));
  }
  if (total > kMaxStreamValueSize) {
    return Fail(
        WithStack(errors::Newf("value declares {} bytes, more than the limit of {}", total, kMaxStreamValueSize)));
  }
  CS_CHECK(ReadExactly(r, buf, total - buf.size()), WithStack);
  return std::optional<Slice>(Slice::Owning(std::move(buf)));
}

}  // namespace corvanesync::quobin

#include "quobin/compound.h"

#include "quobin/errors.h"
#include "quobin/layout.h"

namespace corvanesync::quobin {
namespace {

std::unexpected<Error> FailCompound(const Error& named) { return Fail(WithStack(named)); }

bool IsWithoutTable(uint8_t head) { return head >= 0x02 && head <= 0x05; }

// The first of the offsets 2, 3 and 5 at or above the head's smallest
// header size whose byte is not zero, else 9: a writer may pad up to 9 and
// no member head is 0x00.
Result<ValueLength> DataOffset(std::span<const uint8_t> value) {
  const uint8_t min = layout::MinHeaderSize(value[0]);
  for (ValueLength at : {2, 3, 5}) {
    if (at < min) continue;
    if (at >= value.size()) return FailCompound(ValueOutOfBoundsError());
    if (value[at] != 0) return at;
  }
  if (value.size() <= 9) return FailCompound(ValueOutOfBoundsError());
  return ValueLength{9};
}

}  // namespace

Result<CompoundLayout> ReadCompound(const Slice& s) {
  const ValueLength size = CS_TRY(s.ByteSize(), WithStack);
  CompoundLayout c;
  c.value = s.bytes().first(size);
  const uint8_t head = c.value[0];
  if (head == 0x01 || head == 0x0a) return c;
  if (layout::IsCompactHead(head)) {
    // ByteSize has read the byte length and checked that the value holds it
    // and at least one byte more.
    const size_t lengthBytes = layout::ReadForwardVar(c.value, 1)->length;
    c.dataOffset = 1 + lengthBytes;
    const auto count = layout::ReadBackwardVar(c.value, size - 1, c.dataOffset);
    if (!count) return FailCompound(ValueOutOfBoundsError());
    c.count = count->value;
    c.end = size - count->length;
    // Every member takes at least one byte.
    if (c.count > c.end - c.dataOffset) return FailCompound(ValueOutOfBoundsError());
    return c;
  }
  c.dataOffset = CS_TRY(DataOffset(c.value), WithStack);
  if (IsWithoutTable(head)) {
    c.end = size;
    const Slice first(c.value.subspan(c.dataOffset));
    c.memberSize = CS_TRY(first.ByteSize(), WithStack);
    if (c.memberSize == 0) return FailCompound(InternalError());
    c.count = (c.end - c.dataOffset) / c.memberSize;
    return c;
  }
  c.width = layout::CompoundWidth(head);
  ValueLength table = 0;
  if (c.width < 8) {
    c.count = layout::ReadUInt(c.value, 1 + c.width, c.width);  // inside the checked header
  } else {
    if (size < 9 + 8) return FailCompound(ValueOutOfBoundsError());
    c.count = layout::ReadUInt(c.value, size - 8, 8);
    table = 8;
  }
  if (c.count > size / c.width) return FailCompound(ValueOutOfBoundsError());
  table += c.count * c.width;
  if (table > size || size - table < c.dataOffset || (c.count > 0 && size - table == c.dataOffset)) {
    return FailCompound(ValueOutOfBoundsError());
  }
  c.end = size - table;
  return c;
}

Result<ValueLength> MemberOffset(const CompoundLayout& c, ValueLength i) {
  if (i >= c.count) return FailCompound(IndexOutOfBoundsError());
  const uint8_t head = c.value[0];
  if (c.memberSize != 0) return c.dataOffset + i * c.memberSize;
  if (layout::IsCompactHead(head)) {
    // In an object each step covers a key and its value.
    const ValueLength steps = head == 0x14 ? 2 * i : i;
    ValueLength at = c.dataOffset;
    for (ValueLength k = 0; k < steps; ++k) {
      if (at >= c.end) return FailCompound(ValueOutOfBoundsError());
      at += CS_TRY(Slice(c.value.subspan(at, c.end - at)).ByteSize(), WithStack);
    }
    if (at >= c.end) return FailCompound(ValueOutOfBoundsError());
    return at;
  }
  if (c.count == 1) return c.dataOffset;
  const ValueLength at = layout::ReadUInt(c.value, c.end + i * c.width, c.width);
  if (at < c.dataOffset || at >= c.end) return FailCompound(ValueOutOfBoundsError());
  return at;
}

Result<Slice> ValueAfter(const Slice& key) {
  const ValueLength size = CS_TRY(key.ByteSize(), WithStack);
  if (size >= key.bytes().size()) return FailCompound(ValueOutOfBoundsError());
  return Slice(key.bytes().subspan(size));
}

}  // namespace corvanesync::quobin

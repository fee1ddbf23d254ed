// Where the members of an array or object lie, read from its header with
// every length, count and offset checked against the value's bytes. The
// reader and the iterators share it.
#pragma once

#include <cstdint>
#include <span>

#include "base/errors/error.h"
#include "quobin/slice.h"

namespace corvanesync::quobin {

// Offsets are from the head and inside the value; members (an object's
// keys and values) lie in [dataOffset, end).
struct CompoundLayout {
  std::span<const uint8_t> value;  // exactly the value's bytes
  ValueLength count = 0;
  ValueLength dataOffset = 0;
  ValueLength end = 0;         // where the index table or the count begins
  ValueLength width = 0;       // of the index table; 0 without one
  ValueLength memberSize = 0;  // of every member of an array without index table
};

// The layout of `s`, which is an array or an object.
Result<CompoundLayout> ReadCompound(const Slice& s);
// The offset of member i (of key i in an object); `IndexOutOfBoundsError`
// unless i is below the count.
Result<ValueLength> MemberOffset(const CompoundLayout& c, ValueLength i);
// The member at offset `at`, seen within the members' bytes.
inline Slice MemberAt(const CompoundLayout& c, ValueLength at) { return Slice(c.value.subspan(at, c.end - at)); }
// The value that follows `key` within the view `key` was given.
Result<Slice> ValueAfter(const Slice& key);

}  // namespace corvanesync::quobin

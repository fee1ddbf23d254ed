/*
 * Writes values into one growing byte buffer, each starting with a head byte that tells its type
 * and often its size. Opening an array or object pushes its start on stack_, index_ gathers the
 * member offsets for each depth, and Close turns the reserved header and the offsets into the
 * final layout, then pops the stack. Inside an object keys and values alternate, with keyWritten_
 * true between a key and its value. Bytes and Slice give a result only once whatever was opened
 * has been closed.
 */
#include "quobin/builder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "quobin/errors.h"
#include "quobin/layout.h"

namespace corvanesync::quobin {
namespace {

// Every array and object is opened with its header at the largest size, so
// that its members need not move when the header's width is known.
constexpr size_t kReservedHeader = 9;

std::unexpected<Error> FailBuilder(const Error& err) { return Fail(WithStack(err)); }

// Asked only about compounds still open, whose heads are those openCompound writes; heads of
// closed objects fall outside.
bool IsObjectHead(uint8_t head) { return head == 0x0b || head == 0x14; }
bool IsArrayHead(uint8_t head) { return head == 0x06 || head == 0x13; }

// Overwrites bytes already in the buffer, least significant first: 0x0102 in two bytes becomes 02
// 01.
void PutUInt(uint8_t* at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The fewest bytes (1 to 8) that hold v.
size_t UIntWidth(uint64_t v) {
  // Zero still takes one byte; 255 stays at 1 and 256 moves to 2. Testing n first keeps the shift
  // below 64 bits.
  size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

// The name of the string key whose head is at `at`.
std::string_view KeyName(const uint8_t* at) {
  const char* text = reinterpret_cast<const char*>(at);
  // A short name has its length in the head, so 0x42 starts a name of two bytes; 0xbf is followed
  // by eight length bytes. The view points into the buffer and is stale once the buffer moves.
  if (*at != 0xbf) return {text + 1, static_cast<size_t>(*at - 0x40)};
  uint64_t size = 0;
  for (size_t i = 0; i < 8; ++i) size |= uint64_t{at[1 + i]} << (8 * i);
  return {text + 9, size};
}

// The narrowest width whose largest number holds the size that the width
// gives; `sizeFor` maps a width to the value's total size in it.
template <class SizeFor>
size_t ChooseWidth(SizeFor sizeFor) {
  // The size itself depends on the width. An object whose two members take 250 bytes needs 3 + 250
  // + 2 = 255 and fits width 1; with 251 bytes it would need 256, so it gets width 2 and 9 + 251 +
  // 4 = 264 bytes.
  if (sizeFor(1) <= 0xff) return 1;
  if (sizeFor(2) <= 0xffff) return 2;
  if (sizeFor(4) <= 0xffffffff) return 4;
  return 8;
}

// The head offset of a width within its family: 0, 1, 2, 3 for 1, 2, 4, 8.
uint8_t WidthCode(size_t width) { return static_cast<uint8_t>(std::countr_zero(width)); }

template <class T>
Result<T> DataOf(const Value& v) {
  // get_if gives null when the variant holds another type, so a mismatch with `vt` becomes an
  // error and not an exception.
  if (const T* data = std::get_if<T>(&v.data)) return *data;
  return FailBuilder(errors::Newf("builder value of type {} carries data of another kind", String(v.vt)));
}

}  // namespace

// After a key, the new array is that key's value, and the member is already recorded where the key
// begins. Without a key the parent must be an open array, which records the new start as its
// member; at the top level nothing is recorded.
Status Builder::OpenArray(bool unindexed) {
  if (!stack_.empty()) {
    if (keyWritten_) {
      keyWritten_ = false;
    } else {
      if (!IsArrayHead(buf_[stack_.back()])) return FailBuilder(BuilderNeedOpenArrayError());
      recordMember();
    }
  }
  openCompound(true, unindexed);
  return Ok();
}

Status Builder::OpenObject(bool unindexed) {
  if (!stack_.empty()) {
    if (keyWritten_) {
      keyWritten_ = false;
    } else {
      if (!IsArrayHead(buf_[stack_.back()])) return FailBuilder(BuilderNeedOpenArrayError());
      recordMember();
    }
  }
  openCompound(false, unindexed);
  return Ok();
}

void Builder::openCompound(bool isArray, bool unindexed) {
  // A position is kept and not a pointer, since the buffer may move as it grows.
  stack_.push_back(buf_.size());
  const size_t depth = stack_.size() - 1;
  if (index_.size() <= depth) {
    index_.emplace_back().reserve(16);
  } else {
    index_[depth].clear();
  }
  buf_.reserve(kReservedHeader);
  const uint8_t head = isArray ? (unindexed ? 0x13 : 0x06) : (unindexed ? 0x14 : 0x0b);
  buf_.push_back(head);
  buf_.appendZeros(kReservedHeader - 1);
}

// Records the offset before writing, because it must be where the member starts. A value that
// follows its key is not recorded, as an object's table points at keys. If the write fails, the
// offset is taken back so that the table has no entry for a missing member.
Status Builder::addInternal(const Value& v) {
  const bool record = !stack_.empty() && !keyWritten_;
  if (record) recordMember();
  Status written = writeMember(v);
  if (!written && record) index_[stack_.size() - 1].pop_back();
  return written;
}

Status Builder::writeMember(const Value& v) {
  if (!stack_.empty() && IsObjectHead(buf_[stack_.back()])) {
    if (keyWritten_) {
      keyWritten_ = false;
    } else {
      // A Slice's own head decides, whatever `vt` claims: the index table is
      // sorted by reading these keys back as strings.
      const quobin::Slice* s = std::get_if<quobin::Slice>(&v.data);
      if ((s ? s->Type() : v.vt) != ValueType::String) return FailBuilder(BuilderKeyMustBeStringError());
      keyWritten_ = true;
    }
  }
  return writeValue(v);
}

// Both checks come before the buffer is touched, so a refused key leaves the builder as it was.
Result<bool> Builder::addInternalKey(std::string_view name) {
  if (stack_.empty() || !IsObjectHead(buf_[stack_.back()])) return FailBuilder(BuilderNeedOpenObjectError());
  if (keyWritten_) return FailBuilder(BuilderKeyAlreadyWrittenError());
  recordMember();
  appendString(name);
  keyWritten_ = true;
  return true;
}

Status Builder::writeValue(const Value& v) {
  if (const quobin::Slice* s = std::get_if<quobin::Slice>(&v.data)) return writeSlice(*s);
  switch (v.vt) {
    case ValueType::None:
      return FailBuilder(BuilderUnexpectedTypeError{"Cannot set a ValueType::None"}.AsError());
    case ValueType::Illegal:
      buf_.push_back(0x17);
      return Ok();
    case ValueType::Null:
      buf_.push_back(0x18);
      return Ok();
    case ValueType::Bool:
      buf_.push_back(CS_TRY(DataOf<bool>(v), WithStack) ? 0x1a : 0x19);
      return Ok();
    case ValueType::MinKey:
      buf_.push_back(0x1e);
      return Ok();
    case ValueType::MaxKey:
      buf_.push_back(0x1f);
      return Ok();
    case ValueType::Array:
    case ValueType::Object:
      // Only opens the compound: its members follow in later calls, and Close ends it.
      openCompound(v.vt == ValueType::Array, v.unindexed);
      return Ok();
    case ValueType::Double: {
      const double d = CS_TRY(DataOf<double>(v), WithStack);
      buf_.reserve(9);
      buf_.push_back(0x1b);
      layout::AppendUInt(buf_, std::bit_cast<uint64_t>(d), 8);
      return Ok();
    }
    case ValueType::UTCDate: {
      const auto t = CS_TRY(DataOf<std::chrono::system_clock::time_point>(v), WithStack);
      // Milliseconds since the epoch, the sub-millisecond part dropped
      // towards the past.
      const int64_t ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
      buf_.reserve(9);
      buf_.push_back(0x1c);
      layout::AppendUInt(buf_, static_cast<uint64_t>(ms), 8);
      return Ok();
    }
    case ValueType::Int:
    case ValueType::SmallInt:
      appendInt(CS_TRY(DataOf<int64_t>(v), WithStack));
      return Ok();
    case ValueType::UInt:
      appendUInt(CS_TRY(DataOf<uint64_t>(v), WithStack));
      return Ok();
    case ValueType::String:
      appendString(CS_TRY(DataOf<std::string_view>(v), WithStack));
      return Ok();
    case ValueType::Binary:
      appendBinary(CS_TRY(DataOf<std::span<const uint8_t>>(v), WithStack));
      return Ok();
    case ValueType::BCD:
      return FailBuilder(errors::New("Not implemented"));
    case ValueType::External:
      return FailBuilder(errors::New("External not supported"));
    case ValueType::Custom:
      return FailBuilder(errors::New("Cannot set a ValueType::Custom with this method"));
  }
  return FailBuilder(errors::Newf("unknown value type {}", static_cast<int>(v.vt)));
}

Status Builder::writeSlice(const quobin::Slice& s) {
  switch (s.Type()) {
    case ValueType::None:
      return FailBuilder(BuilderUnexpectedTypeError{"Cannot set a ValueType::None"}.AsError());
    case ValueType::External:
      return FailBuilder(errors::New("External not supported"));
    case ValueType::Custom:
      return FailBuilder(errors::New("Cannot set a ValueType::Custom with this method"));
    default:
      break;
  }
  const ValueLength size = CS_TRY(s.ByteSize(), WithStack);
  // Copies the value's own size only, even if the slice's memory runs on after it. A compound
  // arrives finished, so nothing is pushed on stack_.
  buf_.reserve(size);
  buf_.append(s.bytes().data(), size);
  return Ok();
}

void Builder::appendInt(int64_t v) {
  if (v >= 0 && v <= 9) {
    buf_.push_back(static_cast<uint8_t>(0x30 + v));
    return;
  }
  if (v >= -6 && v < 0) {
    // -1 gives 0x3f and -6 gives 0x3a, just below the heads of short strings.
    buf_.push_back(static_cast<uint8_t>(0x40 + v));
    return;
  }
  // Looks for the fewest bytes whose signed range holds v: 127 fits one, 200 needs two and gets
  // head 0x21.
  size_t n = 1;
  while (n < 8 && (v < -(int64_t{1} << (8 * n - 1)) || v > (int64_t{1} << (8 * n - 1)) - 1)) ++n;
  buf_.reserve(1 + n);
  buf_.push_back(static_cast<uint8_t>(0x1f + n));
  layout::AppendUInt(buf_, static_cast<uint64_t>(v), n);
}

void Builder::appendUInt(uint64_t v) {
  if (v <= 9) {
    buf_.push_back(static_cast<uint8_t>(0x30 + v));
    return;
  }
  // No sign bit is needed here, so 200 takes one byte and head 0x28.
  const size_t n = UIntWidth(v);
  buf_.reserve(9);
  buf_.push_back(static_cast<uint8_t>(0x27 + n));
  layout::AppendUInt(buf_, v, n);
}

void Builder::appendString(std::string_view s) {
  buf_.reserve(9 + s.size());
  layout::AppendStringHead(buf_, s.size());
  buf_.append(s.data(), s.size());
}

void Builder::appendBinary(std::span<const uint8_t> bytes) {
  // Empty data still has a length byte: head 0xc0, then 0.
  const size_t n = UIntWidth(bytes.size());
  buf_.reserve(1 + n + bytes.size());
  buf_.push_back(static_cast<uint8_t>(0xbf + n));
  layout::AppendUInt(buf_, bytes.size(), n);
  buf_.append(bytes.data(), bytes.size());
}

Status Builder::Close() {
  if (stack_.empty()) return FailBuilder(BuilderNeedOpenCompoundError());
  const size_t tos = stack_.back();
  const uint8_t head = buf_[tos];
  const bool isArray = IsArrayHead(head);
  std::vector<ValueLength>& offsets = index_[stack_.size() - 1];
  // An empty compound shrinks to its head alone, and the rest of the reserved header is cut off.
  if (offsets.empty()) {
    buf_[tos] = isArray ? 0x01 : 0x0a;
    buf_.truncate(tos + 1);
    stack_.pop_back();
    return Ok();
  }
  // The compact form has no offset table; an object with one member gains nothing from one. When
  // closeCompact declines, it has changed nothing, and the indexed form is written instead.
  const bool tryCompact = layout::IsCompactHead(head) || (isArray && options_.BuildUnindexedArrays) ||
                          (!isArray && (options_.BuildUnindexedObjects || offsets.size() == 1));
  if (tryCompact && closeCompact(tos, isArray, offsets.size())) {
    stack_.pop_back();
    return Ok();
  }
  if (isArray) {
    closeArray(tos, offsets);
  } else {
    CS_CHECK(closeObject(tos, offsets), WithStack);
  }
  stack_.pop_back();
  return Ok();
}

// Lays out head, byte length, members and member count. An array of 1, 2, 3 has 1 + 3 + 1 = 5
// bytes without its length and 6 with it: 13 06 31 32 33 03.
bool Builder::closeCompact(size_t tos, bool isArray, size_t n) {
  const size_t members = buf_.size() - tos - kReservedHeader;
  const size_t countBytes = layout::VarLength(n);
  const size_t sizeWithoutLength = 1 + members + countBytes;
  const size_t lengthBytes0 = layout::VarLength(sizeWithoutLength);
  // The length counts its own bytes, which can carry it over a boundary: 127 fits one length byte,
  // but 127 + 1 needs two, so the total becomes 129, written 81 01.
  const size_t lengthBytes =
      layout::VarLength(sizeWithoutLength + lengthBytes0) > lengthBytes0 ? lengthBytes0 + 1 : lengthBytes0;
  if (lengthBytes > 8) return false;
  const size_t total = sizeWithoutLength + lengthBytes;
  uint8_t* value = buf_.data() + tos;
  value[0] = isArray ? 0x13 : 0x14;
  // lengthBytes is at most 8, so the members move towards the head or stay in place; memmove copes
  // with the overlap.
  std::memmove(value + 1 + lengthBytes, value + kReservedHeader, members);
  for (size_t i = 0; i < lengthBytes; ++i) {
    value[1 + i] = static_cast<uint8_t>(((total >> (7 * i)) & 0x7f) | (i + 1 < lengthBytes ? 0x80 : 0));
  }
  // The byte length and the count may take more than the 9 reserved bytes.
  if (tos + total > buf_.size()) {
    buf_.appendZeros(tos + total - buf_.size());
  } else {
    buf_.truncate(tos + total);
  }
  // The count is read backwards from the last byte: least significant group
  // last, every group but the most significant with its high bit set.
  uint8_t* last = buf_.data() + tos + total - 1;
  // A count of 200 ends the value with the bytes 01 c8.
  for (size_t i = 0; i < countBytes; ++i) {
    last[-static_cast<ptrdiff_t>(i)] = static_cast<uint8_t>(((n >> (7 * i)) & 0x7f) | (i + 1 < countBytes ? 0x80 : 0));
  }
  return true;
}

void Builder::closeArray(size_t tos, std::vector<ValueLength>& offsets) {
  const size_t n = offsets.size();
  const size_t end = buf_.size() - tos;
  const size_t members = end - kReservedHeader;
  // Members of one size back to back to the end need no table: member i is
  // at i times that size.
  bool table = false;
  // Offsets count from the head. Three one-byte members sit at 9, 10 and 11 with the end at 12: 3
  // * 1 equals 12 - 9, so no table. A one-byte and a two-byte member sit at 9 and 10 with the same
  // end: 2 * 1 is not 3, so a table is needed.
  if (n > 1) {
    const ValueLength step = offsets[1] - offsets[0];
    for (size_t i = 1; i < n && !table; ++i) table = offsets[i] - offsets[i - 1] != step;
    table = table || n * step != end - offsets[0] || end - offsets[n - 1] != step;
  }
  const size_t width = table ? ChooseWidth([&](size_t w) { return (w == 1 ? 3 : 9) + members + w * n; })
                             : ChooseWidth([&](size_t w) { return (w == 1 ? 2 : 9) + members; });
  // Only width 1 closes the gap behind the header; wider forms keep all 9 bytes, the unused ones
  // still zero from openCompound.
  if (width == 1) {
    const size_t header = table ? 3 : 2;
    std::memmove(buf_.data() + tos + header, buf_.data() + tos + kReservedHeader, members);
    buf_.truncate(buf_.size() - (kReservedHeader - header));
    for (ValueLength& o : offsets) o -= kReservedHeader - header;
  }
  if (table) {
    buf_.reserve(width * n + (width == 8 ? 8 : 0));
    for (ValueLength o : offsets) layout::AppendUInt(buf_, o, width);
    // At width 8 the head and the size fill the 9 bytes, so the count goes behind the table.
    if (width == 8) layout::AppendUInt(buf_, n, 8);
  }
  // The address is taken only now, since appending the table may have moved the buffer, and the
  // size is known only now.
  uint8_t* value = buf_.data() + tos;
  value[0] = static_cast<uint8_t>((table ? 0x06 : 0x02) + WidthCode(width));
  PutUInt(value + 1, buf_.size() - tos, width);
  if (table && width < 8) PutUInt(value + 1 + width, n, width);
}

// Sorts the offsets and leaves the members where they were written. With b = 1 and then a = 2 the
// members take 6 bytes and the total is 3 + 6 + 2 = 11: 0b 0b 02, the two pairs, then the table 06
// 03, a's offset first.
Status Builder::closeObject(size_t tos, std::vector<ValueLength>& offsets) {
  const size_t n = offsets.size();
  const size_t members = buf_.size() - tos - kReservedHeader;
  const size_t width = ChooseWidth([&](size_t w) { return (w == 1 ? 3 : 9) + members + w * n; });
  if (width == 1) {
    std::memmove(buf_.data() + tos + 3, buf_.data() + tos + kReservedHeader, members);
    buf_.truncate(buf_.size() - (kReservedHeader - 3));
    // The offsets must follow the move before the sort, which reads the key names through them.
    for (ValueLength& o : offsets) o -= kReservedHeader - 3;
  }
  if (n > 1) {
    const uint8_t* value = buf_.data() + tos;
    auto byName = [value](ValueLength a, ValueLength b) { return KeyName(value + a) < KeyName(value + b); };
    // Keys often come in order already (from a sorted map, or written so):
    // one pass tells.
    if (!std::is_sorted(offsets.begin(), offsets.end(), byName)) std::sort(offsets.begin(), offsets.end(), byName);
  }
  buf_.reserve(width * n + (width == 8 ? 8 : 0));
  for (ValueLength o : offsets) layout::AppendUInt(buf_, o, width);
  if (width == 8) layout::AppendUInt(buf_, n, 8);
  uint8_t* value = buf_.data() + tos;
  value[0] = static_cast<uint8_t>(0x0b + WidthCode(width));
  PutUInt(value + 1, buf_.size() - tos, width);
  if (width < 8) PutUInt(value + 1 + width, n, width);
  // After the sort equal names are neighbours, so comparing each name with the one before it is
  // enough.
  if (options_.CheckAttributeUniqueness) {
    for (size_t i = 1; i < n; ++i) {
      if (KeyName(value + offsets[i - 1]) == KeyName(value + offsets[i])) {
        return FailBuilder(DuplicateAttributeNameError());
      }
    }
  }
  return Ok();
}

// The span refers to the builder's own buffer, so it should not be used after further writes or
// Clear.
Result<std::span<const uint8_t>> Builder::Bytes() const {
  if (!stack_.empty()) return FailBuilder(BuilderNotClosedError());
  return buf_.bytes();
}

Result<quobin::Slice> Builder::Slice() const {
  if (buf_.empty()) return quobin::Slice();
  return quobin::Slice(CS_TRY(Bytes(), WithStack));
}

// index_ is left alone: openCompound empties a depth's vector before using it again, which also
// reuses its memory.
void Builder::Clear() {
  buf_.clear();
  stack_.clear();
  keyWritten_ = false;
}

}  // namespace corvanesync::quobin

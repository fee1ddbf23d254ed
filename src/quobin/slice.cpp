/*
 * Reads typed values in place from a span of bytes. The head byte gives the type; a getter checks
 * it, has the value measured against the end of the span where there is a payload, and then
 * decodes. Members of arrays and objects are reached by offsets from a compound layout, and a
 * lookup by name picks its search by the object's form and size. Integer keys become names through
 * one process-wide translator, which key comparison and makeKey share. Results point into the same
 * bytes, except for copied strings and translated keys, which own theirs.
 */
#include "quobin/slice.h"

#include <atomic>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "quobin/compound.h"
#include "quobin/errors.h"
#include "quobin/layout.h"

namespace corvanesync::quobin {
namespace {

std::unexpected<Error> FailSliceType(std::string message) {
  return Fail(WithStack(InvalidTypeError{std::move(message)}.AsError()));
}
std::unexpected<Error> FailSlice(const Error& named) { return Fail(WithStack(named)); }

// The bytes right after the head, checked to be inside the value.
Result<std::span<const uint8_t>> BytesAfterHead(const Slice& s) {
  // The view must hold a value: an empty one measures 0 and size - 1 would wrap. The getters match
  // the head byte before they call this.
  const ValueLength size = CS_TRY(s.ByteSize(), WithStack);
  return s.bytes().subspan(1, size - 1);
}

class corvaneTranslator final : public attributeIDTranslator {
 public:
  std::string IDToString(uint64_t id) const override {
    static constexpr std::array<std::string_view, 6> kNames = {"", "_key", "_rev", "_id", "_from", "_to"};
    // Slot 0 only fills the table so that ids index it directly. An id outside 1 to 5 becomes its
    // decimal text, 7 giving "7".
    if (id >= 1 && id <= 5) return std::string(kNames[id]);
    return std::to_string(id);
  }
};

constinit const corvaneTranslator kCorvaneTranslator;
// The pointer is not owned, so an installed translator must outlive its use. Constant
// initialization makes the default ready before any dynamic initializer runs.
constinit std::atomic<const attributeIDTranslator*> installed_translator{&kCorvaneTranslator};

// The id of an integer key, or nullopt for a key of another type.
Result<std::optional<uint64_t>> KeyID(const Slice& key) {
  const uint8_t head = key.head();
  if (head >= 0x30 && head <= 0x39) return std::optional<uint64_t>(head - 0x30);
  if (head >= 0x28 && head <= 0x2f) return std::optional<uint64_t>(CS_TRY(key.GetUInt(), WithStack));
  return std::optional<uint64_t>();
}

// The key's name compared with `attribute`; nullopt for a key that is
// neither a string nor an integer, which a search passes over as not found.
Result<std::optional<int>> CompareKey(const Slice& key, std::string_view attribute) {
  const uint8_t head = key.head();
  // Head 0x43 announces 3 name bytes, so the view needs at least 4, which is 3 < 4 here. A key cut
  // short fails this test and goes on to CompareString, which measures it and reports the bounds
  // error.
  if (head >= 0x40 && head <= 0xbe && size_t{head} - 0x40u < key.bytes().size()) {
    // A short string key, whole within the view: the common case, compared
    // without measuring the value again.
    const std::string_view name(reinterpret_cast<const char*>(key.bytes().data()) + 1, head - 0x40u);
    const int cmp = name.compare(attribute);
    return std::optional<int>(cmp < 0 ? -1 : cmp > 0 ? 1 : 0);
  }
  if (key.IsString()) return std::optional<int>(CS_TRY(key.CompareString(attribute), WithStack));
  const auto id = CS_TRY(KeyID(key), WithStack);
  if (!id) return std::optional<int>();
  const attributeIDTranslator* translator = installed_translator.load(std::memory_order_relaxed);
  if (translator == nullptr) return FailSlice(NeedAttributeTranslatorError());
  const int cmp = std::string_view(translator->IDToString(*id)).compare(attribute);
  return std::optional<int>(cmp < 0 ? -1 : cmp > 0 ? 1 : 0);
}

}  // namespace

Slice Slice::Owning(std::string bytes) {
  // The string moves to the heap before the view is taken. A short string may keep its bytes
  // inside the object, so a view of the parameter would dangle after the move.
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  Slice s{std::string_view(*owned)};
  s.owned_ = std::move(owned);
  return s;
}

Status Slice::AssertType(ValueType t) const {
  if (IsType(t)) return Ok();
  return FailSliceType(fmt::format("expected type '{}', got '{}'", quobin::String(t), quobin::String(Type())));
}

Status Slice::AssertTypeAny(std::initializer_list<ValueType> types) const {
  for (ValueType t : types) {
    if (IsType(t)) return Ok();
  }
  std::string wanted;
  for (ValueType t : types)
    fmt::format_to(std::back_inserter(wanted), "{}\"{}\"", wanted.empty() ? "" : " ", quobin::String(t));
  return FailSliceType(fmt::format("expected types '[{}]', got '{}'", wanted, quobin::String(Type())));
}

Result<ValueLength> Slice::ByteSize() const {
  if (bytes_.empty()) return ValueLength{0};
  const uint8_t h = bytes_[0];
  if (const ValueLength fixed = layout::FixedSize(h); fixed != 0) {
    // Most values: the head alone tells.
    if (fixed > bytes_.size()) return FailSlice(ValueOutOfBoundsError());
    return fixed;
  }
  const layout::LengthField field = layout::LengthFieldOf(h);
  ValueLength header = 1;
  ValueLength total = 0;
  switch (field.form) {
    case layout::LengthForm::kFixed:  // taken above
      total = layout::FixedSize(h);
      break;
    case layout::LengthForm::kCompound:
      header = 1 + field.width;
      if (bytes_.size() < header) return FailSlice(ValueOutOfBoundsError());
      // This length counts the whole value, head included: 0b 16 with a field one byte wide gives
      // 22 bytes.
      total = layout::ReadUInt(bytes_, 1, field.width);
      break;
    case layout::LengthForm::kCompact: {
      const auto length = layout::ReadForwardVar(bytes_, 1);
      if (!length) return FailSlice(ValueOutOfBoundsError());
      // The member count takes at least one byte after the byte length.
      header = 1 + length->length + 1;
      // The byte length is for the whole value too: 13 05 31 32 02 has a one-byte length, so
      // header is 3 and total is 5.
      total = length->value;
      break;
    }
    case layout::LengthForm::kPrefixed: {
      header = 1 + field.width;
      if (bytes_.size() < header) return FailSlice(ValueOutOfBoundsError());
      // Here the stored length counts only what follows it, so the header is added: a one-byte
      // field holding 10 gives 2 + 10 = 12. A sum that overflows is reported as out of bounds.
      if (__builtin_add_overflow(header, layout::ReadUInt(bytes_, 1, field.width), &total)) {
        return FailSlice(ValueOutOfBoundsError());
      }
      break;
    }
    case layout::LengthForm::kUnassigned:
      return FailSlice(InternalError());
  }
  // A total below the header would end the value inside its own length field. Since header is at
  // least 1, a nonempty view that passes never measures 0 bytes.
  if (total < header || total > bytes_.size()) return FailSlice(ValueOutOfBoundsError());
  return total;
}

Result<Slice> Slice::Next() const {
  const ValueLength size = CS_TRY(ByteSize(), WithStack);
  // Built from the span alone, without owned_, so the caller must keep the bytes alive. After the
  // last value this is empty, and Next on an empty Slice gives an empty one again, so a loop has
  // to test for that.
  return Slice(bytes_.subspan(size));
}

Result<bool> Slice::GetBool() const {
  CS_CHECK(AssertType(ValueType::Bool), WithStack);
  return IsTrue();
}

Result<double> Slice::GetDouble() const {
  CS_CHECK(AssertType(ValueType::Double), WithStack);
  const auto payload = CS_TRY(BytesAfterHead(*this), WithStack);
  return std::bit_cast<double>(layout::ReadUInt(payload, 0, 8));
}

Result<int64_t> Slice::GetInt() const {
  const uint8_t h = head();
  if (h >= 0x20 && h <= 0x27) {
    const auto payload = CS_TRY(BytesAfterHead(*this), WithStack);
    const size_t n = h - 0x1f;
    uint64_t v = layout::ReadUInt(payload, 0, n);
    // For 20 f9, n is 1 and v is 0xf9; bit 7 is set, so the upper 56 bits are filled and the
    // result is -7. Eight bytes need no filling, and a shift by 64 would be undefined.
    if (n < 8 && (v >> (8 * n - 1)) != 0) v |= ~uint64_t{0} << (8 * n);  // sign extension
    return static_cast<int64_t>(v);
  }
  if (h >= 0x28 && h <= 0x2f) {
    const uint64_t v = CS_TRY(GetUInt(), WithStack);
    if (v > static_cast<uint64_t>(INT64_MAX)) return FailSlice(NumberOutOfRangeError());
    return static_cast<int64_t>(v);
  }
  if (h >= 0x30 && h <= 0x39) return int64_t{h - 0x30};
  if (h >= 0x3a && h <= 0x3f) return int64_t{h - 0x40};
  return FailSliceType("Expecting type Int");
}

// GetInt and GetUInt call each other, but each decodes its own payload heads itself, 0x20 to 0x27
// and 0x28 to 0x2f, so the calls end after one step. Negative values fail as out of range, not as
// a wrong type.
Result<uint64_t> Slice::GetUInt() const {
  const uint8_t h = head();
  if (h >= 0x28 && h <= 0x2f) {
    const auto payload = CS_TRY(BytesAfterHead(*this), WithStack);
    return layout::ReadUInt(payload, 0, h - 0x27);
  }
  if (h >= 0x30 && h <= 0x39) return uint64_t{h - 0x30u};
  if (h >= 0x3a && h <= 0x3f) return FailSlice(NumberOutOfRangeError());
  if (h >= 0x20 && h <= 0x27) {
    const int64_t v = CS_TRY(GetInt(), WithStack);
    if (v < 0) return FailSlice(NumberOutOfRangeError());
    return static_cast<uint64_t>(v);
  }
  return FailSliceType("Expecting type UInt");
}

// Accepts every integer head, not only the one-byte 0x30 to 0x3f, so GetInt's range error can come
// back from here too.
Result<int64_t> Slice::GetSmallInt() const {
  const uint8_t h = head();
  if (h >= 0x20 && h <= 0x3f) return GetInt();
  return FailSliceType("Expecting type SmallInt");
}

Result<std::chrono::sys_time<std::chrono::milliseconds>> Slice::GetUTCDate() const {
  if (!IsUTCDate()) return FailSliceType("Expecting type UTCDate");
  const auto payload = CS_TRY(BytesAfterHead(*this), WithStack);
  const auto ms = static_cast<int64_t>(layout::ReadUInt(payload, 0, 8));
  return std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms));
}

Result<std::string_view> Slice::GetStringUTF8() const {
  if (!IsString()) return FailSliceType("Expecting type String");
  const auto payload = CS_TRY(BytesAfterHead(*this), WithStack);
  const size_t skip = head() == 0xbf ? 8 : 0;  // the long form's length
  return std::string_view(reinterpret_cast<const char*>(payload.data()) + skip, payload.size() - skip);
}

Result<std::string> Slice::GetString() const { return std::string(CS_TRY(GetStringUTF8(), WithStack)); }

Result<ValueLength> Slice::GetStringLength() const { return CS_TRY(GetStringUTF8(), WithStack).size(); }

Result<int> Slice::CompareString(std::string_view x) const {
  const int cmp = CS_TRY(GetStringUTF8(), WithStack).compare(x);  // char_traits<char> compares unsigned
  return cmp < 0 ? -1 : cmp > 0 ? 1 : 0;
}

Result<bool> Slice::IsEqualString(std::string_view x) const { return CS_TRY(GetStringUTF8(), WithStack) == x; }

Result<std::span<const uint8_t>> Slice::GetBinary() const {
  if (!IsBinary()) return FailSliceType("Expecting type Binary");
  const auto payload = CS_TRY(BytesAfterHead(*this), WithStack);
  // The head gives the width of the length field to skip: 1 byte for 0xc0, 2 for 0xc1.
  return payload.subspan(head() - 0xbf);
}

Result<ValueLength> Slice::GetBinaryLength() const { return CS_TRY(GetBinary(), WithStack).size(); }

Result<ValueLength> Slice::Length() const {
  if (!IsArray() && !IsObject()) return FailSliceType("Expecting type Array or Object");
  return CS_TRY(ReadCompound(*this), WithStack).count;
}

Result<Slice> Slice::At(ValueLength i) const {
  if (!IsArray()) return FailSliceType("Expecting type Array");
  const CompoundLayout c = CS_TRY(ReadCompound(*this), WithStack);
  return MemberAt(c, CS_TRY(MemberOffset(c, i), WithStack));
}

Result<Slice> Slice::KeyAt(ValueLength i, bool translate) const {
  if (!IsObject()) return FailSliceType("Expecting type Object");
  const CompoundLayout c = CS_TRY(ReadCompound(*this), WithStack);
  const Slice key = MemberAt(c, CS_TRY(MemberOffset(c, i), WithStack));
  if (!translate) return key;
  return makeKey(key);
}

Result<Slice> Slice::ValueAt(ValueLength i) const {
  if (!IsObject()) return FailSliceType("Expecting type Object");
  const CompoundLayout c = CS_TRY(ReadCompound(*this), WithStack);
  return ValueAfter(MemberAt(c, CS_TRY(MemberOffset(c, i), WithStack)));
}

// An empty path gives this value itself. A missing key gives None, but a step into something that
// is not an object fails: a then b on {"a":1} is a type error.
Result<Slice> Slice::GetPath(std::span<const std::string_view> path) const {
  Slice at = *this;
  for (std::string_view key : path) {
    at = CS_TRY(at.getOne(key), WithStack);
    if (at.IsNone()) return Slice();
  }
  return at;
}

Result<bool> Slice::HasKeyPath(std::span<const std::string_view> path) const {
  return !CS_TRY(GetPath(path), WithStack).IsNone();
}

Result<Slice> Slice::getOne(std::string_view attribute) const {
  if (!IsObject()) return FailSliceType("Expecting Object");
  const CompoundLayout c = CS_TRY(ReadCompound(*this), WithStack);
  if (c.count == 0) return Slice();
  // The key at member offset `at` if it names `attribute`.
  auto match = [&](ValueLength at) -> Result<std::optional<int>> { return CompareKey(MemberAt(c, at), attribute); };
  if (layout::IsCompactHead(head())) {
    ValueLength at = c.dataOffset;
    for (ValueLength i = 0; i < c.count; ++i) {
      if (at >= c.end) return FailSlice(ValueOutOfBoundsError());
      // makeKey fails on a key that is neither string nor integer, where the searches below answer
      // not found.
      const Slice key = CS_TRY(makeKey(MemberAt(c, at)), WithStack);
      const Slice value = CS_TRY(ValueAfter(MemberAt(c, at)), WithStack);
      if (CS_TRY(key.IsEqualString(attribute), WithStack)) return value;
      // The stored key is measured, not the translated one, whose size can differ. In 14 09 41 61
      // 31 41 62 32 02 the first member is at 2, its key takes 2 bytes and its value 1, so the
      // next is at 5.
      at += CS_TRY(MemberAt(c, at).ByteSize(), WithStack) + CS_TRY(value.ByteSize(), WithStack);
    }
    return Slice();
  }
  if (c.count == 1) {
    const auto cmp = CS_TRY(match(c.dataOffset), WithStack);
    if (cmp && *cmp == 0) return ValueAfter(MemberAt(c, c.dataOffset));
    return Slice();
  }
  // Bisects over index positions, which must be in key order. With 5 members the first probe is 2;
  // if that key is smaller than the wanted one, lo becomes 3 and the next probe is 3.
  if (c.count >= 4 && IsSorted()) {
    ValueLength lo = 0;
    ValueLength hi = c.count - 1;
    ValueLength probe = hi / 2;
    for (;;) {
      const ValueLength at = CS_TRY(MemberOffset(c, probe), WithStack);
      const auto cmp = CS_TRY(match(at), WithStack);
      // Such a key has no order against a name, so neither half can be chosen.
      if (!cmp) return Slice();
      if (*cmp == 0) return ValueAfter(MemberAt(c, at));
      if (*cmp < 0) {
        lo = probe + 1;
      } else {
        // Without this exit, probe - 1 would pass below index 0.
        if (probe == 0) return Slice();
        hi = probe - 1;
      }
      if (hi < lo) return Slice();
      probe = lo + (hi - lo) / 2;
    }
  }
  // Reached with two or three members, or more when unsorted; of repeated keys the first in index
  // order wins.
  for (ValueLength i = 0; i < c.count; ++i) {
    const ValueLength at = CS_TRY(MemberOffset(c, i), WithStack);
    const auto cmp = CS_TRY(match(at), WithStack);
    if (!cmp) return Slice();
    if (*cmp == 0) return ValueAfter(MemberAt(c, at));
  }
  return Slice();
}

// Gives the raw bytes as hex without spaces, 1b becoming "1b"; GetString is the one that returns a
// string value's text.
std::string Slice::String() const {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes_.size());
  for (uint8_t b : bytes_) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

const attributeIDTranslator& corvaneAttributeIDTranslator() { return kCorvaneTranslator; }

void SetAttributeTranslatorForTest(const attributeIDTranslator* translator) {
  // The relaxed store publishes only the pointer, so other threads need their own ordering to see
  // a newly built translator. Null makes integer keys fail with NeedAttributeTranslatorError.
  installed_translator.store(translator, std::memory_order_relaxed);
}

// A string key comes back as it is. An integer key becomes a new string value with its own bytes:
// 31 is id 1, which the default translator names _key, stored as a string head and those 4
// characters.
Result<Slice> makeKey(const Slice& key) {
  if (key.IsString()) return key;
  const auto id = CS_TRY(KeyID(key), WithStack);
  if (!id) return FailSliceType("Cannot translate key of this type");
  const attributeIDTranslator* translator = installed_translator.load(std::memory_order_relaxed);
  if (translator == nullptr) return FailSlice(NeedAttributeTranslatorError());
  const std::string name = translator->IDToString(*id);
  std::string value;
  layout::AppendStringHead(value, name.size());
  value += name;
  return Slice::Owning(std::move(value));
}

}  // namespace corvanesync::quobin

// Reading values of the binary document format in place.
//
// A `Slice` is a read-only view of bytes that starts at a value's head. The
// view may run past the end of the value: only the value's own bytes are
// read, and `ByteSize` says where it ends. An empty view reads as None.
// Members, keys, looked-up values and string bytes are again views into the
// same bytes; the holder of the bytes owns them, and every view derived
// from a Slice is valid as long as those bytes are. The one exception is a
// Slice made by `Slice::Owning` (translated keys, values cut from a stream):
// it keeps its own bytes alive, but views derived from it do not.
//
// Nothing in a value is trusted: a length, count or offset that points
// outside the value's bytes (a truncated or corrupt value) fails with
// `ValueOutOfBoundsError`, and a member is only ever read within the bytes
// of the value that holds it, so no input makes the reader read outside the
// view it was given.
//
// Failures are `InvalidTypeError` records for a value of the wrong type,
// `IndexOutOfBoundsError`, `NumberOutOfRangeError`, `InternalError` for an
// unassigned head, and `ValueOutOfBoundsError`; each passes the `WithStack`
// hook (errors.h). A Slice is never written through, so any number of
// threads may read the same bytes.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "quobin/value_type.h"

namespace corvanesync::quobin {

struct DumperOptions;

class Slice {
 public:
  // An empty view: type None.
  Slice() = default;
  explicit Slice(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit Slice(std::string_view bytes) : bytes_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}
  // A view of a temporary string would dangle at once.
  explicit Slice(std::string&&) = delete;
  // A Slice over its own copy of `bytes`, shared by its copies.
  static Slice Owning(std::string bytes);

  // The whole view, which may be longer than the value.
  std::span<const uint8_t> bytes() const { return bytes_; }
  // The head byte; 0x00 for an empty view.
  uint8_t head() const { return bytes_.empty() ? 0 : bytes_[0]; }

  ValueType Type() const { return TypeOfHead(head()); }
  bool IsType(ValueType t) const { return Type() == t; }
  bool IsNone() const { return IsType(ValueType::None); }
  bool IsIllegal() const { return IsType(ValueType::Illegal); }
  bool IsNull() const { return IsType(ValueType::Null); }
  bool IsBool() const { return IsType(ValueType::Bool); }
  bool IsArray() const { return IsType(ValueType::Array); }
  bool IsObject() const { return IsType(ValueType::Object); }
  bool IsDouble() const { return IsType(ValueType::Double); }
  bool IsUTCDate() const { return IsType(ValueType::UTCDate); }
  bool IsExternal() const { return IsType(ValueType::External); }
  bool IsMinKey() const { return IsType(ValueType::MinKey); }
  bool IsMaxKey() const { return IsType(ValueType::MaxKey); }
  bool IsInt() const { return IsType(ValueType::Int); }
  bool IsUInt() const { return IsType(ValueType::UInt); }
  bool IsSmallInt() const { return IsType(ValueType::SmallInt); }
  bool IsString() const { return IsType(ValueType::String); }
  bool IsBinary() const { return IsType(ValueType::Binary); }
  bool IsBCD() const { return IsType(ValueType::BCD); }
  bool IsCustom() const { return IsType(ValueType::Custom); }
  bool IsTrue() const { return head() == 0x1a; }
  bool IsFalse() const { return head() == 0x19; }
  bool IsEmptyArray() const { return head() == 0x01; }
  bool IsEmptyObject() const { return head() == 0x0a; }
  // Int, UInt or SmallInt.
  bool IsInteger() const { return IsInt() || IsUInt() || IsSmallInt(); }
  // An integer or a Double.
  bool IsNumber() const { return IsInteger() || IsDouble(); }
  // An object whose index table is sorted by key (heads 0x0b-0x0e).
  bool IsSorted() const { return head() >= 0x0b && head() <= 0x0e; }

  // "expected type 'Int', got 'String'".
  Status AssertType(ValueType t) const;
  // "expected types '["Int" "UInt"]', got 'String'".
  Status AssertTypeAny(std::initializer_list<ValueType> types) const;

  // The value's whole size, head included (0 for an empty view).
  Result<ValueLength> ByteSize() const;
  // The view that starts right after this value.
  Result<Slice> Next() const;

  Result<bool> GetBool() const;
  Result<double> GetDouble() const;
  // Int, SmallInt, and UInt up to the largest signed number.
  Result<int64_t> GetInt() const;
  // UInt, non-negative SmallInt and Int.
  Result<uint64_t> GetUInt() const;
  // SmallInt, Int and UInt, as GetInt reads them.
  Result<int64_t> GetSmallInt() const;
  Result<std::chrono::sys_time<std::chrono::milliseconds>> GetUTCDate() const;
  // The string's bytes, as a view.
  Result<std::string_view> GetStringUTF8() const;
  Result<std::string> GetString() const;
  Result<ValueLength> GetStringLength() const;
  // -1, 0 or 1: the string's bytes against x, as unsigned bytes, a prefix
  // first.
  Result<int> CompareString(std::string_view x) const;
  Result<bool> IsEqualString(std::string_view x) const;
  Result<std::span<const uint8_t>> GetBinary() const;
  Result<ValueLength> GetBinaryLength() const;

  // Member count of an array or object.
  Result<ValueLength> Length() const;
  // Member i of an array.
  Result<Slice> At(ValueLength i) const;
  // Key i of an object; with `translate` an integer key becomes a string
  // value holding its name (see makeKey).
  Result<Slice> KeyAt(ValueLength i, bool translate = true) const;
  // Value i of an object: the value that follows key i.
  Result<Slice> ValueAt(ValueLength i) const;

  // The value under a path of keys, or an empty Slice (None) when a step
  // finds nothing; the value itself for an empty path. A step on a value
  // that is not an object fails with "Expecting Object".
  template <std::convertible_to<std::string_view>... Keys>
  Result<Slice> Get(const Keys&... path) const {
    const std::array<std::string_view, sizeof...(Keys)> keys{std::string_view(path)...};
    return GetPath(keys);
  }
  Result<Slice> GetPath(std::span<const std::string_view> path) const;
  // Get found something other than None.
  template <std::convertible_to<std::string_view>... Keys>
  Result<bool> HasKey(const Keys&... path) const {
    const std::array<std::string_view, sizeof...(Keys)> keys{std::string_view(path)...};
    return HasKeyPath(keys);
  }
  Result<bool> HasKeyPath(std::span<const std::string_view> path) const;

  // Lower-case hexadecimal text of every byte of the view.
  std::string String() const;
  // The value as JSON text (dumper.h), with default options or the given.
  Result<std::string> JSONString() const;
  Result<std::string> JSONString(const DumperOptions& options) const;

 private:
  // One step of Get.
  Result<Slice> getOne(std::string_view attribute) const;

  std::span<const uint8_t> bytes_;
  std::shared_ptr<const std::string> owned_;
};

// Turns the integer ids of object keys into names.
class attributeIDTranslator {
 public:
  virtual ~attributeIDTranslator() = default;
  virtual std::string IDToString(uint64_t id) const = 0;
};

// The translator installed for the life of the process: 1 "_key", 2 "_rev",
// 3 "_id", 4 "_from", 5 "_to", every other number its decimal digits.
const attributeIDTranslator& corvaneAttributeIDTranslator();

// Replaces the installed translator (null: none), so that a test can see
// the failure without one. Not for concurrent use with readers.
void SetAttributeTranslatorForTest(const attributeIDTranslator* translator);

// An object key as a name: a String key is itself; an integer key (UInt,
// or SmallInt 0 to 9) becomes a new string value holding the translator's
// name for it (`NeedAttributeTranslatorError` without one); any other key
// fails with "Cannot translate key of this type".
Result<Slice> makeKey(const Slice& key);

}  // namespace corvanesync::quobin

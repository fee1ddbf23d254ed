// Writing values of the binary document format.
//
// A `Builder` appends values to one growing buffer: scalars as they come,
// arrays and objects opened, filled and closed. At each close it picks the
// most compact form the members allow (empty; compact; without index table;
// indexed with the narrowest width) and sorts an object's index table by
// key name; the members themselves never move, except to shrink a 1-byte
// header and in the compact form.
//
//   Builder b;
//   CS_CHECK(b.OpenObject(), WithStack);
//   CS_CHECK(b.AddValue(NewStringValue("a")), WithStack);  // a key
//   CS_CHECK(b.AddValue(NewIntValue(1)), WithStack);       // its value
//   CS_CHECK(b.Close(), WithStack);
//   Slice s = CS_TRY(b.Slice(), WithStack);  // 14 06 41 61 31 01
//
// Inside an object, values alternate between key (a String) and value.
// Failures are the named builder errors of errors.h, the
// `BuilderUnexpectedTypeError` record, and plain errors for the types a
// builder does not write (BCD, External, Custom). A failed add leaves no
// index entry behind, though bytes written before the failure stay. After
// `DuplicateAttributeNameError` the object is written but still open: the
// builder is to be abandoned.
//
// A builder belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors/error.h"
#include "quobin/builder_buffer.h"
#include "quobin/slice.h"
#include "quobin/value_type.h"

namespace corvanesync::quobin {

struct BuilderOptions {
  // Close arrays in the compact form when possible.
  bool BuildUnindexedArrays = false;
  // Close objects in the compact form when possible.
  bool BuildUnindexedObjects = false;
  // Refuse an object with a repeated key when it closes with an index table.
  bool CheckAttributeUniqueness = false;
};

// One value for `AddValue`: its type and the native data that type calls
// for. Text, bytes and a Slice's bytes are borrowed: they must outlive the
// add.
struct Value {
  using Data = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::chrono::system_clock::time_point,
                            std::string_view, std::span<const uint8_t>, Slice>;

  // Data by type: Bool bool; Int and SmallInt int64_t; UInt uint64_t;
  // Double double; UTCDate a time point; String std::string_view; Binary a
  // byte span; Null, Illegal, MinKey, MaxKey, Array and Object nothing.
  explicit Value(ValueType type, Data value = {}, bool openUnindexed = false)
      : vt(type), data(std::move(value)), unindexed(openUnindexed) {}

  // The data is a Slice to copy.
  bool IsSlice() const { return std::holds_alternative<Slice>(data); }

  ValueType vt;
  Data data;
  // For an Array or Object: open it in the compact form.
  bool unindexed;
};

inline Value NewBoolValue(bool v) { return Value(ValueType::Bool, v); }
inline Value NewIntValue(int64_t v) { return Value(ValueType::Int, v); }
inline Value NewUIntValue(uint64_t v) { return Value(ValueType::UInt, v); }
inline Value NewDoubleValue(double v) { return Value(ValueType::Double, v); }
inline Value NewStringValue(std::string_view v) { return Value(ValueType::String, v); }
inline Value NewBinaryValue(std::span<const uint8_t> v) { return Value(ValueType::Binary, v); }
inline Value NewSliceValue(const Slice& s) { return Value(s.Type(), s); }

class Builder {
 public:
  explicit Builder(BuilderOptions options = {}) : options_(options) {}

  // Open an array or object; `unindexed` opens it in the compact form.
  // Inside an object it must be the value of a written key
  // (`BuilderNeedOpenArrayError` otherwise).
  Status OpenArray(bool unindexed = false);
  Status OpenObject(bool unindexed = false);
  // Adds one value at the current position: a member of the open array, a
  // key or a value of the open object, or a top-level value.
  Status AddValue(const Value& v) { return addInternal(v); }
  Status addInternal(const Value& v);
  // Writes an object key; true when it recorded an index entry.
  Result<bool> addInternalKey(std::string_view name);
  // Closes the innermost open array or object.
  Status Close();

  // The buffer itself; `BuilderNotClosedError` while anything is open. With
  // nothing open the buffer holds each top-level value after the previous.
  Result<std::span<const uint8_t>> Bytes() const;
  // A view of the buffer: empty (None) when nothing was written.
  Result<quobin::Slice> Slice() const;
  // Empties the buffer and forgets what is open; keeps the index lists.
  void Clear();
  bool IsClosed() const { return stack_.empty(); }
  // How many arrays and objects are open, innermost included.
  size_t OpenDepth() const { return stack_.size(); }

 private:
  // Applies the key rule of the innermost object, then writes v.
  Status writeMember(const Value& v);
  Status writeValue(const Value& v);
  Status writeSlice(const quobin::Slice& s);
  // Pushes a new level and writes its placeholder header.
  void openCompound(bool isArray, bool unindexed);
  // Records the offset of a new member of the innermost open value.
  void recordMember() { index_[stack_.size() - 1].push_back(buf_.size() - stack_.back()); }
  bool closeCompact(size_t tos, bool isArray, size_t n);
  void closeArray(size_t tos, std::vector<ValueLength>& offsets);
  Status closeObject(size_t tos, std::vector<ValueLength>& offsets);
  void appendInt(int64_t v);
  void appendUInt(uint64_t v);
  void appendString(std::string_view s);
  void appendBinary(std::span<const uint8_t> bytes);

  BuilderOptions options_;
  builderBuffer buf_;
  // Positions in buf_ of the heads of the open values, innermost last.
  std::vector<size_t> stack_;
  // Per nesting depth, the offsets (from the head) of the open value's
  // members in the order written; for an object, of each key. Reused.
  std::vector<std::vector<ValueLength>> index_;
  // A key has been written into the innermost object; its value is due.
  bool keyWritten_ = false;
};

}  // namespace corvanesync::quobin

// The encoder from in-memory values to values of the binary document
// format. Records are described once, for every codec (json/record.h):
// a record becomes an object whose keys are its fields' keys, in field
// order, its index table sorted by the builder.
//
//   Slice s = CS_TRY(Marshal(doc), WithStack);   // holds its own bytes
//
// By type: bool a Bool; integers (and enums, and durations as their count
// of nanoseconds) an Int or UInt; floats a Double; std::string a String;
// std::vector<uint8_t> a Binary; other vectors an Array; maps an Object
// (integer keys as decimal texts, every map's keys sorted as texts);
// optionals and pointers Null or their content; nlohmann::json its value;
// a Slice itself, as it is; a type with its own binary codec (codec.h) what
// it adds; a type with its own JSON codec (json::Codec) its JSON text parsed
// into a value. A field with the option `quoted` is
// written as a String: decimal digits, "true"/"false", the general text of
// a double ("NaN", "+Inf", "-Inf" for the special values), or the JSON
// string literal of a text. A field with `omitempty` is left out when
// empty (json::IsEmpty), and so is every field behind a null embedded
// pointer.
//
// Failures: `MarshalerError` when a type's own JSON form fails or does not
// parse; a value nested deeper than json::kMaxNestingDepth (a cycle of
// shared pointers, too); builder errors as they are. A type with no form
// at all does not compile.
#pragma once

#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors/error.h"
#include "json/codec.h"
#include "json/record.h"
#include "quobin/builder.h"
#include "quobin/codec.h"
#include "quobin/errors.h"
#include "quobin/slice.h"

namespace corvanesync::quobin {

// Adds v to b as one value.
template <class T>
Status EncodeValue(Builder& b, const T& v, bool quoted = false);

// The value of v in a new buffer; an empty Slice (None) when nothing was
// added.
template <class T>
Result<Slice> Marshal(const T& v);

namespace detail {

// One field's functions, built once per record type (json::RecordFields).
struct EncodeEntry {
  Status (*encode)(Builder&, const void*, bool quoted);
  bool (*empty)(const void*);
};

template <class T>
Status EncodeErased(Builder& b, const void* v, bool quoted) {
  return EncodeValue(b, *static_cast<const T*>(v), quoted);
}
template <class T>
bool EmptyErased(const void* v) {
  return json::IsEmpty(*static_cast<const T*>(v));
}

struct EncodeOps {
  using Entry = EncodeEntry;
  template <class T>
  static Entry Make() {
    return {&EncodeErased<T>, &EmptyErased<T>};
  }
};

Status AddQuotedDouble(Builder& b, double v);
Status AddQuotedString(Builder& b, std::string_view v);
// A type's own JSON text, parsed and added; `type` names it in errors.
Status AddJSONText(Builder& b, std::string_view text, std::string_view type);
Status AddJSON(Builder& b, const nlohmann::json& v);
// Fails once arrays and objects nest as deep as the JSON reader allows.
Status CheckEncodeDepth(const Builder& b);
Result<Slice> OwnedSlice(const Builder& b);

template <class>
inline constexpr bool kNoBinaryForm = false;

}  // namespace detail

template <class T>
Status EncodeValue(Builder& b, const T& v, bool quoted) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, Slice>) {
    return b.AddValue(NewSliceValue(v));
  } else if constexpr (HasEncodeHook<U>) {
    return Codec<U>::Encode(b, v);
  } else if constexpr (json::HasEncodeCodec<U>) {
    json::Writer w;
    if (Status written = json::Codec<U>::Encode(w, v); !written) {
      return Fail(WithStack(MarshalerError{std::string(json::detail::TypeName<U>()), written.error()}.AsError()));
    }
    return detail::AddJSONText(b, w.Buffer(), json::detail::TypeName<U>());
  } else if constexpr (std::is_same_v<U, bool>) {
    if (quoted) return b.AddValue(NewStringValue(v ? "true" : "false"));
    return b.AddValue(NewBoolValue(v));
  } else if constexpr (std::is_enum_v<U>) {
    return EncodeValue(b, static_cast<std::underlying_type_t<U>>(v), quoted);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    if (quoted) return b.AddValue(NewStringValue(std::to_string(int64_t{v})));
    return b.AddValue(NewIntValue(v));
  } else if constexpr (std::is_integral_v<U>) {
    if (quoted) return b.AddValue(NewStringValue(std::to_string(uint64_t{v})));
    return b.AddValue(NewUIntValue(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    if (quoted) return detail::AddQuotedDouble(b, static_cast<double>(v));
    return b.AddValue(NewDoubleValue(static_cast<double>(v)));
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (quoted) return detail::AddQuotedString(b, v);
    return b.AddValue(NewStringValue(v));
  } else if constexpr (json::detail::kIsDuration<U>) {
    return EncodeValue(b, int64_t{v.count()}, quoted);
  } else if constexpr (json::PointerLike<U>::value) {
    if (!v) return b.AddValue(Value(ValueType::Null));
    return EncodeValue(b, *v, quoted);
  } else if constexpr (json::detail::kIsBytes<U>) {
    return b.AddValue(NewBinaryValue(v));
  } else if constexpr (json::detail::kIsJson<U>) {
    return detail::AddJSON(b, v);
  } else if constexpr (json::detail::IsVector<U>::value) {
    CS_CHECK(detail::CheckEncodeDepth(b), WithStack);
    CS_CHECK(b.OpenArray(), WithStack);
    for (const auto& element : v) CS_CHECK(EncodeValue(b, element, quoted), WithStack);
    return b.Close();
  } else if constexpr (json::detail::IsStringMap<U>::value) {
    CS_CHECK(detail::CheckEncodeDepth(b), WithStack);
    CS_CHECK(b.OpenObject(), WithStack);
    for (const auto& [key, element] : v) {  // std::map<std::string> keeps byte order
      CS_CHECK(b.addInternalKey(key), WithStack);
      CS_CHECK(EncodeValue(b, element, quoted), WithStack);
    }
    return b.Close();
  } else if constexpr (json::detail::IsIntegerMap<U>::value) {
    CS_CHECK(detail::CheckEncodeDepth(b), WithStack);
    // Keys go by their text: 10 before 9.
    std::vector<std::pair<std::string, const typename U::mapped_type*>> entries;
    for (const auto& [key, element] : v) entries.emplace_back(std::to_string(key), &element);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    CS_CHECK(b.OpenObject(), WithStack);
    for (const auto& [key, element] : entries) {
      CS_CHECK(b.addInternalKey(key), WithStack);
      CS_CHECK(EncodeValue(b, *element, quoted), WithStack);
    }
    return b.Close();
  } else if constexpr (json::Described<U>) {
    CS_CHECK(detail::CheckEncodeDepth(b), WithStack);
    const auto& fields = json::RecordFields<U, detail::EncodeOps>();
    CS_CHECK(b.OpenObject(), WithStack);
    for (const json::FieldInfo& field : fields.fields) {
      const void* member = field.Get(&v);
      if (member == nullptr) continue;  // behind a null embedded pointer
      const detail::EncodeEntry& entry = fields.entries[field.slot];
      if (field.omitEmpty && entry.empty(member)) continue;
      CS_CHECK(b.addInternalKey(field.name), WithStack);
      // A record's own options are not passed on: each field has its own.
      CS_CHECK(entry.encode(b, member, field.quoted), WithStack);
    }
    return b.Close();
  } else {
    static_assert(detail::kNoBinaryForm<U>, "this type has no form in the binary document format");
  }
}

template <class T>
Result<Slice> Marshal(const T& v) {
  Builder b;
  CS_CHECK(EncodeValue(b, v), WithStack);
  return detail::OwnedSlice(b);
}

}  // namespace corvanesync::quobin

// The decoder from values of the binary document format into in-memory
// targets, records described once for every codec (json/record.h).
//
//   Doc doc;
//   CS_CHECK(Unmarshal(slice, &doc), WithStack);
//
// An object fills a record by matching each key to a field: the field of
// exactly that key, else the first whose key matches ignoring case; keys
// without a field are skipped. Null, and the types without JSON form
// (UTCDate, MinKey...), leave a target as it is. Numbers fill integers only
// when they fit the width (a Double is truncated toward zero first), and
// floats; strings fill strings, and byte vectors from standard base64;
// Binary fills byte vectors; arrays fill vectors (cut to the members read)
// and objects fill maps and records; nlohmann::json takes any value; a type
// with its own binary codec (codec.h) reads the value itself, and one with
// its own JSON codec is read from the value's JSON text. A `quoted`
// field takes a String holding the JSON text of its value.
//
// Errors: a value that does not fit its target is recorded as an
// `UnmarshalTypeError` (naming the record and field it was read for) and
// decoding goes on; the first recorded error is returned at the end. A
// number for a target that holds no number (a string, a list...), a
// malformed value, a type's own codec failing, nesting deeper than
// json::kMaxNestingDepth, and a type without JSON form inside an
// nlohmann::json end the decoding at once. After an error the target holds
// what was decoded. A null target gives `InvalidUnmarshalError`.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors/error.h"
#include "base/utils/base64.h"
#include "json/codec.h"
#include "json/record.h"
#include "quobin/codec.h"
#include "quobin/errors.h"
#include "quobin/iterator.h"
#include "quobin/parser.h"
#include "quobin/slice.h"

namespace corvanesync::quobin {

// Decodes `s` into *target.
template <class T>
Status Unmarshal(const Slice& s, T* target);

namespace detail {

// The state of one call: the record member being read (for the errors'
// context), the first recorded error, the nesting depth.
struct DecodeState {
  std::string_view record;
  std::string_view field;
  Error saved;
  int depth = 0;

  void Save(Error err) {
    if (!saved) saved = std::move(err);
  }
  // An UnmarshalTypeError for `value` into a target of type `type`, named
  // by the current context.
  Error TypeError(std::string value, std::string_view type) const;
};

struct DecodeEntry {
  Status (*decode)(DecodeState&, const Slice&, void*);
  std::string_view typeName;
};

template <class T>
Status DecodeValue(DecodeState& st, const Slice& s, T& v);

template <class T>
Status DecodeErased(DecodeState& st, const Slice& s, void* v) {
  return DecodeValue(st, s, *static_cast<T*>(v));
}

struct DecodeOps {
  using Entry = DecodeEntry;
  template <class T>
  static Entry Make() {
    return {&DecodeErased<T>, json::detail::TypeName<T>()};
  }
};

// Types that leave every target as it is.
bool LeavesTargetAlone(ValueType t);
// Any value into an nlohmann::json.
Status DecodeDynamic(DecodeState& st, const Slice& s, nlohmann::json& out);
// "number " and the number's text.
Result<std::string> NumberText(const Slice& s);
// A Double truncated toward zero into 64 bits; out of range or not a
// number: the smallest signed value (2^63 for the unsigned form).
int64_t TruncatedInt64(double d);
uint64_t TruncatedUInt64(double d);
// Counts one more level of nesting; fails past json::kMaxNestingDepth.
Status EnterNested(DecodeState& st);
// The field `key` names: exactly, else ignoring case; null for none.
const json::FieldInfo* FindDecodeField(const std::vector<json::FieldInfo>& fields,
                                       const std::vector<json::FoldKind>& folds, std::string_view key);
// A `quoted` field: the String's text parsed as JSON and decoded.
Status DecodeQuotedField(DecodeState& st, const Slice& s, const DecodeEntry& entry, void* member);

template <class U>
Status DecodeInteger(DecodeState& st, const Slice& s, U& v) {
  const ValueType vt = s.Type();
  bool fits = false;
  if (vt == ValueType::Double) {
    const double d = CS_TRY(s.GetDouble(), WithStack);
    if constexpr (std::is_signed_v<U>) {
      const int64_t i = TruncatedInt64(d);
      fits = static_cast<int64_t>(static_cast<U>(i)) == i;
      if (fits) v = static_cast<U>(i);
    } else {
      const uint64_t u = TruncatedUInt64(d);
      fits = static_cast<uint64_t>(static_cast<U>(u)) == u;
      if (fits) v = static_cast<U>(u);
    }
  } else {
    // Int and UInt alike as their 64-bit pattern, read with the target's
    // signedness.
    const uint64_t pattern =
        vt == ValueType::UInt ? CS_TRY(s.GetUInt(), WithStack) : static_cast<uint64_t>(CS_TRY(s.GetInt(), WithStack));
    if constexpr (std::is_signed_v<U>) {
      const auto i = static_cast<int64_t>(pattern);
      fits = static_cast<int64_t>(static_cast<U>(i)) == i;
      if (fits) v = static_cast<U>(i);
    } else {
      fits = static_cast<uint64_t>(static_cast<U>(pattern)) == pattern;
      if (fits) v = static_cast<U>(pattern);
    }
  }
  if (!fits) st.Save(st.TypeError(CS_TRY(NumberText(s), WithStack), json::detail::TypeName<U>()));
  return Ok();
}

template <class U>
Status DecodeArray(DecodeState& st, const Slice& s, U& v) {
  CS_CHECK(EnterNested(st), WithStack);
  auto it = CS_TRY(NewArrayIterator(s), WithStack);
  size_t n = 0;
  while (it.IsValid()) {
    const Slice member = CS_TRY(it.Value(), WithStack);
    if (n == v.size()) v.emplace_back();
    if constexpr (std::is_same_v<typename U::value_type, bool>) {
      bool element = v[n];
      CS_CHECK(DecodeValue(st, member, element), WithStack);
      v[n] = element;
    } else {
      CS_CHECK(DecodeValue(st, member, v[n]), WithStack);
    }
    ++n;
    CS_CHECK(it.Next(), WithStack);
  }
  v.resize(n);
  --st.depth;
  return Ok();
}

template <class U>
Status DecodeMap(DecodeState& st, const Slice& s, U& v) {
  using Key = typename U::key_type;
  CS_CHECK(EnterNested(st), WithStack);
  auto it = CS_TRY(NewObjectIterator(s), WithStack);
  while (it.IsValid()) {
    const Slice key = CS_TRY(it.Key(), WithStack);
    const std::string_view name = CS_TRY(key.GetStringUTF8(), WithStack);
    const Slice member = CS_TRY(it.Value(), WithStack);
    typename U::mapped_type element{};
    CS_CHECK(DecodeValue(st, member, element), WithStack);
    if constexpr (std::is_same_v<Key, std::string>) {
      v[std::string(name)] = std::move(element);
    } else {
      Key k{};
      const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), k);
      if (ec != std::errc() || end != name.data() + name.size() || name.empty()) {
        // The rest of this object is skipped.
        st.Save(st.TypeError("number " + std::string(name), json::detail::TypeName<Key>()));
        st.record = {};
        st.field = {};
        break;
      }
      v[k] = std::move(element);
    }
    st.record = {};
    st.field = {};
    CS_CHECK(it.Next(), WithStack);
  }
  --st.depth;
  return Ok();
}

template <class U>
Status DecodeRecord(DecodeState& st, const Slice& s, U& v) {
  CS_CHECK(EnterNested(st), WithStack);
  const auto& fields = json::RecordFields<U, DecodeOps>();
  auto it = CS_TRY(NewObjectIterator(s), WithStack);
  while (it.IsValid()) {
    const Slice key = CS_TRY(it.Key(), WithStack);
    const std::string_view name = CS_TRY(key.GetStringUTF8(), WithStack);
    const Slice member = CS_TRY(it.Value(), WithStack);
    if (const json::FieldInfo* field = FindDecodeField(fields.fields, fields.folds, name)) {
      void* target = field->Mut(&v);  // creates null embedded records on the way
      st.record = json::RecordName<U>();
      st.field = field->name;
      const DecodeEntry& entry = fields.entries[field->slot];
      if (field->quoted) {
        CS_CHECK(DecodeQuotedField(st, member, entry, target), WithStack);
      } else {
        CS_CHECK(entry.decode(st, member, target), WithStack);
      }
    }
    st.record = {};
    st.field = {};
    CS_CHECK(it.Next(), WithStack);
  }
  --st.depth;
  return Ok();
}

template <class>
inline constexpr bool kNoDecodedForm = false;

}  // namespace detail

template <class T>
Status detail::DecodeValue(DecodeState& st, const Slice& s, T& v) {
  using U = std::remove_cv_t<T>;
  const ValueType vt = s.Type();
  if (LeavesTargetAlone(vt)) return Ok();
  if (vt == ValueType::BCD) return Fail(WithStack(errors::Newf("Unknown type {}", String(vt))));
  const bool number =
      vt == ValueType::Double || vt == ValueType::Int || vt == ValueType::UInt || vt == ValueType::SmallInt;
  if constexpr (HasDecodeHook<U>) {
    CS_CHECK(Codec<U>::Decode(s, v), WithStack);
    return Ok();
  } else if constexpr (json::HasDecodeCodec<U>) {
    const std::string text = CS_TRY(s.JSONString(), WithStack);
    CS_CHECK(json::Unmarshal(text, v), WithStack);
    return Ok();
  } else if constexpr (json::PointerLike<U>::value) {
    return DecodeValue(st, s, json::Emplace(v));
  } else if constexpr (json::detail::kIsJson<U>) {
    return DecodeDynamic(st, s, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    if (vt == ValueType::Bool) {
      v = CS_TRY(s.GetBool(), WithStack);
    } else if (number) {
      return Fail(WithStack(st.TypeError("number", json::detail::TypeName<U>())));
    } else {
      st.Save(st.TypeError(vt == ValueType::String   ? "string"
                           : vt == ValueType::Binary ? "binary"
                           : vt == ValueType::Array  ? "array"
                                                     : "object",
                           json::detail::TypeName<U>()));
    }
    return Ok();
  } else if constexpr (std::is_enum_v<U>) {
    auto raw = static_cast<std::underlying_type_t<U>>(v);
    CS_CHECK(DecodeValue(st, s, raw), WithStack);
    v = static_cast<U>(raw);
    return Ok();
  } else if constexpr (json::detail::kIsDuration<U>) {
    auto count = v.count();
    CS_CHECK(DecodeValue(st, s, count), WithStack);
    v = U(count);
    return Ok();
  } else if constexpr (std::is_integral_v<U> || std::is_floating_point_v<U>) {
    if (number) {
      if constexpr (std::is_floating_point_v<U>) {
        v = vt == ValueType::Double ? static_cast<U>(CS_TRY(s.GetDouble(), WithStack))
            : vt == ValueType::UInt ? static_cast<U>(CS_TRY(s.GetUInt(), WithStack))
                                    : static_cast<U>(CS_TRY(s.GetInt(), WithStack));
        return Ok();
      } else {
        return DecodeInteger(st, s, v);
      }
    }
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (vt == ValueType::String) {
      v = CS_TRY(s.GetString(), WithStack);
      return Ok();
    }
  } else if constexpr (json::detail::kIsBytes<U>) {
    if (vt == ValueType::Binary) {
      const auto bytes = CS_TRY(s.GetBinary(), WithStack);
      v.assign(bytes.begin(), bytes.end());
      return Ok();
    }
    if (vt == ValueType::String) {
      std::string decoded;
      size_t bad = 0;
      if (!base64::Decode(CS_TRY(s.GetStringUTF8(), WithStack), decoded, bad)) {
        st.Save(errors::Newf("illegal base64 data at input byte {}", bad));
        return Ok();
      }
      v.assign(decoded.begin(), decoded.end());
      return Ok();
    }
    if (vt == ValueType::Array) return DecodeArray(st, s, v);
  } else if constexpr (json::detail::IsVector<U>::value) {
    if (vt == ValueType::Array) return DecodeArray(st, s, v);
  } else if constexpr (json::detail::kIsMap<U>) {
    if (vt == ValueType::Object) return DecodeMap(st, s, v);
  } else if constexpr (json::Described<U>) {
    if (vt == ValueType::Object) return DecodeRecord(st, s, v);
  } else {
    static_assert(kNoDecodedForm<U>, "this type cannot be decoded from the binary document format");
  }
  // The value does not fit this kind of target.
  if (number) return Fail(WithStack(st.TypeError("number", json::detail::TypeName<U>())));
  st.Save(st.TypeError(vt == ValueType::Bool     ? "bool"
                       : vt == ValueType::String ? "string"
                       : vt == ValueType::Binary ? "binary"
                       : vt == ValueType::Array  ? "array"
                                                 : "object",
                       json::detail::TypeName<U>()));
  return Ok();
}

template <class T>
Status Unmarshal(const Slice& s, T* target) {
  if (target == nullptr) {
    return Fail(WithStack(InvalidUnmarshalError{std::string(json::detail::TypeName<T>())}.AsError()));
  }
  detail::DecodeState st;
  CS_CHECK(detail::DecodeValue(st, s, *target), WithStack);
  if (st.saved) return Fail(WithStack(st.saved));
  return Ok();
}

}  // namespace corvanesync::quobin

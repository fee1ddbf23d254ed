// The JSON codec for described records (record.h) and the value types they
// hold. This is the one way to turn a wire record into JSON and back.
//
//   Result<std::string> text = json::Marshal(foo);   // compact JSON
//   Status st = json::Unmarshal(text, foo);           // whole document
//   json::Writer w; CS_CHECK(json::Encode(w, foo));  // append to a writer
//   json::Decoder dec(bytes); CS_CHECK(dec.Decode(foo));  // next value
//
// Writing follows the wire rules of writer.h. Reading:
// - unknown keys are skipped; a key matches a field exactly first, and
//   otherwise the first field (in member order) whose name matches it
//   ignoring case (record.h, EqualFold); a repeated key: the last wins;
// - null leaves a plain value as it is, and clears an optional or pointer,
//   a list or a map;
// - a list is replaced by the array read; a map keeps entries the object
//   does not name; a record keeps fields the object does not name; a
//   non-null optional/pointer is read into its existing content;
// - a number fits an integer field only when it is an integer in the
//   field's range (no fraction, no exponent); too large a float is an
//   error; nothing is ever cast silently;
// - the first failure ends the decoding and is returned; the target then
//   holds what was read before it.
// std::vector<uint8_t> travels as a base64 text (standard alphabet, padded),
// as binary fields do on the wire. An empty std::vector or std::map is
// written as [] or {}; for a null list or map use std::optional of it.
// A map keyed by an integer writes its keys as decimal texts, sorted as
// texts like every other map's keys ("10" before "9"); reading a key that
// is not a decimal integer in the key type's range fails. A duration
// (std::chrono::nanoseconds) is its integer count of nanoseconds.
//
// Extension point: a type with its own wire form specializes Codec:
//   template <> struct corvanesync::json::Codec<Mode> {
//     static constexpr std::string_view kTypeName = "Mode";  // optional
//     static Status Encode(Writer& w, const Mode& v);  // one of these two
//     static Status Decode(Decoder& d, Mode& v);        // may be left out
//     static bool IsEmpty(const Mode& v);                     // optional
//   };
// Declare the specialization right after the type, before any use.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "base/errors/error.h"
#include "base/utils/base64.h"
#include "json/decoder.h"
#include "json/raw_message.h"
#include "json/record.h"
#include "json/writer.h"

namespace corvanesync::json {

template <class T>
struct Codec;

// A Codec may offer only one direction (a reader-only reply holder).
template <class T>
concept HasEncodeCodec = requires(Writer& w, const T& c) {
  { Codec<T>::Encode(w, c) } -> std::same_as<Status>;
};
template <class T>
concept HasDecodeCodec = requires(Decoder& d, T& m) {
  { Codec<T>::Decode(d, m) } -> std::same_as<Status>;
};
template <class T>
concept HasCodec = HasEncodeCodec<T> || HasDecodeCodec<T>;

template <class T>
Status EncodeValue(Writer& w, const T& v, bool quoted = false);
template <class T>
Status DecodeValue(Decoder& d, T& v, bool quoted = false);
template <class T>
bool IsEmpty(const T& v);

// Appends the JSON text of `v` to the writer.
template <class T>
Status Encode(Writer& w, const T& v) {
  return EncodeValue(w, v);
}

// The compact JSON text of `v`.
template <class T>
Result<std::string> Marshal(const T& v) {
  Writer w;
  CS_CHECK(EncodeValue(w, v));
  return w.Take();
}

// Reads one whole JSON document into `out`; only whitespace may follow it.
template <class T>
Status Unmarshal(std::string_view data, T& out) {
  Decoder d(data);
  CS_CHECK(DecodeValue(d, out));
  return d.ExpectEnd();
}

// The same from a shared buffer: the RawMessages of `out` share it (and keep
// it alive) instead of copying their bytes.
// With `marks` (null for none) of `data`, its long strings are read past
// the blocks marked as plain (special_blocks.h).
template <class T>
Status Unmarshal(std::shared_ptr<const std::string> data, T& out, const SpecialBlocks* marks = nullptr) {
  Decoder d(std::move(data), marks);
  CS_CHECK(DecodeValue(d, out));
  return d.ExpectEnd();
}

// The same from a RawMessage: the RawMessages of `out` share its bytes.
template <class T>
Status Unmarshal(const RawMessage& data, T& out) {
  Decoder d(data.Owner(), data.View());
  CS_CHECK(DecodeValue(d, out));
  return d.ExpectEnd();
}

template <class T>
Status Decoder::Decode(T& out) {
  CS_CHECK(StartStreamValue());
  CS_CHECK(DecodeValue(*this, out));
  FinishStreamValue();
  return Ok();
}

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsIntegerMap : std::false_type {};
template <std::integral K, class V, class C, class A>
requires(!std::is_same_v<K, bool>) struct IsIntegerMap<std::map<K, V, C, A>> : std::true_type {
};
template <class T>
constexpr bool kIsMap = IsStringMap<T>::value || IsIntegerMap<T>::value;
template <class T>
constexpr bool kIsDuration = std::is_same_v<T, std::chrono::nanoseconds>;

template <class T>
constexpr bool kIsJson = std::is_same_v<T, nlohmann::json>;
template <class T>
constexpr bool kIsBytes = std::is_same_v<T, std::vector<uint8_t>>;

// Out-of-line helpers (codec.cpp), so that this header needs only the
// forward declaration of nlohmann::json.
bool JsonIsNull(const nlohmann::json& v);
void JsonSetNull(nlohmann::json& v);

Status ParseInteger(Decoder& d, std::string_view text, std::size_t at, bool isSigned, int64_t min, uint64_t max,
                    std::string_view type, int64_t& si, uint64_t& ui);
Status ParseFloating(Decoder& d, std::string_view text, std::size_t at, bool single, double& out);
Error InvalidStringOption(Decoder& d, std::string_view detail, std::string_view type, std::size_t at);

template <class T>
constexpr std::string_view TypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (HasCodec<U>) {
    if constexpr (requires { Codec<U>::kTypeName; }) {
      return Codec<U>::kTypeName;
    } else {
      return "value";
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<U>) {
    return TypeName<std::underlying_type_t<U>>();
  } else if constexpr (std::is_integral_v<U>) {
    constexpr std::string_view s[] = {"int8", "int16", "int32", "int64"};
    constexpr std::string_view u[] = {"uint8", "uint16", "uint32", "uint64"};
    constexpr int i = sizeof(U) == 1 ? 0 : sizeof(U) == 2 ? 1 : sizeof(U) == 4 ? 2 : 3;
    return std::is_signed_v<U> ? s[i] : u[i];
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, std::string>) {
    return "string";
  } else if constexpr (PointerLike<U>::value) {
    return TypeName<typename PointerLike<U>::element>();
  } else if constexpr (kIsBytes<U>) {
    return "[]byte";
  } else if constexpr (IsVector<U>::value) {
    return "array";
  } else if constexpr (kIsMap<U>) {
    return "map";
  } else if constexpr (kIsDuration<U>) {
    return "duration";
  } else if constexpr (kIsJson<U>) {
    return "json value";
  } else if constexpr (Described<U>) {
    return RecordName<U>();
  } else {
    return "value";
  }
}

inline std::string_view KindName(ValueKind k) {
  switch (k) {
    case ValueKind::kObject:
      return "object";
    case ValueKind::kArray:
      return "array";
    case ValueKind::kString:
      return "string";
    case ValueKind::kNumber:
      return "number";
    case ValueKind::kBool:
      return "bool";
    case ValueKind::kNull:
      return "null";
  }
  return "value";
}

// The codec entry of one field type, as record.h's discovery stores it.
struct JsonEntry {
  Status (*encode)(Writer&, const void*, bool quoted);
  Status (*decode)(Decoder&, void*, bool quoted);
  bool (*empty)(const void*);
};

// The common values of the common types, read inline (Decoder::Take*);
// false, with nothing consumed, for the rest.
template <class T>
[[gnu::always_inline]] inline bool TakeValue(Decoder& d, T& v) {
  if constexpr (HasCodec<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return d.TakeBool(v);
  } else if constexpr (std::is_integral_v<T>) {
    return d.TakeInteger(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return d.TakeString(v);
  } else {
    return false;
  }
}

template <class T>
Status EncodeErased(Writer& w, const void* p, bool quoted) {
  return EncodeValue(w, *static_cast<const T*>(p), quoted);
}
template <class T>
Status DecodeErased(Decoder& d, void* p, bool quoted) {
  T& v = *static_cast<T*>(p);
  if (!quoted && TakeValue(d, v)) return Ok();
  return DecodeValue(d, v, quoted);
}
template <class T>
bool EmptyErased(const void* p) {
  return IsEmpty(*static_cast<const T*>(p));
}

struct JsonOps {
  using Entry = JsonEntry;
  // A reader-only member type (Codec without Encode) has no encoder; the
  // record then fails to write instead of failing to compile.
  template <class T>
  static Entry Make() {
    if constexpr (HasCodec<T> && !HasEncodeCodec<T>) {
      return {nullptr, &DecodeErased<T>, &EmptyErased<T>};
    } else {
      return {&EncodeErased<T>, &DecodeErased<T>, &EmptyErased<T>};
    }
  }
};

// A record's fields with their keys already written as JSON ("key":) and
// the names its errors give.
struct JsonPlanData {
  const Fields<JsonEntry>* fields = nullptr;
  std::vector<WrittenKey> keys;
  std::vector<Decoder::Context> contexts;  // per field, for error messages
};

template <Described R>
const JsonPlanData& JsonPlan() {
  static const JsonPlanData plan = [] {
    JsonPlanData p;
    p.fields = &RecordFields<R, JsonOps>();
    for (const FieldInfo& f : p.fields->fields) {
      std::string key;
      AppendString(key, f.name);
      key.push_back(':');
      p.keys.emplace_back(std::move(key));
      p.contexts.push_back({p.fields->recordName, f.name});
    }
    return p;
  }();
  return plan;
}

// The field a key names: exact match first (trying `hint` before the
// rest), then the first case-insensitive match; -1 for none.
int FindField(const Fields<JsonEntry>& f, std::string_view key, std::size_t hint);

template <class R>
Status EncodeRecord(Writer& w, const R& v) {
  const JsonPlanData& plan = JsonPlan<R>();
  CS_CHECK(w.Enter());
  w.Char('{');
  bool first = true;
  const auto& fields = plan.fields->fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = fields[i];
    const void* p = f.Get(&v);
    if (p == nullptr) continue;
    const JsonEntry& e = plan.fields->entries[f.slot];
    if (f.omitEmpty && e.empty(p)) continue;
    if (e.encode == nullptr) {
      w.Leave();
      return Fail(errors::Newf("json: field {}.{} cannot be written", plan.fields->recordName, f.name));
    }
    if (!first) w.Char(',');
    first = false;
    w.Raw(plan.keys[i].Text());
    if (Status s = e.encode(w, p, f.quoted); !s) {
      w.Leave();
      return s;
    }
  }
  w.Char('}');
  w.Leave();
  return Ok();
}

template <class R>
Status DecodeRecord(Decoder& d, R& v) {
  const JsonPlanData& plan = JsonPlan<R>();
  const Fields<JsonEntry>& f = *plan.fields;
  CS_CHECK(d.BeginObject());
  std::string_view key;
  std::size_t hint = 0;
  for (bool first = true;; first = false) {
    // Members mostly come in the order of the fields, as the writer writes
    // them: the next field's key is tried first, as the bytes it is
    // written with.
    std::size_t i = hint;
    if (hint >= f.fields.size() || !d.TakeKey(first, plan.keys[hint])) {
      if (d.TakeObjectEnd()) return Ok();
      if (!CS_TRY(d.NextKey(first, key))) return Ok();
      const int found = FindField(f, key, hint);
      if (found < 0) {
        CS_CHECK(d.Skip());
        continue;
      }
      i = static_cast<std::size_t>(found);
    }
    const FieldInfo& fi = f.fields[i];
    const Decoder::Context* outer = d.SetContext(&plan.contexts[i]);
    Status s = f.entries[fi.slot].decode(d, fi.Mut(&v), fi.quoted);
    d.SetContext(outer);
    if (!s) return s;
    hint = i + 1;
  }
}

template <class T>
Status EncodeNumberQuoted(Writer& w, const T& v, bool quoted) {
  if (quoted) w.Char('"');
  if constexpr (std::is_same_v<T, float>) {
    CS_CHECK(w.Float(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    CS_CHECK(w.Double(static_cast<double>(v)));
  } else if constexpr (std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else {
    w.Uint(static_cast<uint64_t>(v));
  }
  if (quoted) w.Char('"');
  return Ok();
}

// A number text (already validated) into an arithmetic target.
template <class T>
Status StoreNumber(Decoder& d, std::string_view text, std::size_t at, T& v) {
  if constexpr (std::is_floating_point_v<T>) {
    double x = 0;
    CS_CHECK(ParseFloating(d, text, at, std::is_same_v<T, float>, x));
    v = static_cast<T>(x);
  } else {
    // Most numbers are short plain integers: up to 18 digits cannot pass
    // 64 bits, so they are read here without the general conversion.
    // Anything else (a fraction, an exponent, a sign on an unsigned
    // target, more digits, a value out of the target's range) goes the
    // general way, which reports what is wrong.
    const bool negative = !text.empty() && text[0] == '-';
    const std::size_t digits = text.size() - (negative ? 1 : 0);
    if (digits > 0 && digits <= 18 && (std::is_signed_v<T> || !negative)) {
      uint64_t magnitude = 0;
      std::size_t i = negative ? 1 : 0;
      for (; i < text.size(); ++i) {
        const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
        if (digit > 9) break;
        magnitude = magnitude * 10 + digit;
      }
      if (i == text.size()) {
        if constexpr (std::is_signed_v<T>) {
          const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
          if (value >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
              value <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
            v = static_cast<T>(value);
            return Ok();
          }
        } else if (magnitude <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          v = static_cast<T>(magnitude);
          return Ok();
        }
      }
    }
    int64_t si = 0;
    uint64_t ui = 0;
    CS_CHECK(ParseInteger(d, text, at, std::is_signed_v<T>, static_cast<int64_t>(std::numeric_limits<T>::min()),
                          static_cast<uint64_t>(std::numeric_limits<T>::max()), TypeName<T>(), si, ui));
    if constexpr (std::is_signed_v<T>) {
      v = static_cast<T>(si);
    } else {
      v = static_cast<T>(ui);
    }
  }
  return Ok();
}

// The "string" option: the value is a JSON string whose content is the
// JSON text of a bool, number or string.
template <class T>
Status DecodeQuoted(Decoder& d, T& v) {
  const std::size_t at = d.InputOffset();
  std::string text;
  CS_CHECK(d.ReadString(text));
  Decoder inner(text);
  if constexpr (std::is_same_v<T, bool>) {
    if (text == "true" || text == "false") {
      v = text == "true";
      return Ok();
    }
  } else if constexpr (std::is_arithmetic_v<T>) {
    Result<std::string_view> num = inner.ReadNumber();
    if (num && !num->empty() && inner.InputOffset() == text.size()) {
      return StoreNumber(d, *num, at, v);
    }
  } else {
    std::string s;
    if (inner.PeekKind() == ValueKind::kString && inner.ReadString(s) && inner.ExpectEnd()) {
      v = std::move(s);
      return Ok();
    }
  }
  return Fail(InvalidStringOption(d, fmt::format("trying to unmarshal \"{}\"", text), TypeName<T>(), at));
}

template <class T>
constexpr bool kQuotable = std::is_arithmetic_v<T> || std::is_same_v<T, std::string>;

}  // namespace detail

template <class T>
bool IsEmpty(const T& v) {
  using namespace detail;
  if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::IsEmpty(v); }) {
      return Codec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (PointerLike<T>::value) {
    return !v;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || kIsMap<T>) {
    return v.empty();
  } else if constexpr (kIsDuration<T>) {
    return v.count() == 0;
  } else if constexpr (kIsJson<T>) {
    return JsonIsNull(v);
  } else {
    return false;
  }
}

template <class T>
Status EncodeValue(Writer& w, const T& v, bool quoted) {
  using namespace detail;
  if constexpr (HasCodec<T>) {
    static_assert(HasEncodeCodec<T>, "this type's Codec has no Encode");
    return Codec<T>::Encode(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Raw(quoted ? (v ? "\"true\"" : "\"false\"") : (v ? "true" : "false"));
    return Ok();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return EncodeNumberQuoted(w, v, quoted);
  } else if constexpr (std::is_enum_v<T>) {
    return EncodeNumberQuoted(w, static_cast<std::underlying_type_t<T>>(v), quoted);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (quoted) {
      std::string inner;
      AppendString(inner, v);
      w.String(inner);
    } else {
      w.String(v);
    }
    return Ok();
  } else if constexpr (PointerLike<T>::value) {
    if (!v) {
      w.Null();
      return Ok();
    }
    return EncodeValue(w, *v, quoted);
  } else if constexpr (kIsBytes<T>) {
    w.String(base64::Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
    return Ok();
  } else if constexpr (IsVector<T>::value) {
    CS_CHECK(w.Enter());
    if constexpr (std::is_same_v<typename T::value_type, RawMessage>) {
      // A bulk write's documents: their size is known before they are written.
      std::size_t size = v.size() + 1;
      for (const RawMessage& e : v) size += e.empty() ? 4 : e.size();
      w.Reserve(size);
    }
    w.Char('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Char(',');
      first = false;
      if (Status s = EncodeValue(w, e); !s) {
        w.Leave();
        return s;
      }
    }
    w.Char(']');
    w.Leave();
    return Ok();
  } else if constexpr (IsStringMap<T>::value) {
    CS_CHECK(w.Enter());
    w.Char('{');
    bool first = true;
    for (const auto& [key, e] : v) {  // std::map: keys in byte order
      if (!first) w.Char(',');
      first = false;
      w.String(key);
      w.Char(':');
      if (Status s = EncodeValue(w, e); !s) {
        w.Leave();
        return s;
      }
    }
    w.Char('}');
    w.Leave();
    return Ok();
  } else if constexpr (IsIntegerMap<T>::value) {
    // Keys are ordered by their text, as the string-keyed maps are.
    std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
    entries.reserve(v.size());
    for (const auto& [key, e] : v) entries.emplace_back(fmt::format("{}", key), &e);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    CS_CHECK(w.Enter());
    w.Char('{');
    bool first = true;
    for (const auto& [key, e] : entries) {
      if (!first) w.Char(',');
      first = false;
      w.String(key);
      w.Char(':');
      if (Status s = EncodeValue(w, *e); !s) {
        w.Leave();
        return s;
      }
    }
    w.Char('}');
    w.Leave();
    return Ok();
  } else if constexpr (kIsDuration<T>) {
    w.Int(v.count());
    return Ok();
  } else if constexpr (kIsJson<T>) {
    return w.Value(v);
  } else if constexpr (Described<T>) {
    return EncodeRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON form: describe it with CS_RECORD or specialize Codec");
  }
}

template <class T>
Status DecodeValue(Decoder& d, T& v, bool quoted) {
  using namespace detail;
  if constexpr (HasCodec<T>) {
    static_assert(HasDecodeCodec<T>, "this type's Codec has no Decode");
    return Codec<T>::Decode(d, v);
  } else {
    if (!quoted && detail::TakeValue(d, v)) return Ok();
    const std::size_t at = d.InputOffset();
    const ValueKind kind = CS_TRY(d.PeekKind());
    if (kind == ValueKind::kNull) {
      CS_CHECK(d.ReadNull());
      if constexpr (PointerLike<T>::value) {
        v.reset();
      } else if constexpr (IsVector<T>::value || kIsMap<T>) {
        v.clear();
      } else if constexpr (kIsJson<T>) {
        JsonSetNull(v);
      }
      return Ok();
    }
    // A malformed value is reported as such before its kind is.
    [[maybe_unused]] auto mismatch = [&]() -> Status {
      CS_CHECK(d.Skip());
      return Fail(d.TypeError(std::string(KindName(kind)), TypeName<T>(), at));
    };
    if constexpr (PointerLike<T>::value) {
      return DecodeValue(d, Emplace(v), quoted);
    } else if constexpr (kQuotable<T>) {
      if (quoted) {
        if (kind != ValueKind::kString) {
          return Fail(InvalidStringOption(d, "trying to unmarshal unquoted value", TypeName<T>(), at));
        }
        return DecodeQuoted(d, v);
      }
      if constexpr (std::is_same_v<T, bool>) {
        if (kind != ValueKind::kBool) return mismatch();
        v = CS_TRY(d.ReadBool());
        return Ok();
      } else if constexpr (std::is_arithmetic_v<T>) {
        if (kind != ValueKind::kNumber) return mismatch();
        const std::string_view text = CS_TRY(d.ReadNumber());
        return StoreNumber(d, text, at, v);
      } else {
        if (kind != ValueKind::kString) return mismatch();
        return d.ReadString(v);
      }
    } else if constexpr (std::is_enum_v<T>) {
      if (kind != ValueKind::kNumber) return mismatch();
      std::underlying_type_t<T> raw{};
      const std::string_view text = CS_TRY(d.ReadNumber());
      CS_CHECK(StoreNumber(d, text, at, raw));
      v = static_cast<T>(raw);
      return Ok();
    } else if constexpr (kIsBytes<T>) {
      if (kind != ValueKind::kString) return mismatch();
      std::string text;
      CS_CHECK(d.ReadString(text));
      std::string bytes;
      std::size_t bad = 0;
      if (!base64::Decode(text, bytes, bad)) {
        return Fail(d.TypeError(fmt::format("string (illegal base64 data at input byte {})", bad), TypeName<T>(), at));
      }
      v.assign(bytes.begin(), bytes.end());
      return Ok();
    } else if constexpr (IsVector<T>::value) {
      if (kind != ValueKind::kArray) return mismatch();
      v.clear();
      CS_CHECK(d.BeginArray());
      for (bool first = true;; first = false) {
        if (!CS_TRY(d.NextElement(first))) return Ok();
        v.emplace_back();
        CS_CHECK(DecodeValue(d, v.back()));
      }
    } else if constexpr (kIsMap<T>) {
      if (kind != ValueKind::kObject) return mismatch();
      CS_CHECK(d.BeginObject());
      std::string_view key;
      for (bool first = true;; first = false) {
        const std::size_t keyAt = d.InputOffset();
        if (!CS_TRY(d.NextKey(first, key))) return Ok();
        typename T::key_type k{};
        if constexpr (IsStringMap<T>::value) {
          k = std::string(key);
        } else {
          const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), k);
          if (key.empty() || ec != std::errc() || end != key.data() + key.size()) {
            return Fail(d.TypeError(fmt::format("number {}", key), TypeName<typename T::key_type>(), keyAt));
          }
        }
        typename T::mapped_type element{};
        CS_CHECK(DecodeValue(d, element));
        v.insert_or_assign(std::move(k), std::move(element));
      }
    } else if constexpr (kIsDuration<T>) {
      if (kind != ValueKind::kNumber) return mismatch();
      int64_t count = 0;
      const std::string_view text = CS_TRY(d.ReadNumber());
      CS_CHECK(StoreNumber(d, text, at, count));
      v = T(count);
      return Ok();
    } else if constexpr (kIsJson<T>) {
      return d.ReadJSON(v);
    } else if constexpr (Described<T>) {
      if (kind != ValueKind::kObject) return mismatch();
      return DecodeRecord(d, v);
    } else {
      static_assert(sizeof(T) == 0, "this type has no JSON form: describe it with CS_RECORD or specialize Codec");
    }
  }
}

}  // namespace corvanesync::json

// How the driver hands caller values to the wire and back.
//
// Body values and decode targets cross the virtual `Request`/`Response`
// interfaces type-erased: a `BodyValue` is a caller's value already encoded
// as JSON (or a raw byte string), a `Target` is a caller's destination that
// can decode one raw JSON value or one binary-format value, or fill itself
// from the top-level members of an object. `Encode`/`Decode` below are the one place that chooses the
// codec for a C++ type.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/error.h"
#include "json/codec.h"
#include "quobin/decoder.h"

namespace corvanesync::driver {

// A raw byte string: sent as it is by binary bodies, never JSON-encoded.
using Bytes = std::vector<uint8_t>;

// The top-level members of a JSON object: key to the member's raw JSON text,
// an empty text standing for null.
using RawFields = std::map<std::string, std::string, std::less<>>;

// A generic JSON value (maps of anything, server replies of unknown shape).
// Only declared here: code that builds or reads one includes
// <nlohmann/json.hpp> itself.
using Json = nlohmann::json;
using JsonMap = std::map<std::string, Json, std::less<>>;

// An encoded value exactly as received (JSON text, or binary-format bytes).
// Its JSON form is its bytes, verbatim.
struct RawObject {
  std::string bytes{};
  bool operator==(const RawObject&) const = default;
};

}  // namespace corvanesync::driver

template <>
struct corvanesync::json::Codec<corvanesync::driver::RawObject> {
  static Status Encode(Writer& w, const corvanesync::driver::RawObject& v) {
    w.Raw(v.bytes.empty() ? std::string_view("null") : std::string_view(v.bytes));
    return Ok();
  }
  static Status Decode(Decoder& d, corvanesync::driver::RawObject& v) {
    auto raw = d.ReadRaw();
    if (!raw) return Fail(raw.error());
    v.bytes.assign(*raw);
    return Ok();
  }
};

// Its binary form is its bytes verbatim (an empty one is null), and reading
// it keeps a copy of the value's bytes.
template <>
struct corvanesync::quobin::Codec<corvanesync::driver::RawObject> {
  static Status Encode(Builder& b, const corvanesync::driver::RawObject& v);
  static Status Decode(const Slice& s, corvanesync::driver::RawObject& v);
};

namespace corvanesync::driver {

namespace codec {

// JSON text of a generic value, under the wire rules of the JSON writer.
std::string DumpJson(const Json& value);
// Parses one JSON text; the JSON reader's error for a malformed text.
Result<Json> ParseJson(std::string_view text);

// Encodes v as JSON text (records through their CS_RECORD description).
template <class T>
Result<std::string> Encode(const T& v) {
  return json::Marshal(v);
}

// Decodes one JSON text into v. Objects decoded into a record or map leave
// the members that the text does not name unchanged.
template <class T>
Status Decode(std::string_view text, T& v) {
  return json::Unmarshal(text, v);
}

}  // namespace codec

// The lower-case name of a value's kind, as argument errors name it.
template <class T>
const char* KindName() {
  if constexpr (std::same_as<T, bool>)
    return "bool";
  else if constexpr (std::integral<T>)
    return "int";
  else if constexpr (std::floating_point<T>)
    return "float64";
  else if constexpr (std::convertible_to<T, std::string_view>)
    return "string";
  else if constexpr (requires { typename T::mapped_type; })
    return "map";
  else if constexpr (std::ranges::range<T>)
    return "slice";
  else
    return "struct";
}

// A caller's value for a request body.
class BodyValue {
 public:
  static BodyValue Null() { return BodyValue(); }
  static BodyValue OfBytes(std::span<const uint8_t> bytes) {
    BodyValue v;
    v.bytes_ = Bytes(bytes.begin(), bytes.end());
    return v;
  }
  static BodyValue OfJsonText(std::string text) {
    BodyValue v;
    v.json_ = std::move(text);
    return v;
  }
  static BodyValue OfError(Error err) {
    BodyValue v;
    v.json_ = Fail(std::move(err));
    return v;
  }

  template <class T>
  static BodyValue Of(const T& value) {
    if constexpr (std::same_as<T, BodyValue>) {
      return value;
    } else if constexpr (std::same_as<T, Bytes>) {
      return OfBytes(value);
    } else if constexpr (std::same_as<T, RawObject>) {
      return OfJsonText(value.bytes);
    } else if constexpr (std::same_as<T, std::nullptr_t>) {
      return Null();
    } else if constexpr (requires {
                           value == nullptr;
                           *value;
                         }) {
      BodyValue v = value == nullptr ? Null() : Of(*value);
      // A reference is followed once; what it leads to must be a document.
      if constexpr (requires {
                      *value == nullptr;
                      **value;
                    })
        v.kind_ = "ptr";
      return v;
    } else if constexpr (requires {
                           value.has_value();
                           *value;
                         } &&
                         !std::same_as<T, Json>) {
      return value.has_value() ? Of(*value) : Null();
    } else {
      auto encoded = codec::Encode(value);
      BodyValue v = encoded ? OfJsonText(std::move(*encoded)) : OfError(encoded.error());
      v.kind_ = KindOf(value);
      if constexpr (json::Described<T>) v.declares_key_ = DeclaresKey<T>();
      return v;
    }
  }

  bool IsNull() const { return !bytes_ && !json_; }
  // The kind of the value given ("map", "struct", "ptr", ...), which
  // decides where an operation that takes the key from the document looks
  // for it; empty for a null value or raw text.
  const std::string& kind() const { return kind_; }
  // A record that declares a field named "_key", even one left out of its
  // JSON form because it is empty.
  bool declaresKey() const { return declares_key_; }
  const Bytes* bytes() const { return bytes_ ? &*bytes_ : nullptr; }
  // The JSON text ("null" for a null value), or the encoding error.
  Result<std::string> JsonText() const;

 private:
  template <class T>
  static std::string KindOf(const T& value) {
    if constexpr (std::same_as<T, Json>) {
      return value.is_object() ? "map" : value.type_name();
    } else {
      return KindName<T>();
    }
  }
  template <class R>
  static bool DeclaresKey();

  std::optional<Bytes> bytes_;
  std::optional<Result<std::string>> json_;
  std::string kind_;
  bool declares_key_ = false;
};

// The array argument of SetBodyArray / SetBodyImportArray. A value that is no
// list is kept as such so that the body builder reports it.
struct BodyArray {
  bool is_list = false;
  // The kind of the value given when it is no list ("map", "struct", ...).
  std::string kind{};
  std::vector<BodyValue> elements{};

  template <class T>
  static BodyArray Of(const T& value) {
    BodyArray a;
    if constexpr (std::same_as<T, BodyArray>) {
      return value;
    } else if constexpr (std::ranges::range<T> && !std::convertible_to<T, std::string_view> &&
                         !requires { typename T::mapped_type; } && !std::same_as<T, Json>) {
      a.is_list = true;
      for (const auto& e : value) a.elements.push_back(BodyValue::Of(e));
    } else if constexpr (std::same_as<T, Json>) {
      a.is_list = value.is_array();
      if (a.is_list) {
        for (const auto& e : value) a.elements.push_back(BodyValue::Of(e));
      } else {
        a.kind = value.is_object() ? "map" : value.type_name();
      }
    } else {
      a.kind = KindName<T>();
    }
    return a;
  }
};

namespace detail {
// Record field discovery that needs only the keys.
struct NamesOnly {
  struct Entry {};
  template <class F>
  static Entry Make() {
    return {};
  }
};
}  // namespace detail

template <class R>
bool BodyValue::DeclaresKey() {
  static const bool declares = [] {
    for (const auto& f : json::RecordFields<R, detail::NamesOnly>().fields) {
      if (f.name == "_key") return true;
    }
    return false;
  }();
  return declares;
}

// A caller's destination for decoded values.
class Target {
 public:
  enum class Shape { kValue, kRecord, kMap };

  template <class T>
  static Target Of(T& dest) {
    Target t;
    if constexpr (std::is_default_constructible_v<T> && std::is_move_assignable_v<T>) {
      t.reset_ = [&dest] { dest = T{}; };
    }
    if constexpr (std::same_as<T, JsonMap> || std::same_as<T, std::map<std::string, Json>>) {
      t.shape_ = Shape::kMap;
      t.add_entry_ = [&dest](const std::string& key, std::string_view raw) { return PutMember(dest, key, raw); };
    } else if constexpr (std::same_as<T, RawObject>) {
      t.decode_ = [&dest](std::string_view text) {
        dest.bytes.assign(text);
        return Ok();
      };
      t.decode_quobin_ = [&dest](const quobin::Slice& s) { return quobin::Unmarshal(s, &dest); };
      return t;
    } else if constexpr (json::Described<T>) {
      t.shape_ = Shape::kRecord;
      // A whole reply fills a record by exact key only; the reader's
      // case-insensitive fallback is for single values.
      t.record_keys_ = &RecordKeys<T>();
    } else if constexpr (std::is_class_v<T> && !std::same_as<T, Json> && !std::same_as<T, std::string> &&
                         !std::ranges::range<T>) {
      t.shape_ = Shape::kRecord;
    }
    t.decode_ = [&dest](std::string_view text) { return codec::Decode(text, dest); };
    t.decode_quobin_ = [&dest](const quobin::Slice& s) { return quobin::Unmarshal(s, &dest); };
    return t;
  }

  Shape shape() const { return shape_; }
  // Sets the destination to its empty value (a null read into it).
  void Reset() const {
    if (reset_) reset_();
  }
  // Decodes one raw JSON value into the destination.
  Status DecodeValue(std::string_view raw) const { return decode_(raw); }
  // Decodes one binary-format value into the destination.
  Status DecodeQuobin(const quobin::Slice& s) const { return decode_quobin_(s); }
  // Fills a record or map from top-level members: absent and null members
  // leave a record's fields unchanged; a map keeps entries the members do
  // not name. Any other destination is an invalid target.
  Status DecodeFields(const RawFields& fields) const;

 private:
  // Sets `dest[key]` to the raw member parsed (null when empty); out of
  // line, so that this header needs only the declaration of Json.
  static Status PutMember(JsonMap& dest, const std::string& key, std::string_view raw);
  static Status PutMember(std::map<std::string, Json>& dest, const std::string& key, std::string_view raw);

  // The JSON keys of a described record, in field order.
  template <class R>
  static const std::vector<std::string>& RecordKeys() {
    static const std::vector<std::string> keys = [] {
      std::vector<std::string> out;
      for (const auto& f : json::RecordFields<R, detail::NamesOnly>().fields) out.push_back(f.name);
      return out;
    }();
    return keys;
  }

  Shape shape_ = Shape::kValue;
  const std::vector<std::string>* record_keys_ = nullptr;
  std::function<Status(std::string_view)> decode_;
  std::function<Status(const quobin::Slice&)> decode_quobin_;
  std::function<Status(const std::string&, std::string_view)> add_entry_;
  std::function<void()> reset_;
};

}  // namespace corvanesync::driver

// For the tests: values built from and read back into nlohmann::json, so
// that a case can be written as a JSON value. Int and UInt keep apart as
// nlohmann's signed and unsigned numbers.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "quobin/builder.h"
#include "quobin/errors.h"
#include "quobin/iterator.h"
#include "quobin/slice.h"

namespace corvanesync::quobin {

// Adds `j` to `b`: signed numbers as Int, unsigned ones as UInt, object
// members in `j`'s order (nlohmann::ordered_json keeps the written order).
template <class JSON>
Status AddJSON(Builder& b, const JSON& j) {
  switch (j.type()) {
    case JSON::value_t::null:
      return b.AddValue(Value(ValueType::Null));
    case JSON::value_t::boolean:
      return b.AddValue(NewBoolValue(j.template get<bool>()));
    case JSON::value_t::number_integer:
      return b.AddValue(NewIntValue(j.template get<int64_t>()));
    case JSON::value_t::number_unsigned:
      return b.AddValue(NewUIntValue(j.template get<uint64_t>()));
    case JSON::value_t::number_float:
      return b.AddValue(NewDoubleValue(j.template get<double>()));
    case JSON::value_t::string:
      return b.AddValue(NewStringValue(j.template get_ref<const std::string&>()));
    case JSON::value_t::array:
      CS_CHECK(b.OpenArray(), WithStack);
      for (const auto& member : j) CS_CHECK(AddJSON(b, member), WithStack);
      return b.Close();
    case JSON::value_t::object:
      CS_CHECK(b.OpenObject(), WithStack);
      for (const auto& [key, member] : j.items()) {
        CS_CHECK(b.AddValue(NewStringValue(key)), WithStack);
        CS_CHECK(AddJSON(b, member), WithStack);
      }
      return b.Close();
    default:
      return Fail(errors::New("no test form for this JSON value"));
  }
}

// The bytes of `j` as a builder with `options` writes them.
template <class JSON>
Result<std::string> BuildJSON(const JSON& j, BuilderOptions options = {}) {
  Builder b(options);
  CS_CHECK(AddJSON(b, j), WithStack);
  const auto bytes = CS_TRY(b.Bytes(), WithStack);
  return std::string(bytes.begin(), bytes.end());
}

// Reads `s` whole through the iterators and getters: every member, key and
// scalar. Objects come back keyed by name, in any order.
inline Result<nlohmann::json> ReadJSON(const Slice& s) {
  switch (s.Type()) {
    case ValueType::Null:
      return nlohmann::json(nullptr);
    case ValueType::Bool:
      return nlohmann::json(CS_TRY(s.GetBool(), WithStack));
    case ValueType::Int:
    case ValueType::SmallInt:
      return nlohmann::json(CS_TRY(s.GetInt(), WithStack));
    case ValueType::UInt:
      return nlohmann::json(CS_TRY(s.GetUInt(), WithStack));
    case ValueType::Double:
      return nlohmann::json(CS_TRY(s.GetDouble(), WithStack));
    case ValueType::String:
      return nlohmann::json(CS_TRY(s.GetString(), WithStack));
    case ValueType::Array: {
      nlohmann::json out = nlohmann::json::array();
      auto it = CS_TRY(NewArrayIterator(s), WithStack);
      while (it.IsValid()) {
        const Slice member = CS_TRY(it.Value(), WithStack);
        nlohmann::json value = CS_TRY(ReadJSON(member), WithStack);
        out.push_back(std::move(value));
        CS_CHECK(it.Next(), WithStack);
      }
      return out;
    }
    case ValueType::Object: {
      nlohmann::json out = nlohmann::json::object();
      auto it = CS_TRY(NewObjectIterator(s), WithStack);
      while (it.IsValid()) {
        const Slice key = CS_TRY(it.Key(), WithStack);
        const std::string name = CS_TRY(key.GetString(), WithStack);
        const Slice member = CS_TRY(it.Value(), WithStack);
        out[name] = CS_TRY(ReadJSON(member), WithStack);
        CS_CHECK(it.Next(), WithStack);
      }
      return out;
    }
    default:
      CS_CHECK(s.ByteSize(), WithStack);
      return nlohmann::json(std::string(String(s.Type())));
  }
}

// Lower-case hexadecimal of the bytes, a blank between each: "02 05 31".
inline std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 0x0f];
  }
  return out;
}

// The bytes written in `hex` ("02 05 31"); blanks are skipped.
inline std::string Unhex(std::string_view hex) {
  std::string out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] == ' ') continue;
    out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    ++i;
  }
  return out;
}

// A value holding the bytes written in `hex`.
inline Slice FromHex(std::string_view hex) { return Slice::Owning(Unhex(hex)); }

}  // namespace corvanesync::quobin

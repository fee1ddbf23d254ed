/*
 * Holds the out-of-line half of the driver's value conversion: raw objects to and from binary
 * values, JSON text to and from generic values, and the filling of a caller's record or map from
 * an object's members. Map entries are parsed one by one, while a record gets a single rebuilt
 * object.
 */
#include "driver/v1/codec.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace corvanesync::quobin {

Status Codec<driver::RawObject>::Encode(Builder& b, const driver::RawObject& v) {
  if (v.bytes.empty()) return b.AddValue(Value(ValueType::Null));
  return b.AddValue(NewSliceValue(Slice(v.bytes)));
}

Status Codec<driver::RawObject>::Decode(const Slice& s, driver::RawObject& v) {
  const auto size = CS_TRY(s.ByteSize());
  // Copies only the value's own size, so v owns its bytes and nothing after the value is taken
  // along.
  v.bytes.assign(reinterpret_cast<const char*>(s.bytes().data()), size);
  return Ok();
}

}  // namespace corvanesync::quobin

namespace corvanesync::driver {

namespace codec {

std::string DumpJson(const Json& value) {
  json::Writer w;
  if (!w.Value(value)) return "null";
  return w.Take();
}

Result<Json> ParseJson(std::string_view text) {
  Json out;
  if (auto st = json::Unmarshal(text, out); !st) return Fail(st.error());
  return out;
}

}  // namespace codec

Result<std::string> BodyValue::JsonText() const {
  if (bytes_) return Fail(errors::New("a byte string has no JSON form"));
  if (!json_) return std::string("null");
  return *json_;
}

namespace {

template <class Map>
Status PutParsedMember(Map& dest, const std::string& key, std::string_view raw) {
  // A default Json is null, which is what an empty text means. Parsing comes before the insert, so
  // a malformed member leaves the old entry in place.
  Json v;
  if (!raw.empty()) {
    auto parsed = codec::ParseJson(raw);
    if (!parsed) return Fail(parsed.error());
    v = std::move(*parsed);
  }
  dest.insert_or_assign(key, std::move(v));
  return Ok();
}

}  // namespace

Status Target::PutMember(JsonMap& dest, const std::string& key, std::string_view raw) {
  return PutParsedMember(dest, key, raw);
}

Status Target::PutMember(std::map<std::string, Json>& dest, const std::string& key, std::string_view raw) {
  return PutParsedMember(dest, key, raw);
}

Status Target::DecodeFields(const RawFields& fields) const {
  switch (shape_) {
    case Shape::kMap:
      // Stops at the first bad member; entries set before it stay.
      for (const auto& [key, raw] : fields) {
        if (auto st = add_entry_(key, raw); !st) return st;
      }
      return Ok();
    case Shape::kRecord: {
      // Only the members that are present and not null reach the record, so
      // its other fields keep their values.
      std::string object = "{";
      for (const auto& [key, raw] : fields) {
        if (raw.empty()) continue;
        // Without a key list, as for a class with no record description, every non-null member
        // passes. Members a="1", b="" and c="2" become {"a":1,"c":2}.
        if (record_keys_ && std::ranges::find(*record_keys_, key) == record_keys_->end()) continue;
        if (object.size() > 1) object += ',';
        object += codec::DumpJson(key);
        object += ':';
        object += raw;
      }
      object += '}';
      return decode_(object);
    }
    case Shape::kValue:
      break;
  }
  return Fail(errors::New("json: invalid target: a record or a map is needed to decode a whole object"));
}

}  // namespace corvanesync::driver

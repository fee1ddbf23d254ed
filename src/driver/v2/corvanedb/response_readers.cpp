/*
 * Hands the raw bytes of a JSON value to one or more typed targets, now or later. The codecs at
 * the end cut the value out of the surrounding document with ReadRaw and pass it to the reader's
 * own Decode, which is how a reader can be a member of a larger reply. The array reader keeps its
 * bytes and its decoder together, and Decode must have run before there is anything to read.
 */
#include "driver/v2/corvanedb/response_readers.h"

#include <map>

#include <nlohmann/json.hpp>

namespace corvanesync::corvanedb {

Status multiUnmarshaller::Decode(std::string_view bytes) const {
  for (const JSONTarget& t : targets_) {
    if (Status s = t.Decode(bytes); !s) return Fail(errors::WithStack(s.error()));
  }
  return Ok();
}

Result<std::string> multiUnmarshaller::Encode() const {
  // An ordered map gives the sorted keys of the output.
  std::map<std::string, nlohmann::json> merged;
  for (const JSONTarget& t : targets_) {
    const std::string text = CS_TRY(t.Encode());
    nlohmann::json v;
    CS_CHECK(json::Unmarshal(text, v));
    // Tested before the object check, because null is not an object and would otherwise fail; an
    // empty optional among the targets is such a case.
    if (v.is_null()) continue;
    if (!v.is_object()) {
      return Fail(errors::Newf("json: cannot unmarshal {} into value of type map", v.type_name()));
    }
    // Overwrites on a repeated key: "_rev" of "r1" from one target and "r2" from the next ends as
    // "r2". The reference into v lets the values be moved out rather than copied.
    for (auto& [key, value] : v.get_ref<nlohmann::json::object_t&>()) merged.insert_or_assign(key, std::move(value));
  }
  return json::Marshal(merged);
}

Status UnmarshalInto::Decode(std::string_view bytes) const {
  if (!target_) return Ok();
  if (Status s = target_->Decode(bytes); !s) return Fail(errors::WithStack(s.error()));
  return Ok();
}

Status jsonReader::Decode(std::string_view bytes) {
  bytes_ = std::make_unique<std::string>(bytes);
  // Built over the stored copy, not over the argument, whose bytes may be gone by the first Read.
  decoder_ = std::make_unique<json::Decoder>(*bytes_);
  if (auto t = decoder_->NextToken(); !t) return Fail(errors::WithStack(t.error()));
  return Ok();
}

bool jsonReader::HasMore() {
  // Also guards the decoder, which is null until Decode has run.
  if (!bytes_ || bytes_->empty()) return false;
  return decoder_->More();
}

}  // namespace corvanesync::corvanedb

namespace corvanesync::json {

Status Codec<corvanedb::multiUnmarshaller>::Encode(Writer& w, const corvanedb::multiUnmarshaller& m) {
  w.Raw(CS_TRY(m.Encode()));
  return Ok();
}

Status Codec<corvanedb::multiUnmarshaller>::Decode(Decoder& d, corvanedb::multiUnmarshaller& m) {
  // ReadRaw takes the whole value at once, so every target can parse the same text from its start.
  return m.Decode(CS_TRY(d.ReadRaw()));
}

Status Codec<corvanedb::UnmarshalInto>::Decode(Decoder& d, corvanedb::UnmarshalInto& m) {
  return m.Decode(CS_TRY(d.ReadRaw()));
}

Status Codec<corvanedb::byteDecoder>::Decode(Decoder& d, corvanedb::byteDecoder& b) {
  b.Decode(CS_TRY(d.ReadRaw()));
  return Ok();
}

Status Codec<corvanedb::jsonReader>::Decode(Decoder& d, corvanedb::jsonReader& r) {
  return r.Decode(CS_TRY(d.ReadRaw()));
}

}  // namespace corvanesync::json

/*
 * Does the decoder's work that needs no template: narrowing doubles, matching keys to fields,
 * reading quoted fields and filling nlohmann::json values. The templates in the header pick a path
 * by target type and call in here with one DecodeState passed by reference through the whole
 * descent. Errors take two routes: st.Save keeps the first and returns Ok so that decoding goes
 * on, while Fail unwinds the whole call.
 */
#include "quobin/decoder.h"

#include <cmath>

#include "json/errors.h"
#include "quobin/number_text.h"

namespace corvanesync::quobin::detail {

Error DecodeState::TypeError(std::string value, std::string_view type) const {
  return UnmarshalTypeError{std::move(value), std::string(type), std::string(record), std::string(field)}.AsError();
}

// BCD is not listed, so DecodeValue goes on to refuse it with an error.
bool LeavesTargetAlone(ValueType t) {
  switch (t) {
    case ValueType::None:
    case ValueType::Illegal:
    case ValueType::Null:
    case ValueType::UTCDate:
    case ValueType::External:
    case ValueType::MinKey:
    case ValueType::MaxKey:
    case ValueType::Custom:
      return true;
    default:
      return false;
  }
}

Result<std::string> NumberText(const Slice& s) {
  std::string text = "number ";
  switch (s.Type()) {
    case ValueType::UInt:
      // Read unsigned, so a value past INT64_MAX keeps its own digits in the error text.
      text += std::to_string(CS_TRY(s.GetUInt(), WithStack));
      break;
    case ValueType::Double:
      AppendGeneralDouble(text, CS_TRY(s.GetDouble(), WithStack));
      break;
    default:
      text += std::to_string(CS_TRY(s.GetInt(), WithStack));
  }
  return text;
}

int64_t TruncatedInt64(double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // The upper bound is strict because 2^63 is one past INT64_MAX, and casting an out-of-range
  // double is undefined.
  if (!(d >= -kTwo63 && d < kTwo63)) return INT64_MIN;  // NaN too
  return static_cast<int64_t>(std::trunc(d));
}

uint64_t TruncatedUInt64(double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  // Negatives take the signed path and keep their bit pattern: -1.9 becomes -1, then 2^64-1. NaN
  // fails both comparisons and reaches the last return.
  if (d < kTwo63) return static_cast<uint64_t>(TruncatedInt64(d));
  if (d < kTwo64) return static_cast<uint64_t>(d);
  return uint64_t{1} << 63;
}

Status EnterNested(DecodeState& st) {
  // Tested before counting, so a container at exactly the maximum depth is still accepted.
  if (st.depth >= json::kMaxNestingDepth) {
    return Fail(WithStack(errors::Newf("exceeded max depth of {}", json::kMaxNestingDepth)));
  }
  ++st.depth;
  return Ok();
}

const json::FieldInfo* FindDecodeField(const std::vector<json::FieldInfo>& fields,
                                       const std::vector<json::FoldKind>& folds, std::string_view key) {
  // The exact pass covers all fields first, so an earlier field differing in case cannot take the
  // key.
  for (const json::FieldInfo& f : fields) {
    if (f.name == key) return &f;
  }
  // folds runs parallel to fields: entry i describes the name of field i.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (json::EqualFold(folds[i], fields[i].name, key)) return &fields[i];
  }
  return nullptr;
}

Status DecodeQuotedField(DecodeState& st, const Slice& s, const DecodeEntry& entry, void* member) {
  if (!s.IsString()) {
    st.Save(errors::Newf("json: invalid use of ,string struct tag, expected string, got {} in {} ({})",
                         String(s.Type()), entry.typeName, "Expecting type String"));
    return Ok();
  }
  const std::string_view text = CS_TRY(s.GetStringUTF8(), WithStack);
  if (text.empty()) return Ok();
  const Result<Slice> parsed = ParseJSONFromUTF8(text);
  if (!parsed) {
    // Recorded, not returned: bad text in one field does not stop the fields after it.
    st.Save(parsed.error());
    return Ok();
  }
  return entry.decode(st, *parsed, member);
}

Status DecodeDynamic(DecodeState& st, const Slice& s, nlohmann::json& out) {
  switch (s.Type()) {
    case ValueType::Null:
      // DecodeValue returns early on Null, so this is reached for members of arrays and objects,
      // where null must be stored.
      out = nullptr;
      return Ok();
    case ValueType::Bool:
      out = CS_TRY(s.GetBool(), WithStack);
      return Ok();
    case ValueType::Double:
      out = CS_TRY(s.GetDouble(), WithStack);
      return Ok();
    case ValueType::Int:
    case ValueType::SmallInt:
      out = CS_TRY(s.GetInt(), WithStack);
      return Ok();
    case ValueType::UInt:
      out = CS_TRY(s.GetUInt(), WithStack);
      return Ok();
    case ValueType::String:
      out = CS_TRY(s.GetString(), WithStack);
      return Ok();
    case ValueType::Binary: {
      const auto bytes = CS_TRY(s.GetBinary(), WithStack);
      out = nlohmann::json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      return Ok();
    }
    case ValueType::Array: {
      CS_CHECK(EnterNested(st), WithStack);
      out = nlohmann::json::array();
      auto it = CS_TRY(NewArrayIterator(s), WithStack);
      while (it.IsValid()) {
        const Slice member = CS_TRY(it.Value(), WithStack);
        // Decoded apart and then moved in: if a nested container fails, its partial content is
        // dropped, while earlier members stay in out.
        nlohmann::json element;
        CS_CHECK(DecodeDynamic(st, member, element), WithStack);
        out.push_back(std::move(element));
        CS_CHECK(it.Next(), WithStack);
      }
      // Error returns skip this, as they end the whole call.
      --st.depth;
      return Ok();
    }
    case ValueType::Object: {
      CS_CHECK(EnterNested(st), WithStack);
      out = nlohmann::json::object();
      auto it = CS_TRY(NewObjectIterator(s), WithStack);
      while (it.IsValid()) {
        const Slice key = CS_TRY(it.Key(), WithStack);
        const std::string name = CS_TRY(key.GetString(), WithStack);
        const Slice member = CS_TRY(it.Value(), WithStack);
        nlohmann::json element;
        CS_CHECK(DecodeDynamic(st, member, element), WithStack);
        // Assignment by name, so a repeated key keeps its last value.
        out[name] = std::move(element);
        CS_CHECK(it.Next(), WithStack);
      }
      --st.depth;
      return Ok();
    }
    default:
      return Fail(WithStack(errors::Newf("unknown literal type: {}", String(s.Type()))));
  }
}

}  // namespace corvanesync::quobin::detail

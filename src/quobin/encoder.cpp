/*
 * Holds the parts of the encoder that need no template: quoted doubles and strings, JSON text,
 * nlohmann::json trees, the depth bound and the final copy. `EncodeValue` in the header calls
 * these by type, and all but `OwnedSlice` and the depth check add exactly one value to the builder
 * on success.
 */
#include "quobin/encoder.h"

#include <cmath>

#include "json/errors.h"
#include "json/writer.h"
#include "quobin/number_text.h"
#include "quobin/parser.h"

namespace corvanesync::quobin::detail {

// The value is already widened to double, so a float 0.1f gives 0.10000000149011612.
Status AddQuotedDouble(Builder& b, double v) {
  std::string text;
  if (std::isnan(v)) {
    text = "NaN";
  } else if (std::isinf(v)) {
    text = v > 0 ? "+Inf" : "-Inf";
  } else {
    AppendGeneralDouble(text, v);
  }
  return b.AddValue(NewStringValue(text));
}

// The stored text includes the quotes: abc becomes a String of five characters.
Status AddQuotedString(Builder& b, std::string_view v) {
  std::string literal;
  json::AppendString(literal, v);
  return b.AddValue(NewStringValue(literal));
}

// Parsing happens apart from `b`, so text that does not parse adds nothing to it; the parser's
// error is kept inside the `MarshalerError`.
Status AddJSONText(Builder& b, std::string_view text, std::string_view type) {
  const Result<Slice> parsed = ParseJSONFromUTF8(text);
  if (!parsed) return Fail(WithStack(MarshalerError{std::string(type), parsed.error()}.AsError()));
  return b.AddValue(NewSliceValue(*parsed));
}

Status AddJSON(Builder& b, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return b.AddValue(Value(ValueType::Null));
    case nlohmann::json::value_t::boolean:
      return b.AddValue(NewBoolValue(*v.get_ptr<const bool*>()));
    case nlohmann::json::value_t::number_integer:
      return b.AddValue(NewIntValue(*v.get_ptr<const int64_t*>()));
    case nlohmann::json::value_t::number_unsigned:
      return b.AddValue(NewUIntValue(*v.get_ptr<const uint64_t*>()));
    case nlohmann::json::value_t::number_float:
      return b.AddValue(NewDoubleValue(*v.get_ptr<const double*>()));
    case nlohmann::json::value_t::string:
      return b.AddValue(NewStringValue(v.get_ref<const std::string&>()));
    case nlohmann::json::value_t::binary:
      return b.AddValue(NewBinaryValue(v.get_binary()));
    case nlohmann::json::value_t::array:
      CS_CHECK(CheckEncodeDepth(b), WithStack);
      CS_CHECK(b.OpenArray(), WithStack);
      for (const nlohmann::json& element : v.get_ref<const nlohmann::json::array_t&>()) {
        CS_CHECK(AddJSON(b, element), WithStack);
      }
      return b.Close();
    case nlohmann::json::value_t::object:
      CS_CHECK(CheckEncodeDepth(b), WithStack);
      CS_CHECK(b.OpenObject(), WithStack);
      for (const auto& [key, element] : v.get_ref<const nlohmann::json::object_t&>()) {
        // Each key must be followed by its value before the next key is added.
        CS_CHECK(b.addInternalKey(key), WithStack);
        CS_CHECK(AddJSON(b, element), WithStack);
      }
      return b.Close();
  }
  return Fail(WithStack(errors::New("unknown JSON value type")));
}

// Must run before the array or object is opened: with 999 open one more is allowed, with 1000 it
// fails. The count is the builder's, so records, maps and JSON trees nested in each other share
// one bound.
Status CheckEncodeDepth(const Builder& b) {
  if (b.OpenDepth() >= static_cast<size_t>(json::kMaxNestingDepth)) {
    return Fail(WithStack(errors::Newf("exceeded max depth of {}", json::kMaxNestingDepth)));
  }
  return Ok();
}

// `Marshal` passes a local builder, so the bytes are copied into a string that the result owns.
Result<Slice> OwnedSlice(const Builder& b) {
  const Slice built = CS_TRY(b.Slice(), WithStack);
  if (built.bytes().empty()) return Slice();
  return Slice::Owning(std::string(built.bytes().begin(), built.bytes().end()));
}

}  // namespace corvanesync::quobin::detail

/*
 * Converts number texts for the codec templates, checking them against the target's limits, and
 * finds the record field a JSON key names. Conversion failures become type errors that carry the
 * offset of the value.
 */
#include "json/codec.h"

#include <nlohmann/json.hpp>

#include "json/errors.h"

namespace corvanesync::json::detail {

bool JsonIsNull(const nlohmann::json& v) { return v.is_null(); }
void JsonSetNull(nlohmann::json& v) { v = nullptr; }

Status ParseInteger(Decoder& d, std::string_view text, std::size_t at, bool isSigned, int64_t min, uint64_t max,
                    std::string_view type, int64_t& si, uint64_t& ui) {
  auto outOfRange = [&] { return Fail(d.TypeError(fmt::format("number {}", text), type, at)); };
  // A fraction or an exponent stops the integer conversion short of the end.
  const char* end = text.data() + text.size();
  if (isSigned) {
    const auto r = std::from_chars(text.data(), end, si);
    // For an int8 target, 300 parses into si but exceeds the max of 127 and is refused.
    if (r.ec != std::errc{} || r.ptr != end || si < min || si > static_cast<int64_t>(max)) return outOfRange();
  } else {
    const auto r = std::from_chars(text.data(), end, ui);
    // An unsigned conversion takes no minus sign, so -1 fails at its first character.
    if (r.ec != std::errc{} || r.ptr != end || ui > max) return outOfRange();
  }
  return Ok();
}

Status ParseFloating(Decoder& d, std::string_view text, std::size_t at, bool single, double& out) {
  if (single) {
    float f = 0;
    // Converted straight to a float rather than narrowed from a double, so the range that counts
    // is the float's.
    if (!NumberToFloat(text, f)) return Fail(d.TypeError(fmt::format("number {}", text), "float32", at));
    out = f;
    return Ok();
  }
  if (!NumberToDouble(text, out)) return Fail(d.TypeError(fmt::format("number {}", text), "float64", at));
  return Ok();
}

Error InvalidStringOption(Decoder& d, std::string_view detail, std::string_view type, std::size_t at) {
  return d.TypeError(fmt::format("string option value ({})", detail), type, at);
}

int FindField(const Fields<JsonEntry>& f, std::string_view key, std::size_t hint) {
  const auto& fields = f.fields;
  if (hint < fields.size() && fields[hint].name == key) return static_cast<int>(hint);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return static_cast<int>(i);
  }
  // Reached only when no name matches exactly: with fields ID and id in that order, the key id has
  // already picked the second, while Id picks ID here.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (EqualFold(f.folds[i], fields[i].name, key)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace corvanesync::json::detail

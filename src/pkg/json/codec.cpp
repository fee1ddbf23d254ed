/*
 * Holds the non-template helpers of the codecs: base64 in both directions, number text to integers
 * and floats, and the lookup of a record's field by key. The number parsers turn text that does
 * not fit into the Decoder's TypeError, which carries the offset the caller passes in, while
 * DecodeBase64 only reports a position and leaves the error to its caller.
 */
#include "pkg/json/codec.h"

#include <nlohmann/json.hpp>

#include "pkg/json/errors.h"

namespace corvanesync::json::detail {

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for any character outside the alphabet, '=' included, so padding has to be recognised
// before this is called.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

bool JsonIsNull(const nlohmann::json& v) { return v.is_null(); }
void JsonSetNull(nlohmann::json& v) { v = nullptr; }

// Each three bytes become four characters of six bits. A tail of one or two bytes is filled up
// with zero bits and padded: the single byte 0x4D gives n = 0x4D0000, hence the indexes 19 and 16
// and the text "TQ==".
void AppendBase64(std::string& out, const std::vector<uint8_t>& bytes) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kBase64[n >> 18]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(kBase64[(n >> 6) & 63]);
    out.push_back(kBase64[n & 63]);
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (two ? uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(kBase64[n >> 18]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(two ? kBase64[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
}

bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out, std::size_t& bad) {
  out.clear();
  // Line breaks inside the text are ignored, as MIME-wrapped base64 has them.
  std::string clean;
  // Maps each index in `clean` back to its index in `text`, so that `bad` counts the skipped line
  // breaks too.
  std::vector<std::size_t> origin;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    clean.push_back(text[i]);
    origin.push_back(i);
  }
  // No single character is to blame for a wrong length, so the end of the text is reported. Empty
  // text passes and decodes to no bytes.
  if (clean.size() % 4 != 0) {
    bad = text.size();
    return false;
  }
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      const bool last = i + 4 == clean.size();
      // Padding counts only in the last group, as its fourth character or as its third when the
      // fourth is '=' too. In "TQ=a" the '=' falls through to Base64Value and is reported as bad.
      if (c == '=' && last && k >= 2 && (k == 3 || clean[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = Base64Value(c);
      if (v[k] < 0 || pad > 0) {
        bad = origin[i + k];
        return false;
      }
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    // One '=' leaves two bytes in the group, two leave one. If a later group fails, the bytes
    // decoded so far stay in `out`.
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return true;
}

// Writes `si` when isSigned and `ui` otherwise; `min` matters only for signed types, whose `max`
// must fit int64_t. With a max of 255, "300" converts but is refused, and the target keeps 300, so
// callers must check the status before using it. "1e2" is refused although its value is whole.
Status ParseInteger(Decoder& d, std::string_view text, std::size_t at, bool isSigned, int64_t min, uint64_t max,
                    std::string_view type, int64_t& si, uint64_t& ui) {
  auto outOfRange = [&] { return Fail(d.TypeError(fmt::format("number {}", text), type, at)); };
  // A fraction or an exponent stops the integer conversion short of the end.
  const char* end = text.data() + text.size();
  if (isSigned) {
    const auto r = std::from_chars(text.data(), end, si);
    if (r.ec != std::errc{} || r.ptr != end || si < min || si > static_cast<int64_t>(max)) return outOfRange();
  } else {
    const auto r = std::from_chars(text.data(), end, ui);
    if (r.ec != std::errc{} || r.ptr != end || ui > max) return outOfRange();
  }
  return Ok();
}

// A float32 is parsed as a float, not narrowed from a double, so its own range applies: "1e39"
// fails here but fits a float64. Widening the result to double is exact.
Status ParseFloating(Decoder& d, std::string_view text, std::size_t at, bool single, double& out) {
  if (single) {
    float f = 0;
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

// Tries the field at `hint` first, which saves the scan when keys arrive in the expected order; a
// hint past the end is harmless. Gives -1 when no field matches.
int FindField(const Fields<JsonEntry>& f, std::string_view key, std::size_t hint) {
  const auto& fields = f.fields;
  if (hint < fields.size() && fields[hint].name == key) return static_cast<int>(hint);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return static_cast<int>(i);
  }
  // Folded matches come only after every exact one has failed, so with fields "id" and "ID" the
  // key "ID" finds the second. `folds` runs parallel to `fields`.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (EqualFold(f.folds[i], fields[i].name, key)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace corvanesync::json::detail

#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/utils/utf8.h"
#include "json/errors.h"

namespace corvanesync::json {

namespace {

Error Unsupported(std::string what) {
  std::string msg = "json: unsupported value: " + what;
  return errors::WithPayload(std::move(msg), std::make_shared<UnsupportedValueError>(std::move(what)));
}

// Bytes that cannot be copied as they are: control bytes, the quote, the
// backslash, the HTML-significant <, > and &, and every non-ASCII byte
// (checked for UTF-8 validity and U+2028/U+2029).
constexpr auto kNeedsCare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

// Whether any of the eight bytes of `w` needs care, a word at a time:
// most strings have no such byte, and looking at one byte at a time was
// most of the cost of writing them. False positives are harmless (the
// caller then looks byte by byte); a word of plain bytes never has one.
constexpr bool AnyNeedsCare(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t any = (w - kOnes * 0x20) | w;  // below 0x20 or past ASCII
  for (const unsigned char c : {'"', '\\', '<', '>', '&'}) any |= zero_byte(w ^ (kOnes * c));
  return (any & kHigh) != 0;
}

template <class F>
Status AppendFloating(std::string& out, F v) {
  if (std::isnan(v)) return Fail(Unsupported("NaN"));
  if (std::isinf(v)) return Fail(Unsupported(v > 0 ? "+Inf" : "-Inf"));
  const F abs = std::fabs(v);
  const bool exponent = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  // The shortest digits come from the scientific form; the plain form is
  // laid out from them, so 2^64 reads 18446744073709552000 and not the
  // exact 18446744073709551616 that a fixed conversion would give.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (exponent) {
    // The exponent is written without leading zero: 1e-07 becomes 1e-7.
    const std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return Ok();
  }
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  if (exp10 < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out.append(digits);
  } else if (static_cast<std::size_t>(exp10) + 1 >= digits.size()) {
    out.append(digits);
    out.append(static_cast<std::size_t>(exp10) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp10) + 1);
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp10) + 1);
  }
  return Ok();
}

}  // namespace

Status AppendDouble(std::string& out, double v) { return AppendFloating(out, v); }
Status AppendFloat(std::string& out, float v) { return AppendFloating(out, v); }

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  std::size_t by_byte = 0;  // the end of the word being looked at byte by byte
  while (i < s.size()) {
    if (i >= by_byte) {
      for (uint64_t w; i + 8 <= s.size(); i += 8) {
        std::memcpy(&w, s.data() + i, 8);
        if (AnyNeedsCare(w)) break;
      }
      if (i == s.size()) break;
      by_byte = i + 8;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (!kNeedsCare[b]) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const utf8::Decoded d = utf8::Decode(s.substr(i));
      if (d.valid && d.rune != 0x2028 && d.rune != 0x2029) {
        i += d.size;
        continue;
      }
      out.append(s.data() + start, i - start);
      out.append(!d.valid ? "\\ufffd" : d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += d.size;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (b) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void Writer::Int(int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

Status Writer::Double(double v) { return AppendDouble(out_, v); }
Status Writer::Float(float v) { return AppendFloat(out_, v); }
void Writer::String(std::string_view s) { AppendString(out_, s); }

Status Writer::Enter() {
  if (depth_ >= kMaxNestingDepth) {
    return Fail(Unsupported("nesting deeper than " + std::to_string(kMaxNestingDepth)));
  }
  ++depth_;
  return Ok();
}

Status Writer::Value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      Null();
      return Ok();
    case T::boolean:
      Bool(v.get<bool>());
      return Ok();
    case T::number_integer:
      if (generic_numbers_as_doubles_) return Double(static_cast<double>(v.get<int64_t>()));
      Int(v.get<int64_t>());
      return Ok();
    case T::number_unsigned:
      if (generic_numbers_as_doubles_) return Double(static_cast<double>(v.get<uint64_t>()));
      Uint(v.get<uint64_t>());
      return Ok();
    case T::number_float:
      return Double(v.get<double>());
    case T::string:
      String(v.get_ref<const std::string&>());
      return Ok();
    case T::array: {
      CS_CHECK(Enter());
      Char('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) Char(',');
        first = false;
        if (Status s = Value(e); !s) {
          Leave();
          return s;
        }
      }
      Char(']');
      Leave();
      return Ok();
    }
    case T::object: {
      CS_CHECK(Enter());
      Char('{');
      bool first = true;
      // nlohmann::json keeps object members in a std::map: sorted by bytes.
      for (const auto& [key, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) Char(',');
        first = false;
        String(key);
        Char(':');
        if (Status s = Value(e); !s) {
          Leave();
          return s;
        }
      }
      Char('}');
      Leave();
      return Ok();
    }
    case T::binary:
      return Fail(Unsupported("binary value"));
    case T::discarded:
      return Fail(Unsupported("discarded value"));
  }
  return Fail(Unsupported("unknown value type"));
}

}  // namespace corvanesync::json

/*
 * Appends JSON text to a string: escaped strings, numbers in their shortest form, and whole
 * nlohmann::json trees. The Writer methods pass their own buffer to the free Append functions, and
 * Value walks a tree by calling itself for each element, with Enter and Leave tracking the depth.
 * Values that JSON cannot express fail with an UnsupportedValueError payload, and text appended
 * before a failure inside an array or object stays in the buffer.
 */
#include "pkg/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "pkg/json/errors.h"
#include "pkg/json/utf8.h"

namespace corvanesync::json {

namespace {

Error Unsupported(std::string what) {
  // Built before `what` is moved into the payload on the next line.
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

// to_chars without a precision gives the shortest digits that read back as the same F, so the
// float 0.1f comes out as 0.1 and not with the extra digits it would have as a double.
template <class F>
Status AppendFloating(std::string& out, F v) {
  if (std::isnan(v)) return Fail(Unsupported("NaN"));
  if (std::isinf(v)) return Fail(Unsupported(v > 0 ? "+Inf" : "-Inf"));
  const F abs = std::fabs(v);
  // Zero is excluded because it lies below 1e-6 and would otherwise be written with an exponent.
  // 1e20 is written out in full, 1e21 as 1e+21.
  const bool exponent = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  // Large enough for both forms: fixed notation is used only below 1e21, so it has at most 21
  // digits before the point, and small values add only a few zeros after it.
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  // The exponent is written without leading zero: 1e-07 becomes 1e-7.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // Only negative exponents can need this, as positive ones start at 21. 1e-10 and 1e-100 do not
    // match the test and stay as they are.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return Ok();
}

}  // namespace

Status AppendDouble(std::string& out, double v) { return AppendFloating(out, v); }
Status AppendFloat(std::string& out, float v) { return AppendFloating(out, v); }

// Copies unescaped text in runs: `start` is the first byte not yet copied and `i` the one being
// looked at. For a<b the run "a" is flushed at the <, the escape follows, and "b" is flushed after
// the loop.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!kNeedsCare[b]) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const utf8::Decoded d = utf8::Decode(s.substr(i));
      // Other valid non-ASCII characters simply extend the run; `i` moves by the whole sequence so
      // that its continuation bytes are not decoded on their own.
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
  // The longest value, the minimum of int64_t, takes 20 characters, so the conversion cannot run
  // out of room.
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

// A refused Enter leaves depth_ unchanged, so it must not be paired with Leave; Value therefore
// returns at once when it fails.
Status Writer::Enter() {
  if (depth_ >= kMaxNestingDepth) {
    return Fail(Unsupported("nesting deeper than " + std::to_string(kMaxNestingDepth)));
  }
  ++depth_;
  return Ok();
}

// Recursion is bounded by Enter, which counts arrays and objects but not scalars.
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
      Int(v.get<int64_t>());
      return Ok();
    case T::number_unsigned:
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
        // Leave runs on the failure path too, so the depth stays balanced while the error travels
        // up.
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
  // Reached only if the type is none of the enumerators above.
  return Fail(Unsupported("unknown value type"));
}

}  // namespace corvanesync::json

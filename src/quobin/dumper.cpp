#include "quobin/dumper.h"

#include <cmath>

#include <fmt/format.h>

#include "json/errors.h"
#include "quobin/errors.h"
#include "quobin/iterator.h"
#include "quobin/number_text.h"

namespace corvanesync::quobin {
namespace {

constexpr char kDumpHexDigits[] = "0123456789ABCDEF";

void AppendEscapedUnit(std::string& w, uint32_t unit) {
  w += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) w += kDumpHexDigits[(unit >> shift) & 0xf];
}

// The length of the UTF-8 sequence that starts at text[0], or 0 when that
// byte starts no valid sequence (a stray continuation byte, an overlong
// form, a surrogate, a code point past U+10FFFF, a bad continuation).
// `cut` is set when the bytes so far are a valid start that the end of
// the text cuts off.
size_t Utf8SequenceLength(std::string_view text, bool& cut) {
  const auto b0 = static_cast<uint8_t>(text[0]);
  size_t n = 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xbf;  // the range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    if (i == text.size()) {
      cut = true;
      return 0;
    }
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return 0;
  }
  return n;
}

uint32_t CodePoint(std::string_view seq) {
  static constexpr uint8_t kLeadMask[] = {0, 0, 0x1f, 0x0f, 0x07};
  uint32_t cp = static_cast<uint8_t>(seq[0]) & kLeadMask[seq.size()];
  for (size_t i = 1; i < seq.size(); ++i) cp = (cp << 6) | (static_cast<uint8_t>(seq[i]) & 0x3f);
  return cp;
}

}  // namespace

Status Dumper::Append(const Slice& s) { return appendValue(s, 0); }

Status Dumper::appendValue(const Slice& s, int depth) {
  switch (s.Type()) {
    case ValueType::Null:
      w_ += "null";
      return Ok();
    case ValueType::Bool: {
      const bool b = CS_TRY(s.GetBool(), WithStack);
      w_ += b ? "true" : "false";
      return Ok();
    }
    case ValueType::Int:
    case ValueType::SmallInt: {
      const int64_t v = CS_TRY(s.GetInt(), WithStack);
      fmt::format_to(std::back_inserter(w_), "{}", v);
      return Ok();
    }
    case ValueType::UInt: {
      const uint64_t v = CS_TRY(s.GetUInt(), WithStack);
      fmt::format_to(std::back_inserter(w_), "{}", v);
      return Ok();
    }
    case ValueType::Double:
      return appendDouble(CS_TRY(s.GetDouble(), WithStack));
    case ValueType::String:
      return appendString(CS_TRY(s.GetStringUTF8(), WithStack));
    case ValueType::Array:
    case ValueType::Object: {
      // The bound the JSON reader holds, so that what is dumped can be
      // read back, and a hostile value cannot exhaust the stack.
      if (depth >= json::kMaxNestingDepth) {
        return Fail(WithStack(errors::Newf("exceeded max depth of {}", json::kMaxNestingDepth)));
      }
      const bool array = s.IsArray();
      w_ += array ? '[' : '{';
      if (array) {
        auto it = CS_TRY(NewArrayIterator(s), WithStack);
        while (it.IsValid()) {
          if (!it.IsFirst()) w_ += ',';
          const Slice member = CS_TRY(it.Value(), WithStack);
          CS_CHECK(appendValue(member, depth + 1), WithStack);
          CS_CHECK(it.Next(), WithStack);
        }
      } else {
        auto it = CS_TRY(NewObjectIterator(s), WithStack);
        while (it.IsValid()) {
          if (!it.IsFirst()) w_ += ',';
          const Slice key = CS_TRY(it.Key(), WithStack);
          const std::string_view name = CS_TRY(key.GetStringUTF8(), WithStack);
          CS_CHECK(appendString(name), WithStack);
          w_ += ':';
          const Slice member = CS_TRY(it.Value(), WithStack);
          CS_CHECK(appendValue(member, depth + 1), WithStack);
          CS_CHECK(it.Next(), WithStack);
        }
      }
      w_ += array ? ']' : '}';
      return Ok();
    }
    default:
      return appendUnsupported(s);
  }
}

Status Dumper::appendUnsupported(const Slice& s) {
  switch (options_.UnsupportedTypeBehavior) {
    case UnsupportedTypeBehavior::NullifyUnsupportedType:
      w_ += "null";
      return Ok();
    case UnsupportedTypeBehavior::ConvertUnsupportedType:
      return appendString(fmt::format("(non-representable type {})", String(s.Type())));
    default:
      return Fail(WithStack(NoJSONEquivalentError()));
  }
}

Status Dumper::appendDouble(double d) {
  // JSON has no NaN or infinity: the JSON writer refuses them too.
  if (!std::isfinite(d)) return Fail(WithStack(NoJSONEquivalentError()));
  AppendGeneralDouble(w_, d);
  return Ok();
}

Status Dumper::appendString(std::string_view text) {
  w_ += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '\b':
          w_ += "\\b";
          break;
        case '\t':
          w_ += "\\t";
          break;
        case '\n':
          w_ += "\\n";
          break;
        case '\f':
          w_ += "\\f";
          break;
        case '\r':
          w_ += "\\r";
          break;
        case '"':
          w_ += "\\\"";
          break;
        case '\\':
          w_ += "\\\\";
          break;
        case '/':
          w_ += options_.EscapeForwardSlashes ? "\\/" : "/";
          break;
        default:
          if (b < 0x20) {
            AppendEscapedUnit(w_, b);
          } else {
            w_ += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    bool cut = false;
    const size_t n = Utf8SequenceLength(text.substr(i), cut);
    if (cut) return Fail(WithStack(InvalidUtf8SequenceError()));
    if (n == 0) {
      // Never copied: the bytes after a bad lead byte could close the
      // string early. Each such byte stands for one replacement character.
      w_ += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, n);
    if (!options_.EscapeUnicode) {
      w_ += seq;
    } else if (const uint32_t cp = CodePoint(seq); cp < 0x10000) {
      AppendEscapedUnit(w_, cp);
    } else {
      AppendEscapedUnit(w_, 0xd800 + ((cp - 0x10000) >> 10));
      AppendEscapedUnit(w_, 0xdc00 + ((cp - 0x10000) & 0x3ff));
    }
    i += n;
  }
  w_ += '"';
  return Ok();
}

Result<std::string> Slice::JSONString() const { return JSONString(DumperOptions{}); }

Result<std::string> Slice::JSONString(const DumperOptions& options) const {
  std::string out;
  CS_CHECK(Dumper(out, options).Append(*this), WithStack);
  return out;
}

}  // namespace corvanesync::quobin

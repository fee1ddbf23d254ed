/*
 * Renders a log event as one JSON object or as a console entry, appended to a caller's buffer.
 * Render picks the form; both write logger fields and event fields, JSON in their given order and
 * the console sorted with "error" first. Text passes through an escaper on the way:
 * AppendJSONString for JSON, AppendConsoleEscaped for console messages and quoted values, so that
 * control characters and broken UTF-8 do not reach the output raw. FormatRFC3339 supplies the time
 * from a small per-thread cache.
 */
#include "base/logging/format.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/utils/utf8.h"

namespace corvanesync::logging::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kContinuationIndent = "    ";

// Non-ASCII runes that a console shows as nothing or as a layout change.
bool IsPrintableRune(char32_t r) {
  if (r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  // Besides the line and paragraph separators, this range holds the direction controls, which
  // could make a line read in another order than its bytes.
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x2064) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

// Any non-ASCII byte asks for quotes, yet AppendConsoleEscaped still shows a printable rune such
// as "é" as it is. An empty string needs none, so its field ends right after the "=".
bool NeedsQuote(std::string_view s) {
  return std::ranges::any_of(s, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c > 0x7e || c == '\\' || c == '"';
  });
}

// Writes the highest digit first: prefix 'x', value 0x1b and 2 digits give \x1b. Bits above
// `digits` places are cut off.
void AppendHexEscape(std::string& out, char prefix, unsigned v, int digits) {
  out += '\\';
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// Control characters, invalid bytes and invisible runes as escapes; '"'
// and '\\' too when `quoted` (inside a quoted string).
void AppendConsoleEscaped(std::string& out, std::string_view s, bool quoted) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      // A `continue` in this switch goes on with the for loop; only the default case reaches the
      // hex test below.
      switch (c) {
        case '"':
          out.append(quoted ? "\\\"" : "\"");
          continue;
        case '\\':
          out.append(quoted ? "\\\\" : "\\");
          continue;
        case '\a':
          out.append("\\a");
          continue;
        case '\b':
          out.append("\\b");
          continue;
        case '\f':
          out.append("\\f");
          continue;
        // A message may span lines (a status report does), but what follows
        // a break is indented, so no text can pass for an entry of its own.
        case '\n':
          if (quoted) {
            out.append("\\n");
          } else {
            out += '\n';
            out.append(kContinuationIndent);
          }
          continue;
        case '\r':
          out.append("\\r");
          continue;
        case '\t':
          out.append("\\t");
          continue;
        case '\v':
          out.append("\\v");
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7f) {
        AppendHexEscape(out, 'x', c, 2);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    const utf8::Decoded r = utf8::Decode(s.substr(i));
    if (!r.valid) {
      AppendHexEscape(out, 'x', c, 2);
    } else if (IsPrintableRune(r.rune)) {
      out.append(s.substr(i, r.size));
    } else if (r.rune < 0x10000) {
      AppendHexEscape(out, 'u', static_cast<unsigned>(r.rune), 4);
    } else {
      AppendHexEscape(out, 'U', static_cast<unsigned>(r.rune), 8);
    }
    // Also runs for an invalid byte, so Decode must report a size of at least 1 there or the loop
    // would never end.
    i += r.size;
  }
}

void Colored(std::string& out, bool color, std::string_view code, std::string_view text) {
  if (!color) {
    out.append(text);
    return;
  }
  out.append("\x1b[").append(code).append("m").append(text).append("\x1b[0m");
}

// Both tables are indexed by the numeric value of Level, so their order must follow the enum, and
// a new level needs an entry in each.
constexpr std::string_view kTags[] = {"DBG", "INF", "WRN", "ERR", "FTL", "PNC"};
constexpr std::string_view kTagColors[] = {"33", "32", "31", "31", "31", "31"};

void AppendLevelTag(std::string& out, Level level, bool color) {
  const auto i = static_cast<size_t>(level);
  if (color && level >= Level::kError) {
    // A red tag inside a bold piece.
    out.append("\x1b[1m");
    Colored(out, true, kTagColors[i], kTags[i]);
    out.append("\x1b[0m");
    return;
  }
  Colored(out, color, kTagColors[i], kTags[i]);
}

// The leading comma relies on "level" having been written before. Values of other kinds than
// string are copied unchanged, so they must already be valid JSON.
void AppendJSONFields(std::string& out, const FieldList* fields) {
  if (!fields) return;
  for (const auto& r : fields->refs) {
    out += ',';
    AppendJSONString(out, fields->Key(r));
    out += ':';
    if (r.kind == FieldKind::kString) {
      AppendJSONString(out, fields->Value(r));
    } else {
      out.append(fields->Value(r));
    }
  }
}

void RenderJSON(const EventView& ev, std::string& out) {
  out.append(R"({"level":")").append(LevelName(ev.level)).append("\"");
  AppendJSONFields(out, ev.logger_fields);
  AppendJSONFields(out, ev.event_fields);
  out.append(R"(,"time":")").append(FormatRFC3339(ev.time, UTCTime())).append("\"");
  if (!ev.message.empty()) {
    out.append(R"(,"message":)");
    AppendJSONString(out, ev.message);
  }
  out.append("}\n");
}

// Points into a FieldList without owning it, so it holds only while the event's lists are alive
// and unchanged.
struct FieldPtr {
  const FieldList* list;
  const FieldList::Ref* ref;
  std::string_view key() const { return list->Key(*ref); }
};

void CollectConsoleFields(const FieldList* fields, std::vector<FieldPtr>& into) {
  if (!fields) return;
  for (const auto& r : fields->refs) {
    const std::string_view key = fields->Key(r);
    // The console line has its own places for these three, so fields of the same name are left
    // out.
    if (key == "level" || key == "time" || key == "message") continue;
    into.push_back({fields, &r});
  }
}

void RenderConsole(const EventView& ev, bool color, std::string& out, std::string& scratch) {
  Colored(out, color, "90", FormatRFC3339(ev.time, false));
  out += ' ';
  AppendLevelTag(out, ev.level, color);
  if (!ev.message.empty()) {
    out += ' ';
    // A message may quote what a peer sent: a newline in it must not start
    // a line of its own.
    AppendConsoleMessage(out, ev.message);
  }

  // Kept per thread to reuse its memory. After a call it still holds pointers into the last event,
  // so it must be cleared before use.
  thread_local std::vector<FieldPtr> fields;
  fields.clear();
  CollectConsoleFields(ev.logger_fields, fields);
  CollectConsoleFields(ev.event_fields, fields);
  // Fields b, error, a come out as error, a, b. The stable sort keeps a logger field ahead of an
  // event field with the same key.
  std::ranges::stable_sort(fields, [](const FieldPtr& a, const FieldPtr& b) {
    const bool ae = a.key() == "error";
    const bool be = b.key() == "error";
    if (ae != be) return ae;
    return a.key() < b.key();
  });
  for (const FieldPtr& f : fields) {
    const std::string_view key = f.key();
    const std::string_view value = f.list->Value(*f.ref);
    out += ' ';
    scratch.assign(key).append("=");
    Colored(out, color, "36", scratch);
    // scratch first held "key=" and now takes the value; AppendConsoleString appends, so without
    // this the key would be printed twice.
    scratch.clear();
    if (f.ref->kind == FieldKind::kString) {
      AppendConsoleString(scratch, value);
    } else {
      scratch.assign(value);
    }
    if (key == "error") {
      Colored(out, color, "31", scratch);
    } else {
      out.append(scratch);
    }
  }
  out += '\n';
}

}  // namespace

// Appends to `out` without clearing it. The console form overwrites `scratch`, so the two must be
// different strings.
void Render(const EventView& ev, Format format, bool color, std::string& out, std::string& scratch) {
  if (format == Format::kJSON) {
    RenderJSON(ev, out);
  } else {
    RenderConsole(ev, color, out, scratch);
  }
}

// Copies in runs: `start` is the first byte not yet written. For a"b the loop stops at index 1,
// writes a and the escaped quote, sets start to 2, and the tail b follows after the loop. Valid
// multi-byte runes stay inside a run.
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const utf8::Decoded r = utf8::Decode(s.substr(i)); r.valid) {
        i += r.size;
        continue;
      }
    }
    out.append(s.substr(start, i - start));
    switch (c) {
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
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (c < 0x20) {
          AppendHexEscape(out, 'u', c, 4);
        } else {
          // Only a byte of 0x80 or more that does not decode gets here. One replacement is written
          // and the loop moves on by a single byte, so JSON output remains valid UTF-8.
          out.append("\\ufffd");
        }
    }
    start = ++i;
  }
  out.append(s.substr(start));
  out += '"';
}

void AppendConsoleString(std::string& out, std::string_view s) {
  if (!NeedsQuote(s)) {
    out.append(s);
    return;
  }
  out += '"';
  AppendConsoleEscaped(out, s, true);
  out += '"';
}

void AppendConsoleMessage(std::string& out, std::string_view s) { AppendConsoleEscaped(out, s, false); }

// The view points into this thread's cache. It must be used or copied before the thread formats
// another second for the same zone.
std::string_view FormatRFC3339(WallTime t, bool utc) {
  // Formatting through the time-zone database is slow and lines come in
  // bursts within one second: keep the last text per thread and zone.
  struct Cached {
    // No real time has this value, so the first call on a thread always formats.
    std::int64_t second = INT64_MIN;
    char text[40];
    size_t len = 0;
  };
  thread_local Cached cache[2];
  // floor rounds down before 1970 too: half a second before the epoch is second -1, where a plain
  // cast would give 0.
  const std::int64_t sec = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  Cached& c = cache[utc ? 1 : 0];
  if (c.second != sec) {
    const auto tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    if (utc) {
      gmtime_r(&tt, &tm);
    } else {
      localtime_r(&tt, &tm);
    }
    size_t n = std::strftime(c.text, sizeof(c.text), "%Y-%m-%dT%H:%M:%S", &tm);
    const long off = utc ? 0 : tm.tm_gmtoff;
    // A local zone with no offset is written as "Z" as well.
    if (off == 0) {
      c.text[n++] = 'Z';
    } else {
      const long a = off < 0 ? -off : off;
      // An offset of -12600 seconds gives a = 12600, so 3 hours and 210 % 60 = 30 minutes:
      // "-03:30". With the 19 characters of a four-digit year's date and time that makes 25, well
      // within the 40.
      n += static_cast<size_t>(
          std::snprintf(c.text + n, sizeof(c.text) - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60));
    }
    c.len = n;
    c.second = sec;
  }
  return {c.text, c.len};
}

}  // namespace corvanesync::logging::detail

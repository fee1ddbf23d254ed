/*
 * Turns metric families into exposition text and reads such text back. Writing is one pass that
 * appends to a string, escaping help texts and label values. Reading splits the text into lines
 * and walks each with a cursor, while the parser keeps the family being read, the names opened so
 * far and whether that family has had its HELP and TYPE lines. Samples are placed by the current
 * family and its type, so line order matters: a TYPE line must come before the samples it governs.
 * The first error ends the read and names its line.
 */
#include "base/metrics/text_format.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/utils/strings.h"

namespace corvanesync::metrics {
namespace {

// `quote` is set for label values, where a bare quote would end the value. In help texts a quote
// must stay bare, because Unescape refuses an escaped one there.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      // The reader takes a CR at a line's end for a CRLF ending.
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      default:
        out += c;
    }
  }
}

// fmt would spell the special values "nan" and "inf", so they are written by hand.
void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// ---- Parsing ----

Error ErrorAt(size_t line, std::string_view what) { return errors::Newf("text format line {}: {}", line, what); }

// Digits are refused in first place only. A colon passes for label names too, which is why
// ParseSample checks those again with IsValidLabelName.
bool IsNameChar(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  return letter || (!first && c >= '0' && c <= '9');
}

// A cursor over one line.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool Done() const { return i_ >= s_.size(); }
  // Gives NUL at the end of the line, so callers can compare with an expected character without
  // asking Done first.
  char Peek() const { return Done() ? '\0' : s_[i_]; }
  void Skip() { ++i_; }
  void SkipBlanks() {
    while (!Done() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  std::string_view Name() {
    size_t start = i_;
    while (!Done() && IsNameChar(s_[i_], i_ == start)) ++i_;
    return s_.substr(start, i_ - start);
  }
  std::string_view Token() {
    size_t start = i_;
    while (!Done() && s_[i_] != ' ' && s_[i_] != '\t') ++i_;
    return s_.substr(start, i_ - start);
  }
  // Skip moves without a bounds check, and substr throws when its start lies past the end, hence
  // the clamp.
  std::string_view Rest() { return s_.substr(std::min(i_, s_.size())); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Undoes the escapes of a help text ("\\", "\n", "\r") or, with `quoted`, of a
// label value (also "\""); any other escape is an error.
Result<std::string> Unescape(std::string_view s, bool quoted, size_t line) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Steps onto the character after the backslash, so an escaped backslash is consumed whole and
    // cannot start another escape.
    if (++i == s.size()) return Fail(ErrorAt(line, "escape at end of text"));
    switch (s[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '"':
        if (quoted) {
          out += '"';
          break;
        }
        [[fallthrough]];
      default:
        return Fail(ErrorAt(line, fmt::format("invalid escape sequence \"\\{}\"", s[i])));
    }
  }
  return out;
}

// Takes the sign off by hand because from_chars refuses a leading plus. The whole text must be
// used up, so "1x" gives nullopt, as does a number too large for a double, such as 1e999.
std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (utils::EqualFold(s, "inf") || utils::EqualFold(s, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (utils::EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars would take a minus itself, so a second sign as in "+-1" is refused here. A lone
  // sign leaves `s` empty; from_chars then fails, and the test of `ec` comes first so that s[0] is
  // not read.
  if (ec != std::errc() || end != s.data() + s.size() || s[0] == '-' || s[0] == '+') return std::nullopt;
  return negative ? -v : v;
}

// Reads name, optional label block, value and optional timestamp in that order. The text must
// begin at the name, since leading blanks are not skipped here.
Result<Sample> ParseSample(std::string_view text, size_t line) {
  Cursor c(text);
  Sample s;
  s.name = std::string(c.Name());
  if (s.name.empty()) return Fail(ErrorAt(line, "expected a metric name"));
  c.SkipBlanks();
  if (c.Peek() == '{') {
    c.Skip();
    std::set<std::string, std::less<>> seen;
    while (true) {
      c.SkipBlanks();
      // Testing for the brace at the top of each round lets both an empty block and a comma after
      // the last label through.
      if (c.Peek() == '}') {
        c.Skip();
        break;
      }
      std::string_view name = c.Name();
      if (name.empty() || !IsValidLabelName(name)) return Fail(ErrorAt(line, "invalid label name"));
      c.SkipBlanks();
      if (c.Peek() != '=') return Fail(ErrorAt(line, fmt::format("expected '=' after label name \"{}\"", name)));
      c.Skip();
      c.SkipBlanks();
      if (c.Peek() != '"') return Fail(ErrorAt(line, fmt::format("expected '\"' to open the value of \"{}\"", name)));
      c.Skip();
      std::string_view rest = c.Rest();
      // Finds the closing quote on the still escaped text. A backslash counts for two characters,
      // so in a\"b" the scan goes 0, 1, 3, 4 and stops at the last quote. A backslash at the very
      // end pushes `end` past the size, which the test below catches with >=.
      size_t end = 0;
      while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
      if (end >= rest.size()) return Fail(ErrorAt(line, fmt::format("unterminated value of label \"{}\"", name)));
      Result<std::string> value = Unescape(rest.substr(0, end), true, line);
      if (!value) return Fail(value.error());
      // Runs end + 1 times, to pass the closing quote as well as the value.
      for (size_t k = 0; k <= end; ++k) c.Skip();
      if (!seen.emplace(name).second) return Fail(ErrorAt(line, fmt::format("label \"{}\" given twice", name)));
      s.labels.push_back({.name = std::string(name), .value = std::move(*value)});
      c.SkipBlanks();
      if (c.Peek() == ',') {
        c.Skip();
      } else if (c.Peek() != '}') {
        return Fail(ErrorAt(line, "expected ',' or '}' after a label"));
      }
    }
  }
  c.SkipBlanks();
  // When nothing follows the name or labels the token is empty, and ParseFloat refuses it.
  std::string_view value_text = c.Token();
  std::optional<double> value = ParseFloat(value_text);
  if (!value) return Fail(ErrorAt(line, fmt::format("invalid value \"{}\"", value_text)));
  s.value = *value;
  c.SkipBlanks();
  if (!c.Done()) {
    std::string_view ts_text = c.Token();
    int64_t ts = 0;
    auto [end, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), ts);
    // The whole token must be an integer, so "12s" and "1.5" are refused.
    if (ec != std::errc() || end != ts_text.data() + ts_text.size()) {
      return Fail(ErrorAt(line, fmt::format("invalid timestamp \"{}\"", ts_text)));
    }
    s.timestamp_ms = ts;
    c.SkipBlanks();
    if (!c.Done()) return Fail(ErrorAt(line, "unexpected text after the timestamp"));
  }
  return s;
}

std::optional<MetricType> ParseType(std::string_view t) {
  // The lookup is case-sensitive: "Counter" is an unknown type.
  static const std::map<std::string_view, MetricType> kTypes = {
      {"counter", MetricType::kCounter},     {"gauge", MetricType::kGauge},     {"summary", MetricType::kSummary},
      {"histogram", MetricType::kHistogram}, {"untyped", MetricType::kUntyped},
  };
  auto it = kTypes.find(t);
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

// The family a sample name belongs to, given the family being read.
bool BelongsTo(const MetricFamily& f, std::string_view sample) {
  if (sample == f.name) return true;
  if (!sample.starts_with(f.name)) return false;
  std::string_view suffix = sample.substr(f.name.size());
  // The suffixes count only for these two types. After a summary `rpc`, the sample rpc_count joins
  // it; after a counter `rpc`, it opens a family of its own.
  if (f.type == MetricType::kSummary) return suffix == "_sum" || suffix == "_count";
  if (f.type == MetricType::kHistogram) return suffix == "_sum" || suffix == "_count" || suffix == "_bucket";
  return false;
}

// Holds the state of one read. Run moves the families out at its end, so each text needs a fresh
// Parser, as ParseText gives it.
class Parser {
 public:
  Result<std::vector<MetricFamily>> Run(std::string_view text) {
    size_t line_no = 0;
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      // A last line without a newline is still read, and then ends the loop.
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      ++line_no;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      Status st = Line(line, line_no);
      if (!st) return Fail(st.error());
    }
    return std::move(families_);
  }

 private:
  Status Line(std::string_view line, size_t n) {
    Cursor c(line);
    c.SkipBlanks();
    if (c.Done()) return Ok();
    if (c.Peek() == '#') {
      c.Skip();
      c.SkipBlanks();
      std::string_view keyword = c.Token();
      if (keyword != "HELP" && keyword != "TYPE") return Ok();  // a comment
      c.SkipBlanks();
      std::string_view name = c.Name();
      if (name.empty()) return Fail(ErrorAt(n, fmt::format("{} line without a metric name", keyword)));
      // Name stops at the first character it does not accept, so without this test "a-b" would be
      // taken as the metric "a".
      if (!c.Done() && c.Peek() != ' ' && c.Peek() != '\t') return Fail(ErrorAt(n, "invalid metric name"));
      if (!c.Done()) c.Skip();  // one separator; the help text keeps the rest
      return keyword == "HELP" ? Help(name, c.Rest(), n) : Type(name, c.Rest(), n);
    }
    // The line is known to hold a non-blank character here, so the search cannot come back
    // empty-handed.
    Result<Sample> s = ParseSample(line.substr(line.find_first_not_of(" \t")), n);
    if (!s) return Fail(s.error());
    return AddSample(std::move(*s), n);
  }

  // The family `name` for a HELP or TYPE line: the current one or a new one.
  Result<MetricFamily*> Declare(std::string_view name, size_t n) {
    // A HELP line may thus still join the current family after its samples; Type has its own check
    // against that.
    if (current_ && current_->name == name) return current_;
    if (names_.contains(name)) return Fail(ErrorAt(n, fmt::format("metric {} is declared after its samples", name)));
    return Open(std::string(name));
  }

  // Callers check `names_` first, so no family is opened twice. The name is copied into the set
  // before it is moved into the family.
  MetricFamily* Open(std::string name) {
    names_.insert(name);
    families_.push_back({.name = std::move(name), .help = {}, .type = MetricType::kUntyped, .samples = {}});
    current_ = &families_.back();
    has_help_ = has_type_ = false;
    return current_;
  }

  Status Help(std::string_view name, std::string_view text, size_t n) {
    MetricFamily* f = CS_TRY(Declare(name, n));
    // A flag is needed because an empty help text is valid and still counts as the first HELP
    // line.
    if (has_help_) return Fail(ErrorAt(n, fmt::format("second HELP line for metric {}", name)));
    f->help = CS_TRY(Unescape(text, false, n));
    has_help_ = true;
    return Ok();
  }

  Status Type(std::string_view name, std::string_view text, size_t n) {
    MetricFamily* f = CS_TRY(Declare(name, n));
    if (has_type_) return Fail(ErrorAt(n, fmt::format("second TYPE line for metric {}", name)));
    if (!f->samples.empty()) return Fail(ErrorAt(n, fmt::format("TYPE line for metric {} after its samples", name)));
    Cursor c(text);
    c.SkipBlanks();
    std::string_view type_name = c.Token();
    c.SkipBlanks();
    std::optional<MetricType> type = ParseType(type_name);
    // Text after the type name is refused along with an unknown name.
    if (!type || !c.Done()) return Fail(ErrorAt(n, fmt::format("unknown metric type \"{}\"", text)));
    f->type = *type;
    has_type_ = true;
    return Ok();
  }

  // A sample that does not fit the current family opens an untyped one under its full name, unless
  // that name was opened before.
  Status AddSample(Sample s, size_t n) {
    if (!current_ || !BelongsTo(*current_, s.name)) {
      if (names_.contains(s.name)) {
        return Fail(ErrorAt(n, fmt::format("samples of metric {} are not together", s.name)));
      }
      Open(s.name);
    }
    // Type refuses to change a family that has samples, so the type tested here is final.
    if (current_->type == MetricType::kSummary && s.name == current_->name) {
      const std::string* q = s.LabelValue("quantile");
      if (!q || !ParseFloat(*q)) return Fail(ErrorAt(n, "summary sample without a numeric \"quantile\" label"));
    }
    if (current_->type == MetricType::kHistogram && s.name == current_->name + "_bucket") {
      const std::string* le = s.LabelValue("le");
      // ParseFloat knows infinities, so the bucket with le="+Inf" passes.
      if (!le || !ParseFloat(*le)) return Fail(ErrorAt(n, "histogram bucket without a numeric \"le\" label"));
    }
    current_->samples.push_back(std::move(s));
    return Ok();
  }

  // current_ always points at families_.back(), re-taken by every Open.
  std::vector<MetricFamily> families_;
  MetricFamily* current_ = nullptr;
  std::set<std::string, std::less<>> names_;
  bool has_help_ = false;
  bool has_type_ = false;
};

}  // namespace

std::string FormatText(std::span<const MetricFamily> families) {
  std::string out;
  for (const MetricFamily& f : families) {
    if (!f.help.empty()) {
      out += "# HELP ";
      out += f.name;
      out += ' ';
      AppendEscaped(out, f.help, false);
      out += '\n';
    }
    // Written ahead of the samples, since the reader needs the type to place "_sum", "_count" and
    // "_bucket".
    fmt::format_to(std::back_inserter(out), "# TYPE {} {}\n", f.name, MetricTypeName(f.type));
    for (const Sample& s : f.samples) {
      out += s.name;
      if (!s.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += s.labels[i].name;
          out += "=\"";
          AppendEscaped(out, s.labels[i].value, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      AppendValue(out, s.value);
      // Tests whether a timestamp is present, not its value, so 0 is written too.
      if (s.timestamp_ms) fmt::format_to(std::back_inserter(out), " {}", *s.timestamp_ms);
      out += '\n';
    }
  }
  return out;
}

Result<std::vector<MetricFamily>> ParseText(std::string_view text) { return Parser().Run(text); }

}  // namespace corvanesync::metrics

/*
 * Splits JSON reply bodies into maps from field name to raw value text, and derives status errors
 * from them. The text is validated as a whole first, because the scanner that cuts it up does no
 * checking of its own; values are decoded only when a caller asks for them. A response splits its
 * body on first use and keeps the result, separately for the object and the array form. Elements
 * of an array body share their fields with the response and take their status from those fields
 * instead of from HTTP.
 */
#include "driver/http/response.h"

#include <algorithm>
#include <cctype>

#include "driver/errors.h"

namespace corvanesync::driver::http {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Scans a text that is known to be valid JSON; positions never run past
// the end because every token is complete.
class Scanner {
 public:
  // Keeps only a view: the text must outlive the scanner and every view that Value returns.
  explicit Scanner(std::string_view text) : s_(text) {}

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  char Peek() {
    SkipSpace();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  // Steps over one character without comparing it; the argument just tells the reader which one it
  // is. It skips no white space, so a Peek has to come first.
  void Expect(char) { ++i_; }

  // The raw text of the next value.
  std::string_view Value() {
    SkipSpace();
    const size_t start = i_;
    const char c = s_[i_];
    if (c == '"') {
      SkipString();
    } else if (c == '{' || c == '[') {
      // One counter serves both kinds of bracket, which is enough for valid JSON. For {"a":[1]}
      // the depth goes 1, 2, 1, 0 and the scan stops after the last brace.
      int depth = 0;
      do {
        const char d = s_[i_];
        // Strings are passed over whole, so that a bracket inside one is not counted.
        if (d == '"') {
          SkipString();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++i_;
      } while (depth > 0);
    } else {
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && !IsSpace(s_[i_])) ++i_;
    }
    return s_.substr(start, i_ - start);
  }

 private:
  // Moves from the opening quote to just past the closing one. A backslash takes the next
  // character with it, so an escaped quote does not end the string: "a\"b" is scanned as positions
  // 0, 1, 2, 4, 5 and ends at 6.
  void SkipString() {
    ++i_;
    while (s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
};

Error ReaderError(std::string_view what, std::string_view text) {
  // The reader's own message when the text is malformed; a type mismatch
  // otherwise.
  auto parsed = codec::ParseJson(text);
  if (!parsed) return parsed.error();
  return errors::Newf("json: cannot unmarshal {} into {}", parsed->type_name(), what);
}

// Splits the object at the scanner's position; the text is valid JSON.
RawFields SplitValidObject(Scanner& sc) {
  RawFields out;
  sc.Expect('{');
  while (sc.Peek() != '}') {
    const std::string_view raw_key = sc.Value();
    std::string key = codec::ParseJson(raw_key).value().get<std::string>();
    sc.Peek();
    sc.Expect(':');
    const std::string_view raw = sc.Value();
    // A null is stored as empty text, which no other value can give (an empty string keeps its two
    // quotes). The key stays present, and of a repeated key the last value counts.
    out.insert_or_assign(std::move(key), raw == "null" ? std::string() : std::string(raw));
    if (sc.Peek() == ',') sc.Expect(',');
  }
  sc.Expect('}');
  return out;
}

std::optional<bool> RawBool(const RawFields& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  if (it->second == "true") return true;
  if (it->second == "false") return false;
  return std::nullopt;
}

// A missing field, a null and a value that does not decode as an integer all give nullopt.
std::optional<int64_t> RawInt(const RawFields& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end() || it->second.empty()) return std::nullopt;
  int64_t v = 0;
  if (!codec::Decode(it->second, v)) return std::nullopt;
  return v;
}

}  // namespace

// An empty body is not valid JSON and fails here, as does valid JSON of another type, such as an
// array.
Result<RawFields> SplitObject(std::string_view text) {
  if (!Json::accept(text)) return Fail(WithStack(ReaderError("object", text)));
  Scanner sc(text);
  if (sc.Peek() != '{') return Fail(WithStack(ReaderError("map[string]*json.RawMessage", text)));
  return SplitValidObject(sc);
}

Result<std::vector<RawFields>> SplitArrayOfObjects(std::string_view text) {
  if (!Json::accept(text)) return Fail(WithStack(ReaderError("array", text)));
  Scanner sc(text);
  if (sc.Peek() != '[') return Fail(WithStack(ReaderError("[]map[string]*json.RawMessage", text)));
  std::vector<RawFields> out;
  sc.Expect('[');
  while (sc.Peek() != ']') {
    if (sc.Peek() == '{') {
      out.push_back(SplitValidObject(sc));
    } else {
      const std::string_view raw = sc.Value();
      if (raw != "null") return Fail(WithStack(ReaderError("map[string]*json.RawMessage", raw)));
      // A null element becomes an empty field map, so that the later elements keep their
      // positions.
      out.emplace_back();
    }
    if (sc.Peek() == ',') sc.Expect(',');
  }
  return out;
}

// The code counts only when error is true: {"error":true,"code":404} gives 404, {"error":true}
// gives 500 and {"code":404} gives 200.
int ElementStatus(const RawFields& fields) {
  int status = 200;
  if (RawBool(fields, "error").value_or(false)) {
    status = 500;
    if (auto code = RawInt(fields, "code")) status = static_cast<int>(*code);
  }
  return status;
}

// An empty field name decodes all fields into the target. A named field that is missing or null is
// no error and leaves the target as it was.
Status ParseFields(const RawFields& fields, std::string_view field, const Target* target) {
  if (!target) return Ok();
  if (!field.empty()) {
    auto it = fields.find(field);
    if (it == fields.end() || it->second.empty()) return Ok();
    if (auto st = target->DecodeValue(it->second); !st) return Fail(WithStack(st.error()));
    return Ok();
  }
  if (auto st = target->DecodeFields(fields); !st) return Fail(WithStack(st.error()));
  return Ok();
}

// An accepted status passes whatever the body says. Otherwise the server's own error is preferred,
// and the generic one is used when the body has none or does not decode.
Status CheckFieldsStatus(const RawFields* fields, int status, std::span<const int> codes) {
  if (std::ranges::find(codes, status) != codes.end()) return Ok();
  if (fields) {
    CorvaneError ce;
    const Target target = Target::Of(ce);
    if (ParseFields(*fields, "", &target) && ce.HasError) return Fail(WithStack(ce.AsError()));
  }
  return Fail(WithStack(newCorvaneError(status, 0, fmt::format("Unexpected status code {}", status))));
}

httpJSONResponse::httpJSONResponse(int status, HeaderList headers, std::string request_url, std::string body)
    : status_(status), headers_(std::move(headers)), url_(std::move(request_url)), rawResponse_(std::move(body)) {}

std::string httpJSONResponse::Endpoint() const {
  const size_t scheme_end = url_.find("://");
  if (scheme_end == std::string::npos) return url_;
  const size_t end = url_.find_first_of("/?#", scheme_end + 3);
  return url_.substr(0, end);
}

// Names are compared without regard to case and the first match wins. A missing header and an
// empty one both give "".
std::string httpJSONResponse::Header(std::string_view key) const {
  auto same = [key](const std::string& k) {
    return std::ranges::equal(k, key, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  };
  for (const auto& [k, v] : headers_) {
    if (same(k)) return v;
  }
  return "";
}

// A null target only splits the body, which CheckStatus uses. A failed split is not remembered, so
// the next call tries again.
Status httpJSONResponse::ParseBodyInto(std::string_view field, const Target* target) {
  if (!bodyObject_) {
    auto split = SplitObject(rawResponse_);
    if (!split) return Fail(split.error());
    bodyObject_ = std::move(*split);
  }
  return ParseFields(*bodyObject_, field, target);
}

Result<std::vector<std::shared_ptr<Response>>> httpJSONResponse::ParseArrayBody() {
  if (!bodyArray_) {
    auto split = SplitArrayOfObjects(rawResponse_);
    if (!split) return Fail(split.error());
    std::vector<std::shared_ptr<const RawFields>> elements;
    elements.reserve(split->size());
    for (auto& e : *split) elements.push_back(std::make_shared<const RawFields>(std::move(e)));
    bodyArray_ = std::move(elements);
  }
  std::vector<std::shared_ptr<Response>> out;
  out.reserve(bodyArray_->size());
  // Each call makes new element objects over the same shared fields, so elements stay usable after
  // the response is gone.
  for (const auto& e : *bodyArray_) out.push_back(std::make_shared<httpJSONResponseElement>(e));
  return out;
}

Status httpJSONResponse::CheckStatus(std::span<const int> codes) {
  if (std::ranges::find(codes, status_) != codes.end()) return Ok();
  // The body is looked at only for a status that was not accepted. One that is no object gives
  // null fields and so the generic error.
  const bool parsed = static_cast<bool>(ParseBodyInto("", nullptr));
  return CheckFieldsStatus(parsed ? &*bodyObject_ : nullptr, status_, codes);
}

int httpJSONResponseElement::StatusCode() {
  if (!statusCode_) statusCode_ = ElementStatus(*bodyObject_);
  return *statusCode_;
}

Status httpJSONResponseElement::CheckStatus(std::span<const int> codes) {
  return CheckFieldsStatus(bodyObject_.get(), StatusCode(), codes);
}

Result<std::vector<std::shared_ptr<Response>>> httpJSONResponseElement::ParseArrayBody() {
  return Fail(WithStack(InvalidArgumentError("ParseArrayBody not allowed")));
}

Status httpJSONResponseElement::ParseBodyInto(std::string_view field, const Target* target) {
  return ParseFields(*bodyObject_, field, target);
}

}  // namespace corvanesync::driver::http

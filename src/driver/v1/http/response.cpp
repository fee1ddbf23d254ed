/*
 * Splits a JSON reply into members kept as raw text and decodes one only when a caller asks for
 * it. A whole reply and an array element both end up as RawFields, so they share the same lookup
 * and status checks. The reply splits its body on first use, as an object or as an array of
 * objects, and keeps the result. Its elements share ownership of their members and derive a status
 * from them, having no HTTP status of their own.
 */
#include "driver/v1/http/response.h"

#include <algorithm>

#include "driver/v1/errors.h"
#include "json/decoder.h"

namespace corvanesync::driver::http {
namespace {

// Reads the members of the object at the decoder's position.
Result<RawFields> ReadMembers(json::Decoder& d) {
  RawFields out;
  CS_CHECK(d.BeginObject(), WithStack);
  std::string_view key;
  for (bool first = true;; first = false) {
    auto more = CS_TRY(d.NextKey(first, key), WithStack);
    if (!more) break;
    // Copied before the value is read, because `key` is only a view and need not survive the
    // decoder's next step.
    std::string name(key);
    auto raw = CS_TRY(d.ReadRaw(), WithStack);
    // A null is stored as empty text, which no real JSON value has, so lookups can treat it as
    // absent. A repeated key keeps its last value: {"a":null,"b":1,"b":2} gives a as "" and b as
    // "2".
    out.insert_or_assign(std::move(name), raw == "null" ? std::string() : std::string(raw));
  }
  return out;
}

// Compares the raw text, so only the bare literals count; a quoted "true" or a 1 gives no value.
std::optional<bool> RawBool(const RawFields& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  if (it->second == "true") return true;
  if (it->second == "false") return false;
  return std::nullopt;
}

// A value out of int's range is no int: read as a wider number and cast, a
// "code" of 2^32 + 200 would pass as 200.
std::optional<int> RawInt(const RawFields& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end() || it->second.empty()) return std::nullopt;
  int v = 0;
  if (!codec::Decode(it->second, v)) return std::nullopt;
  return v;
}

}  // namespace

Result<RawFields> SplitObject(std::string_view text) {
  json::Decoder d(text);
  auto fields = CS_TRY(ReadMembers(d), WithStack);
  // Without this, text that follows a complete object would be accepted unnoticed.
  CS_CHECK(d.ExpectEnd(), WithStack);
  return fields;
}

Result<std::vector<RawFields>> SplitArrayOfObjects(std::string_view text) {
  json::Decoder d(text);
  std::vector<RawFields> out;
  CS_CHECK(d.BeginArray(), WithStack);
  for (bool first = true;; first = false) {
    auto more = CS_TRY(d.NextElement(first), WithStack);
    if (!more) break;
    auto kind = d.PeekKind();
    // A null element becomes an entry with no members, so results keep their positions:
    // [{"a":1},null] gives two entries, and the second has status 200.
    if (kind && *kind == json::ValueKind::kNull) {
      CS_CHECK(d.ReadNull(), WithStack);
      out.emplace_back();
      continue;
    }
    out.push_back(CS_TRY(ReadMembers(d), WithStack));
  }
  CS_CHECK(d.ExpectEnd(), WithStack);
  return out;
}

// A "code" counts only beside a true "error": with both, 404 gives 404; with "error" alone the
// status is 500; with "code" alone it stays 200.
int ElementStatus(const RawFields& fields) {
  int status = 200;
  if (RawBool(fields, "error").value_or(false)) {
    status = 500;
    if (auto code = RawInt(fields, "code")) status = *code;
  }
  return status;
}

// A missing member, a null one and a null target all succeed without touching the target. An empty
// `field` decodes all members together.
Status ParseFields(const RawFields& fields, std::string_view field, const Target* target) {
  if (!target) return Ok();
  if (!field.empty()) {
    auto it = fields.find(field);
    if (it == fields.end() || it->second.empty()) return Ok();
    CS_CHECK(target->DecodeValue(it->second), WithStack);
    return Ok();
  }
  CS_CHECK(target->DecodeFields(fields), WithStack);
  return Ok();
}

// Null `fields` means the body could not be split into members, which leaves only the generic
// error. The same error is used when the members do not decode or carry no HasError.
Status CheckFieldsStatus(const RawFields* fields, int status, std::span<const int> codes) {
  if (std::ranges::find(codes, status) != codes.end()) return Ok();
  if (fields) {
    CorvaneError ce;
    const Target target = Target::Of(ce);
    if (ParseFields(*fields, "", &target) && ce.HasError) return Fail(WithStack(ce.AsError()));
  }
  return Fail(WithStack(newCorvaneError(status, 0, fmt::format("Unexpected status code {}", status))));
}

httpJSONResponse::httpJSONResponse(int status, corvanesync::http::Header headers, std::string request_url,
                                   std::string body)
    : status_(status), headers_(std::move(headers)), url_(std::move(request_url)), rawResponse_(std::move(body)) {}

std::string EndpointOfURL(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::string(url);
  const size_t end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, end));
}

std::string httpJSONResponse::Endpoint() const { return EndpointOfURL(url_); }

std::string httpJSONResponse::Header(std::string_view key) const { return headers_.Get(key); }

Status httpJSONResponse::ParseBodyInto(std::string_view field, const Target* target) {
  // The split comes before the target is looked at, so a null target still checks that the body is
  // an object; CheckStatus relies on this. A failed split is not remembered and runs again on the
  // next call.
  if (!bodyObject_) {
    bodyObject_ = CS_TRY(SplitObject(rawResponse_), WithStack);
  }
  return ParseFields(*bodyObject_, field, target);
}

Result<std::vector<std::shared_ptr<Response>>> httpJSONResponse::ParseArrayBody() {
  if (!bodyArray_) {
    auto split = CS_TRY(SplitArrayOfObjects(rawResponse_), WithStack);
    std::vector<std::shared_ptr<const RawFields>> elements;
    elements.reserve(split.size());
    // Shared ownership lets an element outlive the reply it came from.
    for (auto& e : split) elements.push_back(std::make_shared<const RawFields>(std::move(e)));
    bodyArray_ = std::move(elements);
  }
  std::vector<std::shared_ptr<Response>> out;
  out.reserve(bodyArray_->size());
  // Only the split members are cached. Each call wraps them in new element objects, so a status
  // worked out by one caller's element is not seen by another's.
  for (const auto& e : *bodyArray_) out.push_back(std::make_shared<httpJSONResponseElement>(e));
  return out;
}

Status httpJSONResponse::CheckStatus(std::span<const int> codes) {
  // Tested before any parsing, so a reply with an accepted status passes even if its body is not
  // valid JSON.
  if (std::ranges::find(codes, status_) != codes.end()) return Ok();
  // Called only to fill bodyObject_. A parse failure is not reported itself; it leads to the
  // generic error, which keeps the HTTP status visible.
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

// Elements made by httpJSONResponse hold split members, so no array text is left to walk.
Result<std::vector<std::shared_ptr<Response>>> httpJSONResponseElement::ParseArrayBody() {
  return Fail(WithStack(InvalidArgumentError("ParseArrayBody not allowed")));
}

Status httpJSONResponseElement::ParseBodyInto(std::string_view field, const Target* target) {
  return ParseFields(*bodyObject_, field, target);
}

}  // namespace corvanesync::driver::http

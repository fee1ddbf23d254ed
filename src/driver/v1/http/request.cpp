/*
 * Turns a method, path, query, headers and body values into a PreparedRequest for one endpoint.
 * Body values are encoded as soon as they are set, by a builder picked at construction (JSON or
 * binary) or swapped for a raw one by a zip content type. The URL and the header set are put
 * together only in createHTTPRequest, so one request can be built for several endpoints in turn.
 * The binary builder runs the JSON builder first and converts its text, which gives both the same
 * merge rules and argument checks.
 */
#include "driver/v1/http/request.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/utils/strings.h"
#include "driver/v1/errors.h"
#include "http/client/percent.h"
#include "quobin/parser.h"

namespace corvanesync::driver::http {
namespace {

Error Invalid(std::string message) { return WithStack(InvalidArgumentError(std::move(message))); }

// The endpoint's scheme, user information, host and port.
Result<std::string> EndpointRoot(std::string_view endpoint) {
  const size_t scheme_end = endpoint.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return Fail(errors::Newf("parse \"{}\": missing protocol scheme", endpoint));
  }
  const size_t authority = scheme_end + 3;
  const size_t end = endpoint.find_first_of("/?#", authority);
  if (end == authority || authority >= endpoint.size()) {
    return Fail(errors::Newf("parse \"{}\": missing host", endpoint));
  }
  return std::string(endpoint.substr(0, end));
}

Result<std::string> EncodeValue(const BodyValue& v) {
  auto text = CS_TRY(v.JsonText(), WithStack);
  return text;
}

// The members of one side of a merged object; null gives none.
Result<JsonMap> AsMap(const BodyValue& v) {
  auto text = CS_TRY(EncodeValue(v), WithStack);
  auto parsed = CS_TRY(codec::ParseJson(text), WithStack);
  if (parsed.is_null()) return JsonMap{};
  if (!parsed.is_object()) {
    return Fail(WithStack(errors::Newf("json: cannot unmarshal {} into a map of values", parsed.type_name())));
  }
  return parsed.get<JsonMap>();
}

}  // namespace

Result<std::string> EncodeMergeObject(const BodyValue& object, const BodyValue& merge) {
  auto obj = CS_TRY(AsMap(object), WithStack);
  auto mrg = CS_TRY(AsMap(merge), WithStack);
  // Created as an object so that two null or empty sides still encode as an empty object; a
  // default Json would be null.
  Json result(Json::value_t::object);
  if (!obj.empty()) {
    for (auto& [k, v] : obj) result[k] = std::move(v);
  }
  // Written after the members of `object` so that equal keys are overwritten: {"x":2,"y":3} merged
  // with {"x":1} gives {"x":1,"y":3}. Only the top level is merged; a nested object is replaced
  // whole.
  for (auto& [k, v] : mrg) result[k] = std::move(v);
  return codec::DumpJson(result);
}

Status jsonBody::SetBody(std::span<const BodyValue> values) {
  if (values.empty()) return Fail(WithStack(errors::New("Must provide at least 1 body")));
  if (values.size() > 2) return Fail(WithStack(errors::New("Must provide at most 2 bodies")));
  // With two values the first is the one that wins, so the arguments are passed in swapped order.
  auto encoded =
      CS_TRY(values.size() == 1 ? EncodeValue(values[0]) : EncodeMergeObject(values[1], values[0]), WithStack);
  // Reached only when encoding succeeded; after a failure the body set earlier is still in place.
  body_ = std::make_shared<const std::string>(std::move(encoded));
  return Ok();
}

// Elements and merge entries are paired by index. A longer merge list is accepted and its surplus
// ignored, while a shorter one fails before anything is encoded. An empty list gives "[]".
Status jsonBody::SetBodyArray(const BodyArray& array, const BodyArray* merge) {
  if (!array.is_list) return Fail(Invalid(fmt::format("bodyArray must be slice, got {}", array.kind)));
  if (merge && (!merge->is_list || merge->elements.size() < array.elements.size())) {
    return Fail(Invalid("mergeArray must be a slice with at least one entry per element"));
  }
  std::string out = "[";
  for (size_t i = 0; i < array.elements.size(); ++i) {
    auto encoded = CS_TRY(
        merge ? EncodeMergeObject(array.elements[i], merge->elements[i]) : EncodeValue(array.elements[i]), WithStack);
    if (i > 0) out += ',';
    out += encoded;
  }
  out += ']';
  body_ = std::make_shared<const std::string>(std::move(out));
  return Ok();
}

// Writes one JSON text per line, with no brackets or commas and a newline after every element, the
// last included. An empty list therefore gives an empty body, which is still a body and not null.
Status jsonBody::SetBodyImportArray(const BodyArray& array) {
  if (!array.is_list) return Fail(Invalid(fmt::format("bodyArray must be slice, got {}", array.kind)));
  std::string out;
  // A null element, whether no value or a value that encodes as JSON null,
  // is an empty line.
  for (const BodyValue& e : array.elements) {
    if (!e.IsNull()) {
      auto encoded = CS_TRY(EncodeValue(e), WithStack);
      if (encoded != "null") out += encoded;
    }
    out += '\n';
  }
  body_ = std::make_shared<const std::string>(std::move(out));
  return Ok();
}

Status quobinBody::SetBody(std::span<const BodyValue> values) {
  jsonBody json;
  CS_CHECK(json.SetBody(values), WithStack);
  return setFromJSON(json);
}

Status quobinBody::SetBodyArray(const BodyArray& array, const BodyArray* merge) {
  jsonBody json;
  CS_CHECK(json.SetBodyArray(array, merge), WithStack);
  return setFromJSON(json);
}

// `json` must have had a setter succeed before this call, because its body pointer is dereferenced
// unchecked; both callers return early on failure.
Status quobinBody::setFromJSON(const jsonBody& json) {
  const auto value = CS_TRY(quobin::ParseJSONFromUTF8(*json.GetBody()), WithStack);
  body_ = std::make_shared<const std::string>(value.bytes().begin(), value.bytes().end());
  return Ok();
}

// Only the first value is read, and it must hold bytes; they are copied without any encoding.
Status binaryBody::SetBody(std::span<const BodyValue> values) {
  if (values.empty()) return Fail(WithStack(errors::New("must provide at least 1 body")));
  const Bytes* bytes = values[0].bytes();
  if (!bytes) return Fail(WithStack(errors::New("body must be given as a byte string")));
  body_ = std::make_shared<const std::string>(bytes->begin(), bytes->end());
  return Ok();
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    // The cast to unsigned char is needed because toupper and tolower are undefined for negative
    // values, which a plain char above 127 may have.
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

httpRequest::httpRequest(std::string method, std::string path, bool quobin)
    : method_(std::move(method)),
      path_(std::move(path)),
      bodyBuilder_(quobin ? std::shared_ptr<BodyBuilder>(std::make_shared<quobinBody>())
                          : std::shared_ptr<BodyBuilder>(std::make_shared<jsonBody>())),
      quobin_(quobin) {}

// Written out because std::atomic has no copy constructor. The builder is cloned, not shared, so a
// body set on the copy leaves the original's alone; the written flag is carried over.
httpRequest::httpRequest(const httpRequest& other)
    : Request(),
      method_(other.method_),
      path_(other.path_),
      q_(other.q_),
      hdr_(other.hdr_),
      written_(other.written_.load()),
      bodyBuilder_(other.bodyBuilder_->Clone()),
      quobin_(other.quobin_) {}

Request& httpRequest::SetQuery(std::string_view key, std::string_view value) {
  if (!q_) q_.emplace();
  (*q_)[std::string(key)] = {std::string(value)};
  return *this;
}

Request& httpRequest::SetHeader(std::string_view key, std::string_view value) {
  if (!hdr_) hdr_.emplace();
  (*hdr_)[std::string(key)] = std::string(value);
  // The value must match in full, so a type with parameters does not switch. A later Content-Type
  // of another kind does not switch back.
  if (utils::EqualFold(key, "Content-Type") && utils::EqualFold(value, "application/zip")) {
    bodyBuilder_ = std::make_shared<binaryBody>("application/zip");
  }
  return *this;
}

Status httpRequest::SetBodyValues(std::span<const BodyValue> values) { return bodyBuilder_->SetBody(values); }

Status httpRequest::SetBodyArrayValues(const BodyArray& array, const BodyArray* merge) {
  return bodyBuilder_->SetBodyArray(array, merge);
}

Status httpRequest::SetBodyImportArrayValues(const BodyArray& array) {
  if (auto st = bodyBuilder_->SetBodyImportArray(array); !st) return st;
  // The binary form is a single array, not lines, and the query says so. It is set only once the
  // body was accepted, and replaces a "type" given earlier.
  if (quobin_) SetQuery("type", "list");
  return Ok();
}

Result<PreparedRequest> httpRequest::createHTTPRequest(std::string_view endpoint) {
  // Cleared before the endpoint is examined, so a build that fails also resets the flag.
  written_.store(false, std::memory_order_release);
  auto root = CS_TRY(EndpointRoot(endpoint), WithStack);
  PreparedRequest out{.method = method_, .url = std::move(root)};
  // Joins root and path with one slash: "/_api/x" and "_api/x" give the same URL. The path is
  // added unescaped, so the caller must already have escaped it.
  if (!out.url.ends_with('/')) out.url += '/';
  out.url += std::string_view(path_).starts_with('/') ? std::string_view(path_).substr(1) : std::string_view(path_);
  if (q_ && !q_->empty()) {
    out.url += '?';
    bool first = true;
    for (const auto& [key, values] : *q_) {  // std::map: keys ascending
      for (const auto& v : values) {
        if (!first) out.url += '&';
        first = false;
        out.url += corvanesync::http::EscapeQueryComponent(key);
        out.url += '=';
        out.url += corvanesync::http::EscapeQueryComponent(v);
      }
    }
  }
  auto set = [&out](std::string name, std::string value) { out.header.Set(std::move(name), std::move(value)); };
  if (hdr_) {
    // hdr_ keeps names as given, so spellings that differ only in case are separate entries until
    // they meet here.
    for (const auto& [k, v] : *hdr_) set(CanonicalHeaderKey(k), v);
  }
  // The headers from here on are set after the caller's so that they replace them: the encoding
  // and length announced must match the bytes really sent. Without a body, the caller's
  // Content-Type and Content-Length stay.
  if (quobin_) set("Accept", "application/x-quobin");
  out.body = bodyBuilder_->GetBody();
  if (out.body) {
    set("Content-Length", std::to_string(out.body->size()));
    set("Content-Type", bodyBuilder_->GetContentType());
  }
  return out;
}

}  // namespace corvanesync::driver::http

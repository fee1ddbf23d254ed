/*
 * Answers status checks, member lookups and array splitting for a binary reply directly from the
 * received bytes. The reply and its array elements share two helpers: one decodes a member or the
 * whole body into a target, the other turns an unlisted status into an error. They differ in where
 * the status comes from: the reply has the HTTP status, while an element derives its own from its
 * members. Elements share ownership of the reply's buffer, so they stay valid after the reply is
 * gone.
 */
#include "driver/v1/http/quobin_response.h"

#include <algorithm>
#include <limits>

#include "driver/v1/errors.h"
#include "driver/v1/http/response.h"
#include "quobin/iterator.h"

namespace corvanesync::driver::http {
namespace {

// An absent member and a null target both count as success and leave the target untouched, so a
// caller that must tell "missing" from "present" has to preset it. The lookup runs before the null
// check, so its failure is reported even without a target.
Status ParseQBinBody(const quobin::Slice& body, std::string_view field, const Target* target) {
  quobin::Slice value = body;
  if (!field.empty()) {
    value = CS_TRY(body.Get(field), WithStack);
    if (value.IsNone()) return Ok();
  }
  if (!target) return Ok();
  CS_CHECK(target->DecodeQuobin(value), WithStack);
  return Ok();
}

// 200; 500 when "error" is true, then "code" when it is an integer within
// int's range. A member of another type, or a body that is no object, is
// taken as absent.
int QBinElementStatus(const quobin::Slice& element) {
  auto error = element.Get("error");
  if (!error || !error->IsTrue()) return 200;
  auto code = element.Get("code");
  if (!code || !code->IsInteger()) return 500;
  auto v = code->GetInt();
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return 500;
  return static_cast<int>(*v);
}

// An error described by the body wins over the generic one. If the body does not decode, or
// decodes without HasError, that outcome is dropped and the error carries just the status. An
// empty `codes` accepts no status.
Status CheckQBinStatus(const quobin::Slice& body, int status, std::span<const int> codes) {
  if (std::ranges::find(codes, status) != codes.end()) return Ok();
  CorvaneError ce;
  const Target target = Target::Of(ce);
  if (ParseQBinBody(body, "", &target) && ce.HasError) return Fail(WithStack(ce.AsError()));
  return Fail(WithStack(newCorvaneError(status, 0, fmt::format("Unexpected status code {}", status))));
}

}  // namespace

// Members are initialised in declaration order, so rawResponse_ must stay declared before slice_,
// which views the string it owns.
httpQBinResponse::httpQBinResponse(int status, corvanesync::http::Header headers, std::string request_url,
                                   std::string body)
    : status_(status),
      headers_(std::move(headers)),
      url_(std::move(request_url)),
      rawResponse_(std::make_shared<const std::string>(std::move(body))),
      slice_(*rawResponse_) {}

std::string httpQBinResponse::Endpoint() const { return EndpointOfURL(url_); }

Status httpQBinResponse::CheckStatus(std::span<const int> codes) { return CheckQBinStatus(slice_, status_, codes); }

Result<std::vector<std::shared_ptr<Response>>> httpQBinResponse::ParseArrayBody() {
  // Assigned only after the whole walk succeeds, so a failed call leaves no partial list and the
  // next one starts over. Later calls return copies of the list that point to the same element
  // objects.
  if (!bodyArray_) {
    std::vector<std::shared_ptr<Response>> elements;
    elements.reserve(CS_TRY(slice_.Length(), WithStack));
    auto it = CS_TRY(quobin::NewArrayIterator(slice_), WithStack);
    while (it.IsValid()) {
      elements.push_back(std::make_shared<httpQBinResponseElement>(rawResponse_, CS_TRY(it.Value(), WithStack)));
      CS_CHECK(it.Next(), WithStack);
    }
    bodyArray_ = std::move(elements);
  }
  return *bodyArray_;
}

Status httpQBinResponse::ParseBodyInto(std::string_view field, const Target* target) {
  return ParseQBinBody(slice_, field, target);
}

int httpQBinResponseElement::StatusCode() {
  if (!statusCode_) statusCode_ = QBinElementStatus(slice_);
  return *statusCode_;
}

Status httpQBinResponseElement::CheckStatus(std::span<const int> codes) {
  return CheckQBinStatus(slice_, StatusCode(), codes);
}

Result<std::vector<std::shared_ptr<Response>>> httpQBinResponseElement::ParseArrayBody() {
  return Fail(WithStack(InvalidArgumentError("ParseArrayBody not allowed")));
}

Status httpQBinResponseElement::ParseBodyInto(std::string_view field, const Target* target) {
  return ParseQBinBody(slice_, field, target);
}

}  // namespace corvanesync::driver::http

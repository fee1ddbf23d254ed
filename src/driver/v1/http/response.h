// JSON replies of the version-1 driver and their array elements.
//
// The body is split once into its top-level members (raw JSON text each);
// every ParseBody then decodes only the member it is asked for. A failed
// split leaves the reply as it was, so the next call tries again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/v1/connection.h"
#include "http/client/header.h"

namespace corvanesync::driver::http {

// Splits a JSON object into its members; a malformed text or another kind of
// value fails with the JSON reader's error. A member given twice keeps the
// last value.
Result<RawFields> SplitObject(std::string_view text);
// Splits a JSON array of objects (a null element is an empty object).
Result<std::vector<RawFields>> SplitArrayOfObjects(std::string_view text);

// The status of an array element: 200; 500 when "error" is true, then the
// element's "code" when it is an integer within int's range.
int ElementStatus(const RawFields& fields);

class httpJSONResponse final : public Response {
 public:
  // `request_url` is the URL that was answered.
  httpJSONResponse(int status, corvanesync::http::Header headers, std::string request_url, std::string body);

  int StatusCode() override { return status_; }
  std::string Endpoint() const override;
  std::string Header(std::string_view key) const override;
  Status CheckStatus(std::span<const int> codes) override;
  Result<std::vector<std::shared_ptr<Response>>> ParseArrayBody() override;
  Status ParseBodyInto(std::string_view field, const Target* target) override;
  using Response::CheckStatus;
  using Response::ParseBody;

  const std::string& rawResponse() const { return rawResponse_; }

 private:
  int status_;
  corvanesync::http::Header headers_;
  std::string url_;
  std::string rawResponse_;
  std::optional<RawFields> bodyObject_;
  std::optional<std::vector<std::shared_ptr<const RawFields>>> bodyArray_;
};

class httpJSONResponseElement final : public Response {
 public:
  explicit httpJSONResponseElement(std::shared_ptr<const RawFields> fields) : bodyObject_(std::move(fields)) {}

  int StatusCode() override;
  std::string Endpoint() const override { return ""; }
  std::string Header(std::string_view) const override { return ""; }
  Status CheckStatus(std::span<const int> codes) override;
  Result<std::vector<std::shared_ptr<Response>>> ParseArrayBody() override;
  Status ParseBodyInto(std::string_view field, const Target* target) override;
  using Response::CheckStatus;
  using Response::ParseBody;

 private:
  std::optional<int> statusCode_;
  std::shared_ptr<const RawFields> bodyObject_;
};

// The URL without its path, query and fragment.
std::string EndpointOfURL(std::string_view url);

// Decodes `field` of the members (or, with an empty field, the members as a
// whole) into `target`.
Status ParseFields(const RawFields& fields, std::string_view field, const Target* target);
// The status check shared by replies and elements.
Status CheckFieldsStatus(const RawFields* fields, int status, std::span<const int> codes);

}  // namespace corvanesync::driver::http

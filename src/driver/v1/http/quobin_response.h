// Replies in the binary document format ("application/x-quobin") and their
// array elements. The body is read in place: a member is found and decoded
// only when it is asked for, and elements are views into their parent's
// body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/v1/connection.h"
#include "http/client/header.h"
#include "quobin/slice.h"

namespace corvanesync::driver::http {

class httpQBinResponse final : public Response {
 public:
  // `request_url` is the URL that was answered.
  httpQBinResponse(int status, corvanesync::http::Header headers, std::string request_url, std::string body);

  int StatusCode() override { return status_; }
  std::string Endpoint() const override;
  std::string Header(std::string_view key) const override { return headers_.Get(key); }
  Status CheckStatus(std::span<const int> codes) override;
  // Fails when the body is no array.
  Result<std::vector<std::shared_ptr<Response>>> ParseArrayBody() override;
  Status ParseBodyInto(std::string_view field, const Target* target) override;
  using Response::CheckStatus;
  using Response::ParseBody;

 private:
  int status_;
  corvanesync::http::Header headers_;
  std::string url_;
  std::shared_ptr<const std::string> rawResponse_;
  quobin::Slice slice_;
  std::optional<std::vector<std::shared_ptr<Response>>> bodyArray_;
};

class httpQBinResponseElement final : public Response {
 public:
  // `slice` views bytes that `body` holds.
  httpQBinResponseElement(std::shared_ptr<const std::string> body, quobin::Slice slice)
      : body_(std::move(body)), slice_(slice) {}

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
  std::shared_ptr<const std::string> body_;
  quobin::Slice slice_;
};

}  // namespace corvanesync::driver::http

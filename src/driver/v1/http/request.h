// The one request type that every version-1 connection sends, and its body
// builders.
//
// A request is filled by one sender; connections that resend it send clones,
// which share the encoded body (bodies are never changed in place).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/v1/connection.h"
#include "http/client/header.h"

namespace corvanesync::driver::http {

// JSON bodies, "application/json".
class jsonBody final : public BodyBuilder {
 public:
  std::shared_ptr<BodyBuilder> Clone() const override { return std::make_shared<jsonBody>(*this); }
  std::shared_ptr<const std::string> GetBody() const override { return body_; }
  std::string GetContentType() const override { return "application/json"; }
  Status SetBody(std::span<const BodyValue> values) override;
  Status SetBodyArray(const BodyArray& array, const BodyArray* merge) override;
  Status SetBodyImportArray(const BodyArray& array) override;

 private:
  std::shared_ptr<const std::string> body_;
};

// Bodies in the binary document format, "application/x-quobin". A body
// value reaches the driver as its JSON text (codec.h), so its binary form is
// that text parsed; an import array is one array value.
class quobinBody final : public BodyBuilder {
 public:
  std::shared_ptr<BodyBuilder> Clone() const override { return std::make_shared<quobinBody>(*this); }
  std::shared_ptr<const std::string> GetBody() const override { return body_; }
  std::string GetContentType() const override { return "application/x-quobin"; }
  Status SetBody(std::span<const BodyValue> values) override;
  Status SetBodyArray(const BodyArray& array, const BodyArray* merge) override;
  Status SetBodyImportArray(const BodyArray& array) override { return SetBodyArray(array, nullptr); }

 private:
  // Takes the JSON text that `json` was given as this body.
  Status setFromJSON(const jsonBody& json);

  std::shared_ptr<const std::string> body_;
};

// Raw bytes sent as they are under their own content type.
class binaryBody final : public BodyBuilder {
 public:
  explicit binaryBody(std::string content_type) : contentType_(std::move(content_type)) {}
  std::shared_ptr<BodyBuilder> Clone() const override { return std::make_shared<binaryBody>(*this); }
  std::shared_ptr<const std::string> GetBody() const override { return body_; }
  std::string GetContentType() const override { return contentType_; }
  Status SetBody(std::span<const BodyValue> values) override;
  Status SetBodyArray(const BodyArray&, const BodyArray*) override { return Ok(); }
  Status SetBodyImportArray(const BodyArray&) override { return Ok(); }

 private:
  std::shared_ptr<const std::string> body_;
  std::string contentType_;
};

// Encodes two values as one JSON object: the members of `object`, then those
// of `merge`, which win on equal keys. A null or empty side contributes
// nothing; a side that is not an object fails.
Result<std::string> EncodeMergeObject(const BodyValue& object, const BodyValue& merge);

// One send of a request, ready for the HTTP transport.
struct PreparedRequest {
  std::string method{};
  std::string url{};
  // Header names in canonical form, each at most once.
  corvanesync::http::Header header{};
  // Null when the request has no body.
  std::shared_ptr<const std::string> body{};
};

// "content-type" -> "Content-Type": the first letter and every letter after
// a hyphen upper case, the others lower case.
std::string CanonicalHeaderKey(std::string_view key);

class httpRequest final : public Request {
 public:
  httpRequest(std::string method, std::string path, bool quobin = false);
  httpRequest(const httpRequest& other);

  std::unique_ptr<Request> Clone() const override { return std::make_unique<httpRequest>(*this); }
  const std::string& Method() const override { return method_; }
  const std::string& Path() const override { return path_; }
  Request& SetQuery(std::string_view key, std::string_view value) override;
  // A Content-Type of "application/zip" (any case) switches to an empty raw
  // body of that type, dropping any body set before.
  Request& SetHeader(std::string_view key, std::string_view value) override;
  bool Written() const override { return written_.load(std::memory_order_acquire); }
  Status SetBodyValues(std::span<const BodyValue> values) override;
  Status SetBodyArrayValues(const BodyArray& array, const BodyArray* merge) override;
  Status SetBodyImportArrayValues(const BodyArray& array) override;

  // Called by the transport once the request is on the wire.
  void WroteRequest() { written_.store(true, std::memory_order_release); }
  // Builds this send for `endpoint` (scheme, host, port; any path dropped)
  // and clears Written. Fails on an endpoint that is no URL.
  Result<PreparedRequest> createHTTPRequest(std::string_view endpoint);

  const std::optional<std::map<std::string, std::vector<std::string>>>& query() const { return q_; }
  const std::optional<std::map<std::string, std::string>>& headers() const { return hdr_; }
  const BodyBuilder& bodyBuilder() const { return *bodyBuilder_; }

 private:
  std::string method_;
  std::string path_;
  std::optional<std::map<std::string, std::vector<std::string>>> q_;
  std::optional<std::map<std::string, std::string>> hdr_;
  std::atomic<bool> written_{false};
  std::shared_ptr<BodyBuilder> bodyBuilder_;
  bool quobin_ = false;
};

}  // namespace corvanesync::driver::http

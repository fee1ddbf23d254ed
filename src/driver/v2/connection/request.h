// One request of the version-2 driver and the reply it produced. A request
// belongs to the one call that built it (not safe for concurrent use); a
// Response is an immutable value.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "driver/v2/connection/codec.h"
#include "http/client/header.h"

namespace corvanesync::connection {

// The parts joined by "/" into one path, empty parts dropped, then cleaned:
// "." and ".." resolved, repeated "/" collapsed, no trailing "/". A path is
// absolute only when its first non-empty part starts with "/".
std::string JoinPath(const std::vector<std::string>& parts);

class Request {
 public:
  // `origin` is "scheme://authority"; `path` the whole escaped path after it.
  Request(std::string method, std::string origin, std::string path, std::string endpoint)
      : method_(std::move(method)),
        origin_(std::move(origin)),
        path_(std::move(path)),
        endpoint_(std::move(endpoint)) {}

  // Sets the header under exactly this key; names are not folded, so
  // "content-type" and "Content-Type" are two entries.
  void AddHeader(std::string key, std::string value) { headers_[std::move(key)] = std::move(value); }
  // Appends a value; the query text lists keys in ascending order, values
  // in the order added.
  void AddQuery(std::string key, std::string value) { query_[std::move(key)].push_back(std::move(value)); }
  const std::string& Endpoint() const { return endpoint_; }
  std::optional<std::string> GetHeader(const std::string& key) const;
  // The first value of the key; found only when that value is not empty.
  std::optional<std::string> GetQuery(const std::string& key) const;
  const std::string& Method() const { return method_; }
  // An absent value keeps the earlier body.
  void SetBody(std::optional<Value> body) {
    if (body) body_ = std::move(body);
  }
  template <class T>
  void SetBody(T value) {
    body_ = Value::Of(std::move(value));
  }
  void SetFragment(std::string fragment) { fragment_ = std::move(fragment); }
  // The full URL: origin, "/", path, "?query" and "#fragment" when set.
  std::string URL() const;

  const std::optional<Value>& Body() const { return body_; }
  const std::map<std::string, std::string>& Headers() const { return headers_; }

 private:
  std::string method_;
  std::string origin_;
  std::string path_;
  std::string endpoint_;
  std::optional<Value> body_;
  std::map<std::string, std::string> headers_;
  std::map<std::string, std::vector<std::string>> query_;
  std::string fragment_;
};

class Response {
 public:
  Response(int code, http::Header header, std::string endpoint)
      : code_(code), header_(std::move(header)), endpoint_(std::move(endpoint)) {}

  int Code() const { return code_; }
  // The content-type header up to its first ";", untrimmed.
  std::string Content() const;
  // The endpoint of the request that produced the reply.
  const std::string& Endpoint() const { return endpoint_; }
  // The first value of the header, matched without regard to case.
  std::string Header(std::string_view name) const { return header_.Get(name); }
  // The reply's whole header.
  const http::Header& Headers() const { return header_; }

 private:
  int code_;
  http::Header header_;
  std::string endpoint_;
};

// A header name in canonical form: first letter and each letter after "-"
// upper case, the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace corvanesync::connection

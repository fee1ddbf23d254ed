// The transport abstractions of the version-1 driver: a `Connection` sends a
// `Request` and hands back a `Response`; a `BodyBuilder` encodes the body.
//
// Implementations: the HTTP endpoint, authenticated and repeat connections
// (driver/http), the cluster connection (driver/cluster). Requests are sent
// by one sender at a time; connections that resend a request send clones.
// A response and its elements belong to one task.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "driver/v1/authentication.h"
#include "driver/v1/codec.h"

namespace corvanesync::driver {

enum ContentType : int {
  ContentTypeJSON = 0,
  ContentTypeQuobin = 1,
};
// "application/json", "application/x-quobin"; any other value is a
// programming error reported as "Unknown content type <n>".
std::string ContentTypeString(ContentType ct);

enum Protocol : int {
  ProtocolHTTP = 0,
  // Reserved for a second wire protocol of the database that no connection
  // of this system offers.
  ProtocolVST1_0 = 1,
  ProtocolVST1_1 = 2,
};

class ProtocolSet {
 public:
  ProtocolSet() = default;
  ProtocolSet(std::initializer_list<Protocol> ps) : list_(ps) {}
  bool Contains(Protocol p) const;
  bool ContainsAny(std::initializer_list<Protocol> ps) const;
  void Add(Protocol p);
  const std::vector<Protocol>& list() const& { return list_; }
  // A temporary set hands out a copy, so `for (p : conn.Protocols().list())`
  // never iterates a destroyed list.
  std::vector<Protocol> list() && { return std::move(list_); }
  bool operator==(const ProtocolSet&) const = default;

 private:
  std::vector<Protocol> list_;
};

class BodyBuilder {
 public:
  virtual ~BodyBuilder() = default;
  virtual std::shared_ptr<BodyBuilder> Clone() const = 0;
  // The encoded body, or null when none was set.
  virtual std::shared_ptr<const std::string> GetBody() const = 0;
  virtual std::string GetContentType() const = 0;
  virtual Status SetBody(std::span<const BodyValue> values) = 0;
  virtual Status SetBodyArray(const BodyArray& array, const BodyArray* merge) = 0;
  virtual Status SetBodyImportArray(const BodyArray& array) = 0;
};

class Request {
 public:
  virtual ~Request() = default;
  virtual std::unique_ptr<Request> Clone() const = 0;
  virtual const std::string& Method() const = 0;
  virtual const std::string& Path() const = 0;
  // The query value of `key` replaces any earlier values of the key.
  virtual Request& SetQuery(std::string_view key, std::string_view value) = 0;
  // Stored as given; the value is never interpreted (no formatting).
  virtual Request& SetHeader(std::string_view key, std::string_view value) = 0;
  // True once the transport has written the request during the latest send.
  virtual bool Written() const = 0;

  virtual Status SetBodyValues(std::span<const BodyValue> values) = 0;
  virtual Status SetBodyArrayValues(const BodyArray& array, const BodyArray* merge) = 0;
  virtual Status SetBodyImportArrayValues(const BodyArray& array) = 0;

  // One value is the body; two are merged into one object, the second's
  // members first and the first's winning on equal keys.
  template <class... T>
  Status SetBody(const T&... values) {
    if constexpr (sizeof...(T) == 0) {
      return SetBodyValues({});
    } else {
      const BodyValue vs[] = {BodyValue::Of(values)...};
      return SetBodyValues(vs);
    }
  }
  template <class A>
  Status SetBodyArray(const A& array) {
    return SetBodyArrayValues(BodyArray::Of(array), nullptr);
  }
  template <class A, class M>
  Status SetBodyArray(const A& array, const M& merge) {
    const BodyArray m = BodyArray::Of(merge);
    return SetBodyArrayValues(BodyArray::Of(array), &m);
  }
  template <class A>
  Status SetBodyImportArray(const A& array) {
    return SetBodyImportArrayValues(BodyArray::Of(array));
  }
};

class Response {
 public:
  virtual ~Response() = default;
  virtual int StatusCode() = 0;
  // The URL of the answered request without path and query; "" for elements.
  virtual std::string Endpoint() const = 0;
  // The first value of the reply header, matched case-insensitively.
  virtual std::string Header(std::string_view key) const = 0;
  // Succeeds when the status is one of `codes`; otherwise the server's error
  // record, or a CorvaneError "Unexpected status code <n>".
  virtual Status CheckStatus(std::span<const int> codes) = 0;
  virtual Result<std::vector<std::shared_ptr<Response>>> ParseArrayBody() = 0;
  // Decodes the top-level member `field` (or, with an empty field, the whole
  // object) into `target`; without a target only checks the body's form.
  virtual Status ParseBodyInto(std::string_view field, const Target* target) = 0;

  Status CheckStatus(std::initializer_list<int> codes) {
    return CheckStatus(std::span<const int>(codes.begin(), codes.size()));
  }
  template <class T>
  Status ParseBody(std::string_view field, T& target) {
    const Target t = Target::Of(target);
    return ParseBodyInto(field, &t);
  }
  Status ParseBody(std::string_view field) { return ParseBodyInto(field, nullptr); }
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Result<std::shared_ptr<Response>> Do(const Context& ctx, Request& req) = 0;
  virtual std::vector<std::string> Endpoints() const = 0;
  virtual Result<std::unique_ptr<Request>> NewRequest(std::string_view method, std::string_view path) = 0;
  virtual ProtocolSet Protocols() const = 0;
  // A connection that sends with `auth`; this connection may change too
  // (see each implementation).
  virtual Result<std::shared_ptr<Connection>> SetAuthentication(std::shared_ptr<const Authentication> auth) = 0;
  virtual Status UnmarshalInto(const RawObject& data, const Target& target) = 0;
  virtual Status UpdateEndpoints(std::span<const std::string> endpoints) = 0;

  template <class T>
  Status Unmarshal(const RawObject& data, T& target) {
    return UnmarshalInto(data, Target::Of(target));
  }
};

}  // namespace corvanesync::driver

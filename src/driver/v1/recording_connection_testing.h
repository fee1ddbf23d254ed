// A connection for tests that sends nothing: it records every request it is
// given (method, path, query, headers, body) and answers each from a script
// of replies, or with 200 and {} once the script is used up. A raw-response
// slot in the context receives the reply's body.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/v1/connection.h"
#include "driver/v1/context.h"
#include "driver/v1/http/request.h"
#include "driver/v1/http/response.h"

namespace corvanesync::driver::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  // "key=value" pairs joined by "&", keys ascending; "" without a query.
  std::string query;
  std::map<std::string, std::string> headers;
  // The encoded body; "<none>" when none was set.
  std::string body;
};

class RecordingConnection final : public Connection {
 public:
  struct Reply {
    int status = 200;
    std::string body = "{}";
    corvanesync::http::Header headers{};
  };

  // Answers the next request with `reply`.
  void Answer(int status, std::string body) { script_.push_back({status, std::move(body)}); }
  void Answer(Reply reply) { script_.push_back(std::move(reply)); }
  const std::vector<RecordedRequest>& requests() const { return requests_; }
  void Clear() { requests_.clear(); }

  Result<std::shared_ptr<Response>> Do(const Context& ctx, Request& req) override {
    auto& r = static_cast<http::httpRequest&>(req);
    RecordedRequest rec{.method = r.Method(), .path = r.Path(), .query = {}, .headers = {}, .body = {}};
    if (r.query()) {
      for (const auto& [key, values] : *r.query()) {
        for (const auto& v : values) rec.query += (rec.query.empty() ? "" : "&") + key + "=" + v;
      }
    }
    if (r.headers()) rec.headers = *r.headers();
    const auto body = r.bodyBuilder().GetBody();
    rec.body = body ? *body : "<none>";
    requests_.push_back(std::move(rec));
    Reply reply;
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    }
    // As the HTTP connection does: the raw body, "{}" standing in for none.
    if (std::string* const* slot = ctx.Value(keyRawResponse); slot && *slot) {
      **slot = reply.body.empty() ? "{}" : reply.body;
    }
    return std::shared_ptr<Response>(std::make_shared<http::httpJSONResponse>(
        reply.status, std::move(reply.headers), "http://recorded:8529/" + r.Path(), std::move(reply.body)));
  }
  std::vector<std::string> Endpoints() const override { return {"http://recorded:8529"}; }
  Result<std::unique_ptr<Request>> NewRequest(std::string_view method, std::string_view path) override {
    return std::unique_ptr<Request>(std::make_unique<http::httpRequest>(std::string(method), std::string(path)));
  }
  ProtocolSet Protocols() const override { return {ProtocolHTTP}; }
  Result<std::shared_ptr<Connection>> SetAuthentication(std::shared_ptr<const Authentication>) override {
    return Fail(errors::New("not supported by the recording connection"));
  }
  Status UnmarshalInto(const RawObject& data, const Target& target) override { return target.DecodeValue(data.bytes); }
  Status UpdateEndpoints(std::span<const std::string>) override { return Ok(); }

 private:
  std::deque<Reply> script_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace corvanesync::driver::testing

// Clients that speak the binary document format: a request body sent as
// "application/x-quobin" reaches the routes as its JSON text, and a client
// that asks for the format by Accept gets JSON answers back as binary
// values. Answers that are not JSON (metrics text, faults) go out as they
// are.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/server/request.h"

namespace corvanesync::fakecluster {

// Turns a binary request body into JSON text in place. A body that is not
// exactly one valid value is left as it is, for the route to judge.
void TakeQuobinBody(httpserver::Request& req);

// True when the request's Accept names the binary format.
bool WantsQuobin(const httpserver::Request& req);

// Holds the answer until Finish, which sends it, a JSON body converted.
class QuobinAnswerWriter final : public httpserver::ResponseWriter {
 public:
  explicit QuobinAnswerWriter(httpserver::ResponseWriter& inner) : inner_(inner) {}

  http::Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  Status Write(std::string_view data) override {
    body_.append(data);
    return Ok();
  }
  // The answer goes out whole, at Finish.
  Status Flush() override { return Ok(); }
  Result<std::unique_ptr<http::Conn>> Hijack() override { return inner_.Hijack(); }

  void Finish();

 private:
  httpserver::ResponseWriter& inner_;
  std::optional<int> status_;
  std::string body_;
};

}  // namespace corvanesync::fakecluster

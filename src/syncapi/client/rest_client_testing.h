// A scripted sync server for the REST client's tests.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/server/testing.h"
#include "syncapi/endpoint.h"

namespace corvanesync::syncapi::testing {

using httpserver::testing::ServerThread;

// One scripted answer: a status, a body and its content type (none when
// empty), or no answer at all (the request is held, or its connection
// closed once it was read).
struct Answer {
  int status = 200;
  std::string body = "{}";
  bool hang = false;
  bool drop = false;
  std::string contentType = {};
};

// The answer of a master whose endpoint list is `list`.
inline Answer EndpointsAnswer(const syncapi::Endpoint& list) {
  std::string body = R"({"endpoints":[)";
  for (size_t i = 0; i < list.size(); ++i) body += (i ? ",\"" : "\"") + list[i] + "\"";
  return {200, body + "]}"};
}

// A sync server that answers every request with its current script (the
// last answer repeats) and records what it was sent.
class ScriptedEndpoint {
 public:
  explicit ScriptedEndpoint(std::vector<Answer> script, std::optional<certificates::TLSServerConfig> tls = {})
      : script_(std::move(script)),
        server_(std::make_unique<ServerThread>([this](const Context& ctx, const httpserver::Request& req,
                                                      httpserver::ResponseWriter& w) { Serve(ctx, req, w); },
                                               httpserver::ServerOptions{.tls = std::move(tls)})) {}
  ~ScriptedEndpoint() {
    release_.Signal();
    server_.reset();
  }

  std::string Url(bool tls = false) const { return server_->Url("127.0.0.1", "", tls); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->server().Port()); }
  void Script(std::vector<Answer> script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    next_ = 0;
  }
  int Hits() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(seen_.size());
  }
  std::vector<httpserver::Request> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Stops listening: later connections are refused.
  void Stop() { server_.reset(); }

 private:
  void Serve(const Context& ctx, const httpserver::Request& req, httpserver::ResponseWriter& w) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(req);
      answer = script_[std::min(next_, script_.size() - 1)];
      ++next_;
    }
    if (answer.hang) {
      (void)WaitAny({ctx.Done(), release_}, std::chrono::steady_clock::now() + std::chrono::seconds(30));
      return;
    }
    if (answer.drop) {
      (void)w.Hijack();  // the taken-over connection closes at once, unanswered
      return;
    }
    if (!answer.contentType.empty()) w.header().Set("Content-Type", answer.contentType);
    w.WriteHeader(answer.status);
    (void)w.Write(answer.body);
  }

  std::mutex mutex_;
  std::vector<Answer> script_;
  size_t next_ = 0;
  std::vector<httpserver::Request> seen_;
  Event release_;
  std::unique_ptr<ServerThread> server_;
};

}  // namespace corvanesync::syncapi::testing

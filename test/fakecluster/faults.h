// Faults that tests script per endpoint: what an endpoint does instead of,
// or before, answering a request normally.
//
//   cluster.coordinator(1).InjectFault(Fault::Respond(502, "<html>bad gateway</html>", "text/html").Times(2));
//   cluster.agent(0).InjectFault(Fault::Hang().OnPath("/_api/agency/write"));
//   cluster.coordinator(0).InjectFault(Fault::Refuse());  // closes the listener
//
// Request faults are kept in the order injected; a request meets the first
// one whose path prefix matches and that has uses left. A fault with a count
// is used up after that many requests; without one it holds until cleared.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/event.h"

namespace corvanesync::fakecluster {

struct Fault {
  enum class Kind {
    // The endpoint closes its listener: connections are refused until the
    // fault is cleared. Path and count do not apply.
    kRefuse,
    // The request is read and never answered; the connection stays open
    // until the fault is cleared, the client gives up or the cluster stops.
    kHang,
    // The answer is delayed, then the request is served normally.
    kDelay,
    // Answers `status` with `body` as it stands under `content_type` (no
    // Content-Type header when empty).
    kRespond,
    // 503 with errorNum 1496 (not the leader).
    kNotLeader,
    // The request is read and the connection closed without an answer.
    kClose,
  };

  Kind kind = Kind::kRespond;
  std::chrono::milliseconds delay{0};
  int status = 500;
  std::string body = {};
  std::string content_type = {};
  // More header fields of a kRespond answer.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Only requests whose path (the "/_db/<name>" prefix included) starts with it.
  std::string path_prefix = {};
  // Only requests of this method; any when empty.
  std::string method = {};
  // Only the next N matching requests; nullopt: until cleared.
  std::optional<int> times = std::nullopt;

  static Fault Refuse() { return Fault{.kind = Kind::kRefuse}; }
  static Fault Hang() { return Fault{.kind = Kind::kHang}; }
  static Fault Delay(std::chrono::milliseconds d) { return Fault{.kind = Kind::kDelay, .delay = d}; }
  static Fault Respond(int status, std::string body, std::string content_type = "application/json") {
    return Fault{
        .kind = Kind::kRespond, .status = status, .body = std::move(body), .content_type = std::move(content_type)};
  }
  static Fault NotLeader() { return Fault{.kind = Kind::kNotLeader}; }
  static Fault Close() { return Fault{.kind = Kind::kClose}; }

  Fault& OnPath(std::string prefix) {
    path_prefix = std::move(prefix);
    return *this;
  }
  Fault& OnMethod(std::string m) {
    method = std::move(m);
    return *this;
  }
  Fault& WithHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Fault& Times(int n) {
    times = n;
    return *this;
  }
};

// The request faults of one endpoint. Thread-safe.
class FaultList {
 public:
  void Add(Fault fault);
  // The fault a `method` request at `path` meets, its use counted; nullopt
  // for none.
  std::optional<Fault> Take(std::string_view method, std::string_view path);
  // Drops every fault and releases the requests that hang.
  void Clear();
  // Signalled by Clear: hanging requests wait on it.
  Event Released() const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  Event released_;
};

}  // namespace corvanesync::fakecluster

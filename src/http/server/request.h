// What a handler of the server core is given and answers through.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "http/client/conn.h"
#include "http/client/header.h"

namespace corvanesync::httpserver {

using http::Header;

// Sees a request's body while it arrives, for a handler that can begin on
// the first bytes of a large body before the last have come.
class BodyWatcher {
 public:
  virtual ~BodyWatcher() = default;
  // All of the body that has arrived so far; called on the connection's
  // thread each time more has, the last time with the whole body. The
  // bytes stay where they are, unchanged, while the request lives: the
  // watcher goes with the request (it must not be kept past it).
  virtual void Arrived(std::string_view body) = 0;
};

struct Request {
  std::string method;
  // The request target as sent ("/a%2Fb?x=1").
  std::string target;
  // The decoded path ("/a/b"). A target whose path holds a malformed
  // escape is answered 400 before any handler runs.
  std::string path;
  // The path as sent, still escaped ("/a%2Fb"). Routes match this one and
  // decode each parameter once, so an escaped "/" stays inside its value.
  std::string raw_path;
  // The query without "?", still escaped.
  std::string raw_query;
  Header header;
  // The whole body, read before the handler runs.
  std::string body;
  // What saw the body arrive (ServerOptions::watch_body), if anything did.
  // Declared after the body, so that it goes before the bytes it saw.
  std::shared_ptr<BodyWatcher> body_watcher;
  // The peer's "host:port"; for a connection handed over inside the
  // process, what the process named it.
  std::string remote_addr;
  bool tls = false;
  // The connection was handed to the server by this process itself
  // (Server::ServeConnection), not accepted from its listener: no other
  // process can have sent the request.
  bool in_process = false;
  // With client-certificate verification: the verified client chain, leaf
  // first, as PEM; empty when the client presented no certificate.
  std::vector<std::string> peer_certificates;

  // The first value of a query parameter, decoded ("+" as a space);
  // nullopt when absent. A pair holding a malformed escape counts as absent.
  std::optional<std::string> Query(std::string_view key) const;
};

// How a handler answers. Header fields may be changed until the first
// WriteHeader, Write or Flush. A handler that writes nothing answers 200
// with an empty body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Small answers are sent whole with a Content-Length;
  // once more than a buffer's worth is written, or Flush is called, the
  // answer goes out chunked (unless the handler set Content-Length).
  virtual Status Write(std::string_view data) = 0;
  // Sends the header and everything written so far (long polls, streams).
  virtual Status Flush() = 0;
  // Takes over the connection: sends the status and header set so far (an
  // upgrade answer, without body) and hands over the connection with the
  // bytes the server had already read past the request. The server then
  // forgets the connection.
  virtual Result<std::unique_ptr<http::Conn>> Hijack() = 0;
};

// The named values of a matched route (":name" and "*name").
class Params {
 public:
  void Add(std::string name, std::string value) { values_.emplace_back(std::move(name), std::move(value)); }
  // The value of the name, "" when absent.
  std::string Get(std::string_view name) const {
    for (const auto& [n, v] : values_) {
      if (n == name) return v;
    }
    return {};
  }
  const std::vector<std::pair<std::string, std::string>>& values() const { return values_; }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// What a server's head step decides for a request whose head has been read
// and whose body has not (ServerOptions::head).
struct HeadVerdict {
  // The context the handler runs with; none when the step has answered the
  // request itself: its body is then never read, no "100 Continue" goes
  // out, and no handler runs.
  std::optional<Context> admitted = std::nullopt;
  // The most body bytes the request may carry (a larger body is answered
  // 413 before it is read); none: the server's own bound.
  std::optional<size_t> max_body_bytes = std::nullopt;
};

using HeadFunc = std::function<HeadVerdict(const Context&, const Request& head, ResponseWriter&)>;

// The whole server's handler: the router, or anything else. The request is
// the handler's to change: a front that routes on part of the path rewrites
// it in place rather than copying the request, body and all.
using ServeFunc = std::function<void(const Context&, Request&, ResponseWriter&)>;

}  // namespace corvanesync::httpserver

// The version-2 driver's connection: sends one request to one coordinator
// (chosen by an `Endpoint` selector), adds the default content type and the
// `Authentication`, encodes the body with the codec of the connection's
// content type, checks the status against the codes a caller accepts,
// decodes the reply with the codec of the reply's content type, and always
// drains and closes the reply body so the transport can reuse the
// connection.
//
// Thread safety: one connection serves every task at once. The
// authentication and the selector may be replaced while requests run; each
// request reads the current value once, and a replacement applies to
// requests that start afterwards. Blocking: `Do` and `Stream` block on the
// network until the reply (or its header) arrives or the context ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "driver/v2/connection/codec.h"
#include "driver/v2/connection/request.h"
#include "http/client/transport.h"

namespace corvanesync::connection {

// Chooses the endpoint URL of each request.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // `provided` is the caller's wish (may be empty); `path` the joined
  // request path.
  virtual Result<std::string> Get(std::string_view provided, std::string_view method, std::string_view path) const = 0;
  virtual std::vector<std::string> List() const = 0;
};

// Adds credentials to a request just before it is sent.
class Authentication {
 public:
  virtual ~Authentication() = default;
  virtual Status RequestModifier(Request& request) const = 0;
};

// Changes a request in place; a failure stops the call before sending.
using RequestModifier = std::function<Status(Request&)>;

struct StreamReply {
  Response response;
  // The open reply body; the caller reads it and destroys it (closes it).
  std::unique_ptr<http::BodyReader> body;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // The codec of a content type; an unknown one falls back to the
  // connection's content type, and failing that to JSON.
  virtual const connection::Decoder& Decoder(std::string_view contentType) const = 0;
  // Sends the request. With `allowed` codes given, another status gives a
  // CorvaneError (code = status; number and message from the body when it
  // is an error envelope) and leaves the output untouched. Otherwise the
  // body is decoded into the output whatever the status (an empty body
  // leaves it as it is). The reply body is always drained and closed.
  virtual Result<Response> Do(const Context& ctx, Request& request, const Output& output,
                              const std::vector<int>& allowed = {}) = 0;
  virtual std::shared_ptr<const Authentication> GetAuthentication() const = 0;
  virtual std::shared_ptr<const Endpoint> GetEndpoint() const = 0;
  // `NewRequestWithEndpoint` with no provided endpoint.
  virtual Result<Request> NewRequest(std::string_view method, const std::vector<std::string>& parts) const = 0;
  // Joins the parts into one path (JoinPath), asks the selector for the
  // endpoint ("Unable to resolve endpoint for <provided>" when it cannot)
  // and builds the request under the endpoint's URL.
  virtual Result<Request> NewRequestWithEndpoint(std::string_view endpoint, std::string_view method,
                                                 const std::vector<std::string>& parts) const = 0;
  // May be null: requests then go without credentials.
  virtual Status SetAuthentication(std::shared_ptr<const Authentication> authentication) = 0;
  virtual Status SetEndpoint(std::shared_ptr<const Endpoint> endpoint) = 0;
  // Sends the request and returns once the reply's header has arrived.
  virtual Result<StreamReply> Stream(const Context& ctx, Request& request) = 0;
};

struct HttpConfiguration {
  std::shared_ptr<const connection::Authentication> Authentication = nullptr;
  std::shared_ptr<const connection::Endpoint> Endpoint = nullptr;
  // Sent and expected by default; the local cluster access uses
  // "application/json".
  std::string ContentType = "application/json";
  // Null: a new transport keeping at most 100 idle connections.
  std::shared_ptr<http::Transport> Transport = nullptr;
};

// Fails only when no transport is given and a new one cannot be made.
Result<std::shared_ptr<Connection>> NewHttpConnection(HttpConfiguration config);

// True when the error or one of its causes is a CorvaneError with this
// code (the error flag is not looked at).
bool IsCodeError(const Error& err, int code);

}  // namespace corvanesync::connection

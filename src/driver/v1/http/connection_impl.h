// The implementation types behind connection.h: the connection to one
// server endpoint, the authentication kinds and the connection that puts
// their credentials on every request. Only the driver's own sources include
// this header; callers work with the `Connection` interface.
//
// All of them are safe to use from several threads at once.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/semaphore.h"
#include "driver/v1/connection.h"
#include "driver/v1/http/connection.h"
#include "driver/v1/split_send.h"
#include "http/client/transport.h"

namespace corvanesync::driver::http {

// Sends to one server endpoint through the transport, at most `conn_limit`
// sends at a time (a non-positive limit: no cap).
class httpConnection final : public Connection,
                             public SplittableConnection,
                             public std::enable_shared_from_this<httpConnection> {
 public:
  httpConnection(std::string endpoint, ContentType content_type,
                 std::shared_ptr<corvanesync::http::Transport> transport, corvanesync::http::RedirectPolicy redirect,
                 int conn_limit);

  Result<std::shared_ptr<Response>> Do(const Context& ctx, Request& req) override;
  // Takes the send apart when a connection slot is free now (none free: no
  // value, send with Do, which waits for one); the send holds the slot.
  Result<std::optional<SplitSend>> Split(const Context& ctx, std::optional<MonoTime> deadline, Request& req) override;
  std::vector<std::string> Endpoints() const override { return {endpoint_}; }
  Result<std::unique_ptr<Request>> NewRequest(std::string_view method, std::string_view path) override;
  ProtocolSet Protocols() const override { return {ProtocolHTTP}; }
  Result<std::shared_ptr<Connection>> SetAuthentication(std::shared_ptr<const Authentication> auth) override;
  Status UnmarshalInto(const RawObject& data, const Target& target) override;
  Status UpdateEndpoints(std::span<const std::string>) override { return Ok(); }

  const std::string& String() const { return endpoint_; }

 private:
  // A send up to its transfer: the request as the transport takes it, and
  // the connection slot it holds meanwhile.
  struct outgoing {
    httpRequest* req;
    corvanesync::http::Request out;
    SemaphoreToken token;
  };
  // Takes `slot` as the send's connection slot; without one, waits for one.
  Result<outgoing> prepare(const Context& ctx, Request& req, std::optional<SemaphoreToken> slot = std::nullopt);
  // The reply (or error) that the transfer's answer makes.
  // `sent` names the request in errors.
  Result<std::shared_ptr<Response>> finish(const Context& ctx, httpRequest& req, const corvanesync::http::Request& sent,
                                           Result<corvanesync::http::Response> answer) const;

  std::string endpoint_;
  ContentType contentType_;
  std::shared_ptr<corvanesync::http::Transport> transport_;
  corvanesync::http::RedirectPolicy redirect_;
  std::unique_ptr<Semaphore> connPool_;
};

Result<std::shared_ptr<httpConnection>> newHTTPConnection(std::string_view endpoint, const ConnectionConfig& config);

// How an authentication kind puts its credentials on requests.
class httpAuthentication {
 public:
  virtual ~httpAuthentication() = default;
  virtual Status Configure(Request& req) = 0;
  // One-time preparation over the unauthenticated connection.
  virtual Status Prepare(const Context& ctx, Connection& conn) = 0;
};

// Sends through `conn` with `auth`'s credentials on every request, preparing
// the authentication (a JWT login) before the first send; a failed
// preparation is tried again by the next send.
class authenticatedConnection final : public Connection, public SplittableConnection {
 public:
  authenticatedConnection(std::shared_ptr<Connection> conn, std::shared_ptr<httpAuthentication> auth)
      : conn_(std::move(conn)), auth_(std::move(auth)) {}

  Result<std::shared_ptr<Response>> Do(const Context& ctx, Request& req) override;
  // Takes the send apart once the authentication is prepared (a login
  // still to be made is left to Do) and the wrapped connection can.
  Result<std::optional<SplitSend>> Split(const Context& ctx, std::optional<MonoTime> deadline, Request& req) override;
  std::vector<std::string> Endpoints() const override { return conn_->Endpoints(); }
  Result<std::unique_ptr<Request>> NewRequest(std::string_view method, std::string_view path) override;
  ProtocolSet Protocols() const override { return conn_->Protocols(); }
  // Replaces (does not stack on) the current authentication.
  Result<std::shared_ptr<Connection>> SetAuthentication(std::shared_ptr<const Authentication> auth) override;
  Status UnmarshalInto(const RawObject& data, const Target& target) override;
  Status UpdateEndpoints(std::span<const std::string> endpoints) override;

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<httpAuthentication> auth_;
  // One token: a send waiting for another's login still ends with its own
  // context.
  Semaphore prepareMutex_{1};
  std::atomic<uint32_t> prepared_{0};
};

Result<std::shared_ptr<Connection>> newAuthenticatedConnection(std::shared_ptr<Connection> conn,
                                                               std::shared_ptr<httpAuthentication> auth);

// The credential kinds. Basic and raw put a fixed Authorization value on
// every request; JWT logs in through "/_open/auth" once and sends the token.
std::shared_ptr<httpAuthentication> newBasicAuthentication(std::string_view user, std::string_view password);
std::shared_ptr<httpAuthentication> newRawAuthentication(std::string value);
std::shared_ptr<httpAuthentication> newJWTAuthentication(std::string user, std::string password);

}  // namespace corvanesync::driver::http

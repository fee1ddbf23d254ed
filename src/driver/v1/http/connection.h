// HTTP connections of the version-1 driver: one `httpConnection` per server
// endpoint, gathered under a cluster connection by `NewConnection`, with
// authentication added by wrapping (`SetAuthentication`) and resending left
// to a `RequestRepeater` (`RepeatConnection`).
//
// An httpConnection caps its concurrent sends with a fair semaphore
// (`ConnLimit`); a send waits for a token or for its context to end. Every
// request carries the driver's identification header. Replies are sorted by
// their content type: JSON (and the dump type, which is JSON lines) become
// JSON replies; the binary document format is not supported yet and fails
// with an "Unsupported content type" error; other types fail unless the
// reply is a 401 (a CorvaneError 401 with the body as message), empty (read
// as "{}") or the context holds a raw-response slot.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/certificates/tls_config.h"
#include "driver/v1/cluster/connection.h"
#include "driver/v1/connection.h"
#include "driver/v1/http/request.h"

namespace corvanesync::http {
class Transport;
enum class RedirectPolicy;
}  // namespace corvanesync::http

namespace corvanesync::driver::http {

inline constexpr int DefaultConnLimit = 32;
inline constexpr int DefaultMaxIdleConnsPerHost = 64;

struct ConnectionConfig {
  // Endpoint URLs; "tcp://" and "ssl://" stand for "http://" and "https://".
  std::vector<std::string> Endpoints{};
  std::optional<certificates::TLSClientConfig> TLSConfig{};
  // The transport to send with, shared by every endpoint; null makes one per
  // endpoint. A standard transport (http::NewTransport) is replaced by one
  // made like it with TLSConfig and at least 192 idle connections; another
  // kind is used as it is, without TLSConfig.
  std::shared_ptr<corvanesync::http::Transport> Transport{};
  // A redirect reply is returned as the reply. Wins over FailOnRedirect.
  bool DontFollowRedirect = false;
  // A redirect fails the send with a CorvaneError 302 "Redirect not allowed".
  bool FailOnRedirect = false;
  // The cluster connection's time for requests without deadline; 0 = 540 s.
  Duration DefaultTimeout{};
  driver::ContentType ContentType = ContentTypeJSON;
  // Most concurrent sends per endpoint: 0 means DefaultConnLimit, negative
  // means no limit.
  int ConnLimit = 0;
};

// A cluster connection over one httpConnection per endpoint.
Result<std::shared_ptr<Connection>> NewConnection(const ConnectionConfig& config);

// The transport that NewConnection's endpoint connections send with: the
// given one as described at ConnectionConfig::Transport, or a new standard
// one. A config holding the result gives connections that all share it.
// Fails only when the TLS settings cannot be used.
Result<std::shared_ptr<corvanesync::http::Transport>> SendingTransport(const ConnectionConfig& config);

// Decides whether a request is sent again (e.g. after renewing a token).
class RequestRepeater {
 public:
  virtual ~RequestRepeater() = default;
  virtual bool Repeat(Connection& conn, const std::shared_ptr<Response>& resp, const Error& err) = 0;
};

// "authentication not changed"
const Error& ErrAuthenticationNotChanged();

// Resends a clone of each request for as long as the repeater asks. The
// repeater may call SetAuthentication from inside Repeat: the lock is held
// only while the wrapped connection is taken, never while sending.
class RepeatConnection final : public Connection, public std::enable_shared_from_this<RepeatConnection> {
 public:
  RepeatConnection(std::shared_ptr<Connection> conn, std::shared_ptr<RequestRepeater> repeat)
      : conn_(std::move(conn)), repeat_(std::move(repeat)) {}

  Result<std::shared_ptr<Response>> Do(const Context& ctx, Request& req) override;
  std::vector<std::string> Endpoints() const override { return current()->Endpoints(); }
  Result<std::unique_ptr<Request>> NewRequest(std::string_view method, std::string_view path) override {
    return current()->NewRequest(method, path);
  }
  ProtocolSet Protocols() const override { return current()->Protocols(); }
  // Installs a new authentication on the wrapped connection; the same one
  // again gives this connection with ErrAuthenticationNotChanged.
  Result<std::shared_ptr<Connection>> SetAuthentication(std::shared_ptr<const Authentication> auth) override;
  Status UnmarshalInto(const RawObject& data, const Target& target) override {
    return current()->UnmarshalInto(data, target);
  }
  Status UpdateEndpoints(std::span<const std::string> endpoints) override {
    return current()->UpdateEndpoints(endpoints);
  }

 private:
  std::shared_ptr<Connection> current() const;

  mutable std::mutex mutex_;
  std::shared_ptr<const Authentication> auth_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<RequestRepeater> repeat_;
};

std::shared_ptr<RepeatConnection> NewRepeatConnection(std::shared_ptr<Connection> conn,
                                                      std::shared_ptr<RequestRepeater> repeat);

bool IsAuthenticationTheSame(const Authentication* a, const Authentication* b);

}  // namespace corvanesync::driver::http

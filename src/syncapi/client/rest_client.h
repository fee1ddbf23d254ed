// The REST client of the sync API: one client towards one peer (all masters
// of a cluster, or one worker), reached over a list of endpoints with
// failover.
//
// A call builds one request per endpoint and tries them in turn: the order
// is shuffled, the endpoint that answered last (the preferred host, for an
// hour after it became preferred) goes first, and each attempt gets an
// equal share of the call's time (the context's deadline, or 120 s). A
// temporary answer (status below 200, 408, 500 and above) moves on to the
// next endpoint, and so does a failure before any of the request was sent
// (connection refused, unknown host, failed TLS handshake), which also
// ends that endpoint's preference; a failure once bytes were sent, a
// timeout or any other answer ends the call, and any answer, an error
// one too, makes its endpoint the preferred one. Error answers become
// `StatusError`s (errors.h), 4xx marked
// permanent. When every endpoint answered temporarily the call fails with
// the 503 "All <n> servers responded with temporary failure with http
// status code: <code>".
//
// Every request carries "X-Allow-Forward-To-Leader: true", the client ID
// (when set) in "X-CorvaneSync-Client-ID" and one authorization: the
// bearer token of the call's context (WithBearerToken), else a sync JWT
// from the JWT secret, else the client's bearer token, else Basic
// credentials.
//
// Clients are safe for concurrent use and share their HTTP connection pools
// process-wide (http_client.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "syncapi/endpoint.h"
#include "syncapi/peer_api.h"
#include "syncapi/raw_answer.h"
#include "syncapi/sync_status.h"
#include "syncapi/tls_authentication.h"

namespace corvanesync::syncapi {

// The credentials a client sends; empty fields are unused. Holds secrets:
// never log it.
struct AuthenticationConfig {
  std::string JWTSecret = {};
  std::string BearerToken = {};
  std::string UserName = {};
  std::string Password = {};
};

// The TLS settings of a client's HTTP client. Server certificates are
// verified (against the CA of TLSAuth when it has one, else the system's
// roots) unless InsecureSkipVerify is set.
struct TLSConfig {
  bool InsecureSkipVerify = false;
  std::optional<syncapi::TLSAuthentication> TLSAuth = std::nullopt;
};

// One client towards one peer.
class API {
 public:
  virtual ~API() = default;
  // The connections belong to the process-wide pools; never fails.
  virtual corvanesync::Status Close() = 0;
  // The current endpoint list.
  virtual syncapi::Endpoint Endpoint() const = 0;
  // GET "/_api/health"; any 200 answer is healthy.
  virtual corvanesync::Status Health(const Context& ctx) = 0;
  // This client seen as a master's or a worker's client; it lives as long
  // as any of its views.
  virtual std::shared_ptr<MasterAPI> Master() = 0;
  virtual Result<syncapi::Role> Role(const Context& ctx) = 0;
  // Kept for callers that mark clients they hand out; every client's HTTP
  // client is shared already.
  virtual void SetShared() = 0;
  // Asks the masters for their current endpoint list and takes it when it
  // differs (order and paths ignored). When none of the list answers, asks
  // the endpoints of earlier lists (at most a few, the most recently named
  // first) and then those the client was given, one at a time, so that a
  // client whose masters all ended or moved finds those that took over; it
  // takes the list, if not empty, of the first that answers the role query,
  // with the client's credentials, as a master and, unless the client was
  // given it, names itself in the list. Never with fixed endpoints.
  // True when the list changed. Fails with "Failed to get master endpoints:
  // ..." (the list's error) or "Failed to parse master endpoints: ..." (the
  // list then stays).
  virtual Result<bool> SynchronizeMasterEndpoints(const Context& ctx) = 0;
  virtual Result<VersionInfo> Version(const Context& ctx) = 0;
  virtual std::shared_ptr<WorkerAPI> Worker() = 0;
  // GetDirectMQMessages of a master or a worker (the same route on both),
  // its 200 answer handed to `pass` as it arrives, not decoded; the call
  // fails when `pass` does. Any other answer fails as every operation's
  // does, without `pass`.
  virtual corvanesync::Status GetDirectMQMessagesRaw(const Context& ctx, const std::string& channelName,
                                                     const RawAnswerSink& pass) = 0;
};

// A context whose calls, through any client, carry `token` as their bearer
// token in place of the client's own credentials: callers with tokens of
// their own (topic tokens, a forwarded caller's token) share one client
// per peer instead of one per token.
Context WithBearerToken(const Context& ctx, std::string token);

// A client over `endpoints` (kept as given; each must parse as a URL, else
// "can not create URL's: ..."). `internal` selects the internal connection
// meter and the "internal" flag of the endpoint query. Without `tls` the
// HTTP client verifies servers against the system's roots. Fails when the
// TLS settings cannot be used ("could not create tls.Config from
// TLSConfig: ...").
Result<std::shared_ptr<API>> NewCorvaneSyncClient(syncapi::Endpoint endpoints, bool useFixedEndpoints, bool internal,
                                                  const TLSConfig* tls, AuthenticationConfig auth,
                                                  std::string clientID = {});

}  // namespace corvanesync::syncapi

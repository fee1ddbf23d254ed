/*
 * Builds a client on a configured connection and keeps that connection's endpoint list up to date.
 * NewClient settles authentication first, then wraps the connection, and starts the background
 * loop last, so every round runs on the authenticated connection. The loop and
 * SynchronizeEndpoints2 share one routine that fetches the list and hands it to the connection. A
 * mutex guards the loop's handle in both start and Close.
 */
#include "driver/v1/client.h"

#include "driver/v1/client_impl.h"
#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"
#include "driver/v1/util/endpoint.h"

namespace corvanesync::driver {
namespace {

struct endpointEntry {
  std::string Endpoint{};
};
CS_RECORD(endpointEntry, CS_FIELD(Endpoint, "endpoint"))

struct endpointsResponse {
  std::vector<endpointEntry> Endpoints{};
};
CS_RECORD(endpointsResponse, CS_FIELD(Endpoints, "endpoints"))

}  // namespace

Result<std::shared_ptr<Client>> NewClient(const ClientConfig& config) {
  if (!config.Connection) return Fail(WithStack(InvalidArgumentError("Connection is not set")));
  std::shared_ptr<driver::Connection> conn = config.Connection;
  if (config.Authentication) {
    // The call returns the connection to use from here on, so conn is replaced. On failure no
    // client or task exists yet.
    conn = CS_TRY(conn->SetAuthentication(config.Authentication), WithStack);
  }
  auto c = std::make_shared<client>(std::move(conn));
  if (config.SynchronizeEndpointsInterval > Duration::zero()) {
    CS_CHECK(
        c->startSynchronization(config.SynchronizeEndpointsInterval,
                                config.SynchronizeEndpointsClock ? *config.SynchronizeEndpointsClock : RealClock()),
        WithStack);
  }
  return std::shared_ptr<Client>(std::move(c));
}

Status synchronizeEndpoints(driver::Connection& conn, const Context& ctx, const std::string& database_name) {
  const std::string path =
      database_name.empty() ? "_api/cluster/endpoints" : "_db/" + pathEscape(database_name) + "/_api/cluster/endpoints";
  endpointsResponse reply;
  auto st =
      sendAndDecode(conn, ctx, {.method = "GET", .path = path, .accepted = {200}, .contextSettings = true}, reply);
  if (!st) {
    // Servers that do not offer or allow the list (single servers, older
    // versions, restricted users) keep the endpoints they were given.
    if (IsCorvaneErrorWithErrorNum(st.error(),
                                   {ErrHttpForbidden, ErrHttpInternal, 0, ErrNotImplemented, ErrForbidden})) {
      return Ok();
    }
    return Fail(WithStack(st.error()));
  }
  std::vector<std::string> endpoints;
  endpoints.reserve(reply.Endpoints.size());
  for (const auto& e : reply.Endpoints) endpoints.push_back(util::FixupEndpointURLScheme(e.Endpoint));
  // Reached only after a decoded 200 reply, so a failed request leaves the connection's list
  // untouched.
  CS_CHECK(conn.UpdateEndpoints(endpoints), WithStack);
  return Ok();
}

Status client::SynchronizeEndpoints2(const Context& ctx, const std::string& database_name) {
  return synchronizeEndpoints(*conn_, ctx, database_name);
}

Status client::startSynchronization(Duration interval, Clock& clock) {
  std::lock_guard lock(syncMu_);
  // The task holds the connection, not the client, so that the client's
  // end stops it.
  auto round = [conn = conn_, interval](const Context& ctx, Duration) {
    // A failed round keeps the endpoints it had; the next round retries.
    (void)synchronizeEndpoints(*conn, ctx, "");
    // True keeps the loop going, and the interval is the wait before the next round.
    return std::pair<bool, Duration>{true, interval};
  };
  // The zero delay makes the first round run at once instead of after one interval.
  sync_ = CS_TRY(loops::BackgroundLoop::Start(Background(), clock, Duration::zero(), std::move(round)), WithStack);
  return Ok();
}

void client::Close() {
  std::lock_guard lock(syncMu_);
  // Null when no positive interval was configured. The handle stays set after Stop, so a repeated
  // Close stops it again.
  if (sync_) sync_->Stop();
}

Result<std::shared_ptr<ClusterAPI>> client::Cluster(const Context& ctx) {
  auto role = CS_TRY(ServerRole(ctx), WithStack);
  // Only these three roles are refused; any other, an undefined one included, gets the cluster
  // API.
  if (role == ServerRoleSingle || role == ServerRoleSingleActive || role == ServerRoleSinglePassive) {
    return Fail(WithStack(newCorvaneError(412, 0, "Cluster expected, found SINGLE server")));
  }
  return std::make_shared<ClusterAPI>(conn_);
}

}  // namespace corvanesync::driver

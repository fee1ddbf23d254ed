/*
 * Decides for each request whether this master serves it, passes it to the leader or refuses it,
 * and checks the credentials that come with it. assertRunning makes the choice; for a forwarded
 * call, forwardContext then carries the caller's token along and logForwardError records a
 * failure. Leadership, endpoints, clients and tokens are all asked of the master at the time of
 * the call, so two calls in a row may get different answers.
 */
#include "master/api_gate.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/metrics/standard_metrics.h"
#include "syncapi/errors.h"
#include "syncapi/server/server.h"

namespace corvanesync::syncmaster {

namespace {

// Wrapping keeps the service-unavailable error in the chain while the message tells which
// condition refused the request.
Error unavailable(std::string message) { return errors::Wrap(syncapi::ServiceUnavailableError(), std::move(message)); }

}  // namespace

Result<std::shared_ptr<syncapi::API>> apiGate::assertRunning(const Context& ctx, bool allowForwarding) {
  // Success with a null pointer means "serve it here", so callers must test the pointer as well as
  // the result. This comes first so that a running leader serves whatever the forwarding settings
  // are.
  if (master_.IsLeaderRunning()) return std::shared_ptr<syncapi::API>();
  if (!allowForwarding) return Fail(unavailable("master not in running phase yet"));
  if (!server::IsForwardRequestAllowed(ctx)) return Fail(unavailable("request forwarding to leader is not allowed"));
  // Read once into a local, so that the checks below and the client all use the same endpoint even
  // if the leader changes meanwhile.
  const std::string leader = master_.getLeaderEndpoint();
  if (leader.empty()) return Fail(unavailable("master not in running phase and the list of endpoints is empty"));
  if (!boost::urls::parse_uri(leader)) {
    return Fail(unavailable(fmt::format("master not in running phase and could not parse the leader URL: {}", leader)));
  }
  // A leader still initializing (or already ending) its phase must not
  // send the request round to itself.
  if (leader == master_.Config().ServerEndpoint) {
    return Fail(unavailable(fmt::format("master not in running phase but it is still a leader: {}", leader)));
  }
  // One client per leader endpoint: the caller's token rides on each
  // request (forwardContext), never in the cache key.
  auto client = [&]() -> Result<std::shared_ptr<syncapi::API>> {
    // Inside the lambda CS_TRY leaves only the lambda, so a missing CA certificate and a failed
    // GetClient end in the same log line and 503 below.
    syncapi::TLSAuthentication tls;
    tls.CACertificate = CS_TRY(master_.CACertificate());
    return master_.clientCache().GetClient(syncapi::NewInternalEndpoints({leader}),
                                           syncapi::NewAuthentication(tls, master_.Config().MasterJWTSecret), false);
  }();
  // The cause goes to the log only; the caller's error does not include it.
  if (!client) {
    master_.masterLog().Warn().Err(client.error()).Msg("GetClient failed");
    return Fail(unavailable("master not in running phase and could create client to the leader"));
  }
  return client;
}

Context apiGate::forwardContext(const Context& ctx) {
  auto token = server::GetAuthToken(ctx);
  if (!token || token->empty()) return ctx;
  return syncapi::WithBearerToken(ctx, std::move(*token));
}

void apiGate::logForwardError(const Error& err, const syncapi::API& client, std::string_view action) const {
  if (!err) return;
  auto event = syncapi::IsStatusErrorWithCode(err, 401) ? master_.masterLog().Warn() : master_.masterLog().Debug();
  event.Err(err).Str("action", action);
  if (const syncapi::Endpoint endpoint = client.Endpoint(); !endpoint.IsEmpty()) event.Str("endpoint", endpoint[0]);
  event.Msg(syncapi::IsStatusErrorWithCode(err, 401) ? "Forwarding action failed because of unauthorized"
                                                     : "Forwarding action failed");
}

Status apiGate::VerifyBasicAuth(const std::string& userName, const std::string& password) {
  // Forwarding is switched off because only the running state matters here, so an empty background
  // context is enough.
  auto running = assertRunning(Background(), false);
  if (running || !master_.getLeaderEndpoint().empty()) {
    return master_.cluster().VerifyAdminRights(userName, password);
  }
  // Reached only when assertRunning failed, so running holds an error to wrap.
  return Fail(errors::Wrap(running.error(), "leader is not initialized"));
}

Status apiGate::checkAuthentication(const Context& ctx, bool isLeader, bool allowClientCertificate) {
  if (allowClientCertificate &&
      (server::IsClientCertAuthenticated(ctx) || (master_.Config().DisableTLS && server::IsAdmittedWithoutTLS(ctx)))) {
    return Ok();
  }
  if (auto token = server::GetAuthToken(ctx)) {
    // A non-leader accepts any non-empty token here, since the leader checks it after forwarding.
    // An empty one falls through to the 401.
    if (!isLeader && !token->empty()) return Ok();
    if (isLeader) {
      if (master_.directMQ().IsDirectMQTokenValid(*token)) return Ok();
      // The peer may hold a token of ours that lapsed or was replaced: let
      // the incoming side hand it a fresh one now.
      master_.synchronization().TriggerAuth();
    }
  }
  // A missing token, an empty one on a non-leader and one the leader refuses all end here and are
  // counted once each.
  metrics::AuthFailuresCounter().Inc();
  return Fail(syncapi::UnauthorizedError());
}

void apiGate::RenewalWithoutToken() {
  // Only the leader hands out tokens; the peer asks every master.
  if (master_.IsLeaderRunning()) master_.synchronization().TriggerTokenless();
}

}  // namespace corvanesync::syncmaster

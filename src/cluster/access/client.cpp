/*
 * Builds the local cluster client from a configuration: one connection per driver version, each
 * with its credentials and, when asked, a wrapper that renews them after a refusal.
 * InitCorvaneDBClient makes the connections, newClient turns them into driver clients, and
 * WrapClient adds the agency and replication handles on top. Both drivers take their credentials
 * from the same provider, which is asked again whenever a credential is built. The first step that
 * fails ends the construction with its error.
 */
#include "cluster/access/client.h"

#include "base/jwt/jwt.h"
#include "cluster/access/client_impl.h"
#include "cluster/access/errors.h"
#include "driver/v1/agency/connection.h"
#include "driver/v2/connection/authentication.h"
#include "driver/v2/connection/maglev.h"

namespace corvanesync::access {
namespace {

// The version-1 re-authentication: a request refused with 401 is sent
// again only when a fresh credential differs from the one in use, which
// the repeat connection judges (an unchanged one is refused there).
class reAuthRepeater final : public driver::http::RequestRepeater {
 public:
  explicit reAuthRepeater(ClientConfig config) : config_(std::move(config)) {}

  bool Repeat(driver::Connection& conn, const std::shared_ptr<driver::Response>& resp, const Error& err) override {
    // A refusal can arrive as a response with status 401 or as an error with that code, and resp
    // may be null, so both are tested. Other outcomes are not repeated.
    const bool refused = (resp && resp->StatusCode() == 401) || IsCorvaneErrorWithCode(err, 401);
    if (!refused) return false;
    const Result<std::string> header = config_.generateJWT();
    // Without a new credential there is nothing to repeat with, so the refusal stands.
    if (!header) return false;
    // An unchanged credential is refused by this call, which turns into false and so prevents a
    // pointless second request.
    return conn.SetAuthentication(driver::RawAuthentication(*header)).has_value();
  }

 private:
  const ClientConfig config_;
};

// Both kinds of connection take the same endpoints and transport; the flag decides just how
// requests are spread over the endpoints.
Result<std::shared_ptr<driver::Connection>> NewConnectionV1(const ClientConfig& config) {
  const driver::http::ConnectionConfig cc{.Endpoints = config.Endpoints, .Transport = config.Transport};
  return config.UseAgencyConnection ? driver::agency::NewAgencyConnection(cc) : driver::http::NewConnection(cc);
}

// Gives the version-1 driver the same choice as getAuthenticationV2 gives the other: a JWT header
// when there is a secret, otherwise user name and password.
Result<std::shared_ptr<const driver::Authentication>> AuthenticationV1(const ClientConfig& config) {
  const std::string secret = config.Auth->GetJWTSecret();
  if (secret.empty()) return driver::BasicAuthentication(config.Auth->GetUserName(), config.Auth->GetPassword());
  std::string header =
      CS_TRY_WRAP(jwt::CreateCorvanedJwtAuthorizationHeader(secret), "CreateCorvanedJwtAuthorizationHeader failed");
  return driver::RawAuthentication(header);
}

Result<std::shared_ptr<Client>> newClient(std::shared_ptr<driver::Connection> connection,
                                          std::shared_ptr<const driver::Authentication> authentication,
                                          Duration synchronizeEndpointsInterval,
                                          std::shared_ptr<connection::Connection> connectionV2) {
  auto c2 = ::corvanesync::corvanedb::Client::NewClient(std::move(connectionV2));
  auto c = CS_TRY(driver::NewClient({.Connection = std::move(connection),
                                     .Authentication = std::move(authentication),
                                     .SynchronizeEndpointsInterval = synchronizeEndpointsInterval}));
  return WrapClient(std::move(c), std::move(c2));
}

}  // namespace

// An empty result is a success and means that no secret is set; getAuthenticationV2 relies on this
// to fall back to basic authentication. A failure to build the token is an error instead, so it
// never leads to that fallback.
Result<std::string> ClientConfig::generateJWT() const {
  const std::string secret = Auth->GetJWTSecret();
  if (secret.empty()) return std::string();
  // The secret is not handed back to the provider: that would only race
  // with a provider that is replacing it at this moment.
  return CS_TRY(jwt::CreateCorvanedJwtAuthorizationHeader(secret));
}

Result<std::shared_ptr<const connection::Authentication>> ClientConfig::getAuthenticationV2() const {
  const std::string header = CS_TRY(generateJWT());
  if (!header.empty()) return connection::NewHeaderAuth(std::string(jwt::kAuthorizationHeader), header);
  return connection::NewBasicAuth(Auth->GetUserName(), Auth->GetPassword());
}

Result<std::shared_ptr<Client>> InitCorvaneDBClient(const ClientConfig& config) {
  InstallDriverErrorHooks();
  std::shared_ptr<driver::Connection> conn = CS_TRY_WRAP(NewConnectionV1(config), "failed to create connection");
  std::shared_ptr<const connection::Authentication> authV2 =
      CS_TRY_WRAP(config.getAuthenticationV2(), "Could not getAuthenticationV2");
  std::shared_ptr<connection::Endpoint> endpoints =
      CS_TRY_WRAP(connection::NewMaglevHashEndpoints(config.Endpoints, connection::RequestDBNameValueExtractor),
                  "NewMaglevHashEndpoints failed");
  std::shared_ptr<connection::Connection> connV2 =
      CS_TRY(connection::NewHttpConnection({.Authentication = authV2,
                                            .Endpoint = endpoints,
                                            .ContentType = "application/json",
                                            .Transport = config.Transport}));

  // Without re-authentication this plain connection is used as it is; otherwise the repeater is
  // wrapped around it.
  std::shared_ptr<driver::Connection> connV1 = conn;
  if (config.TryReAuth) {
    // The repeater keeps a copy of the configuration, but the copy points to the same provider, so
    // a secret replaced later is seen at the next refusal.
    connV1 = driver::http::NewRepeatConnection(connV1, std::make_shared<reAuthRepeater>(config));
    // Captures the configuration by value because the function outlives this call and the
    // reference passed to it.
    connV2 = connection::NewAuthenticationWrapper(
        [config](const Context&, connection::Connection&) { return config.getAuthenticationV2(); }, connV2);
  }
  std::shared_ptr<const driver::Authentication> authV1 = CS_TRY(AuthenticationV1(config));
  return newClient(std::move(connV1), std::move(authV1), config.SynchronizeEndpointsInterval, std::move(connV2));
}

Result<std::shared_ptr<Client>> WrapClient(std::shared_ptr<driver::Client> c,
                                           std::shared_ptr<::corvanesync::corvanedb::Client> c2) {
  // Must come before the handles are built, since both pointers are dereferenced for their
  // connections.
  if (!c || !c2) return Fail(errors::New("client is nil"));
  // Both handles are taken before the clients are moved into the result; after the move c and c2
  // would be null.
  auto agency = driver::agency::NewAgency(c->Connection());
  auto replication = NewReplication(c2->Connection());
  return std::make_shared<client>(std::move(c), std::move(c2), std::move(agency), std::move(replication));
}

}  // namespace corvanesync::access

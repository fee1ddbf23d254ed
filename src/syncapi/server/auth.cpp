/*
 * Decides whether a request to the sync REST server may proceed and what is recorded about its
 * sender. `auth` walks an ordered list of authenticators through `Authenticate`; the first that
 * admits ends the walk with a context derived from the request's own, to which it has added what
 * it learned, such as the kind of credential, the token, the user name or the certificate's names.
 * Operations and loggers read those values back from that context. When the request is not
 * admitted, `auth` writes the error answer itself.
 */
#include "base/certificates/tls_config.h"
#include "base/jwt/jwt.h"
#include "base/metrics/standard_metrics.h"
#include "base/utils/base64.h"
#include "base/utils/strings.h"
#include "syncapi/errors.h"
#include "syncapi/server/respond.h"
#include "syncapi/server/server_impl.h"

namespace corvanesync::server {

namespace {

// For the plain bearer cases; jwtAuth sets the two values itself, because its kind is "jwt" and
// its token is optional.
Context WithToken(const Context& ctx, std::string token) {
  return WithValue(WithValue(ctx, ctxAuthTypeKey, std::string("token")), ctxAuthTokenKey, std::move(token));
}

}  // namespace

// A token returned from here is not empty: the header is trimmed first, so "Bearer    " shrinks to
// 6 characters, fails the length check and reads as a missing prefix. The scheme matches in any
// letter case.
Result<std::string> getBearerToken(const httpserver::Request& req) {
  const std::string header = req.header.Get("Authorization");
  std::string_view h = utils::TrimSpace(header);
  if (h.empty()) return Fail(errors::New("No Authorization found"));
  if (h.size() < 7 || !utils::HasPrefixFold(h, "bearer ")) return Fail(errors::New("No bearer prefix"));
  return std::string(utils::TrimSpace(h.substr(7)));
}

Result<Context> Server::Impl::Authenticate(Authenticator a, const Context& ctx, const httpserver::Request& req,
                                           const httpserver::Params& params) const {
  switch (a) {
    case Authenticator::jwtAuth:
      return jwtAuth(ctx, req);
    case Authenticator::tokenAuth:
      return tokenAuth(ctx, req, config.BearerToken);
    case Authenticator::monitoringTokenAuth:
      return tokenAuth(ctx, req, config.MonitoringBearerToken);
    case Authenticator::directMQTokenWorkerAuth:
      return directMQTokenWorkerAuth(ctx, req, params);
    // Asks only that a bearer token is present; its value is compared with nothing here and
    // travels in the context.
    case Authenticator::directMQAnyTokenAuth: {
      auto token = CS_TRY_WRAP(getBearerToken(req), "getBearerToken failed");
      return WithToken(ctx, std::move(token));
    }
    case Authenticator::directMQRenewalTokenAuth: {
      auto token = getBearerToken(req);
      if (!token) {
        // The hook hears only of requests without any credential. A Basic header or a bare
        // "Bearer" fails above as well, but is not blank. The request is refused either way.
        if (deps.RenewalWithoutToken && utils::TrimSpace(req.header.Get("Authorization")).empty()) {
          deps.RenewalWithoutToken();
        }
        return Fail(errors::Wrap(token.error(), "getBearerToken failed"));
      }
      return WithToken(ctx, std::move(*token));
    }
    case Authenticator::basicAuth:
      return basicAuth(ctx, req);
    case Authenticator::clientCertAuth:
      return clientCertAuth(ctx, req);
  }
  return Fail(errors::New("unknown authenticator"));
}

Result<Context> Server::Impl::jwtAuth(const Context& ctx, const httpserver::Request& req) const {
  // An unset secret turns this method off before the header is looked at.
  if (config.JWTSecret.empty()) return Fail(errors::New("JWT authentication not allowed"));
  CS_CHECK_WRAP(jwt::VerifyCorvaneSyncJwtAuthorization(req.header.Get("Authorization"), config.JWTSecret, clock),
                "VerifyCorvaneSyncJwtHeader failed");
  Context out = WithValue(ctx, ctxAuthTypeKey, std::string("jwt"));
  // The request is already admitted at this point, so a token that cannot be extracted leaves the
  // context with the kind alone.
  if (auto token = getBearerToken(req)) out = WithValue(out, ctxAuthTokenKey, std::move(*token));
  return out;
}

Result<Context> Server::Impl::tokenAuth(const Context& ctx, const httpserver::Request& req,
                                        const std::string& want) const {
  // An empty configured token means the method is off, not that an empty token matches.
  if (want.empty()) return Fail(errors::New("Bearer token authentication not allowed"));
  auto token = CS_TRY_WRAP(getBearerToken(req), "getBearerToken failed");
  if (!utils::ConstantTimeEqual(token, want)) return Fail(errors::New("Invalid token"));
  return WithToken(ctx, std::move(token));
}

Result<Context> Server::Impl::directMQTokenWorkerAuth(const Context& ctx, const httpserver::Request& req,
                                                      const httpserver::Params& params) const {
  // The "name" parameter arrives percent-decoded, so a path with `ch%2F1` asks the worker about
  // channel `ch/1`.
  auto token = CS_TRY_WRAP(getBearerToken(req), "getBearerToken failed");
  // The route exists only on a worker's server.
  if (deps.Worker == nullptr || !deps.Worker->IsDirectMQTokenValid(params.Get("name"), token)) {
    return Fail(errors::New("Invalid token"));
  }
  return WithToken(ctx, std::move(token));
}

Result<Context> Server::Impl::basicAuth(const Context& ctx, const httpserver::Request& req) const {
  if (!deps.VerifyBasicAuth) return Fail(errors::New("Basic authentication not allowed"));
  const std::string header = req.header.Get("Authorization");
  std::string_view h = utils::TrimSpace(header);
  if (h.empty()) return Fail(errors::New("No Authorization found"));
  if (h.size() < 6 || !utils::HasPrefixFold(h, "basic ")) return Fail(errors::New("No basic prefix"));
  std::string plain;
  size_t bad = 0;
  if (!base64::Decode(utils::TrimSpace(h.substr(6)), plain, bad)) {
    return Fail(errors::Newf("base64 decoding failed: illegal base64 data at input byte {}", bad));
  }
  // Splits at the first colon, so a password may hold more of them: "admin:pa:ss" gives user
  // "admin" and password "pa:ss".
  size_t colon = plain.find(':');
  if (colon == std::string::npos) return Fail(errors::New("invalid plain text format"));
  std::string user = plain.substr(0, colon);
  // Wrapping keeps the cause, which lets `auth` still recognize a service-unavailable failure of
  // the check.
  CS_CHECK_WRAP(deps.VerifyBasicAuth(user, plain.substr(colon + 1)), "VerifyBasicAuth failed");
  return WithValue(WithValue(ctx, ctxAuthTypeKey, std::string("basic")), ctxUserNameKey, std::move(user));
}

Result<Context> Server::Impl::clientCertAuth(const Context& ctx, const httpserver::Request& req) const {
  // Without TLS there is no certificate to check. A listener that any
  // local process can reach must then not take the want of one for a
  // credential: only what the process itself hands over (the tunnel's
  // streams, which carry the platform's certified calls) passes.
  if (config.DisableTLS) {
    if (config.InProcessOnlyWithoutTLS && !req.in_process) return Fail(errors::New("No TLS in request"));
    return WithValue(ctx, ctxAdmittedWithoutTLSKey, true);
  }
  if (config.ClientCACertificate.empty()) return Fail(errors::New("Client certificate authentication not allowed"));
  if (!req.tls) return Fail(errors::New("No TLS in request"));
  if (req.peer_certificates.empty()) return Fail(errors::New("No verified certificate chains"));
  std::vector<std::string> hosts;
  std::vector<std::string> emails;
  for (const std::string& pem : req.peer_certificates) {
    auto pool = certificates::LoadCertPool(pem);
    if (!pool || !*pool) continue;
    for (const auto& cert : (*pool)->Certificates) {
      // Hosts and e-mail addresses are filled independently, each from the first certificate that
      // has any; later certificates do not add to them.
      if (hosts.empty()) hosts = cert.DNSNames();
      if (emails.empty()) emails = cert.EmailAddresses();
    }
  }
  Context out = WithValue(ctx, ctxAuthTypeKey, std::string("client-cert"));
  out = WithValue(out, ctxHostsKey, std::move(hosts));
  return WithValue(out, ctxEmailAddressesKey, std::move(emails));
}

// An empty result means the answer has already been written to `c.w`, so the caller has nothing
// left to send.
std::optional<Context> Server::Impl::auth(const std::vector<Authenticator>& list, const Call& c) const {
  Error last;
  for (Authenticator a : list) {
    auto admitted = Authenticate(a, c.ctx, c.req, c.params);
    if (admitted) return std::move(*admitted);
    last = admitted.error();
    // The credential could not be checked at all: say so at once instead
    // of refusing it.
    if (syncapi::IsServiceUnavailable(last)) {
      handleError(c.w, last);
      return std::nullopt;
    }
  }
  // Counted once per refused request, however many authenticators it failed. The 503 path returns
  // earlier and leaves the counter alone.
  metrics::AuthFailuresCounter().Inc();
  // The text is the last authenticator's reason followed by the cause, as in "Invalid token:
  // unauthorized".
  handleError(c.w, errors::Wrap(syncapi::UnauthorizedError(), last.Message()));
  return std::nullopt;
}

}  // namespace corvanesync::server

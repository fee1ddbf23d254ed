/*
 * Decides who a request's Authorization header speaks for, and issues the tokens that can be sent
 * in it. Basic credentials are checked against the user store; a bearer token must verify against
 * the active or a passive secret, and its claims then tell a superuser from a named user. New
 * tokens are signed with the active secret only. The mutex covers both kinds of secret, which can
 * be replaced while requests are being answered.
 */
#include "fakecluster/auth.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "base/jwt/jwt.h"
#include "base/utils/base64.h"
#include "base/utils/strings.h"

namespace corvanesync::fakecluster {
namespace {

std::string RandomSecret() {
  unsigned char buf[24];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    // The secret only has to differ between runs; fall back on the clock.
    return fmt::format("fakecluster-{}", std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // Two hex digits per byte, so 48 characters.
  std::string out;
  for (unsigned char c : buf) out += fmt::format("{:02x}", c);
  return out;
}

ApiError Unauthorized() { return ApiError{401, kErrHttpUnauthorized, "not authorized to execute this action"}; }

}  // namespace

// The clock is kept by reference and must outlive this object. An empty secret asks for a random
// one.
Authenticator::Authenticator(Clock& clock, std::string secret, std::chrono::seconds token_ttl)
    : clock_(clock), token_ttl_(token_ttl), active_(secret.empty() ? RandomSecret() : std::move(secret)) {}

// Replaces both sets at once. The former active secret is not kept by itself: tokens signed with
// it go on working only if the caller lists it as passive. On failure nothing has changed.
Status Authenticator::SetSecrets(std::string active, std::vector<std::string> passive) {
  if (active.empty()) return Fail(errors::New("the active JWT secret must not be empty"));
  std::erase(passive, std::string());
  std::lock_guard lock(mu_);
  active_ = std::move(active);
  passive_ = std::move(passive);
  return Ok();
}

std::string Authenticator::ActiveSecret() const {
  std::lock_guard lock(mu_);
  return active_;
}

ApiResult<Principal> Authenticator::Authenticate(std::string_view authorization, const UserStore& users) const {
  while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
  if (authorization.size() > 6 && utils::HasPrefixFold(authorization, "basic ")) {
    std::string decoded;
    std::size_t bad = 0;
    if (!base64::Decode(authorization.substr(6), decoded, bad)) return std::unexpected(Unauthorized());
    // Splits at the first colon, so a password may contain more of them: "ann:a:b" is user ann
    // with password "a:b".
    auto colon = decoded.find(':');
    if (colon == std::string::npos) return std::unexpected(Unauthorized());
    std::string user = decoded.substr(0, colon);
    if (!users.CheckPassword(user, std::string_view(decoded).substr(colon + 1))) return std::unexpected(Unauthorized());
    return Principal{.superuser = false, .user = user};
  }
  if (authorization.size() <= 7 || !utils::HasPrefixFold(authorization, "bearer ")) {
    return std::unexpected(Unauthorized());
  }
  std::vector<std::string> secrets;
  {
    // Copies the secrets so that the verification runs without the lock; the active one is tried
    // first.
    std::lock_guard lock(mu_);
    secrets = passive_;
    secrets.insert(secrets.begin(), active_);
  }
  bool verified = false;
  for (const auto& secret : secrets) {
    if (jwt::VerifyCorvaneSyncJwtAuthorization(authorization, secret, clock_)) {
      verified = true;
      break;
    }
  }
  if (!verified) return std::unexpected(Unauthorized());
  // The signature held, so the payload is ours to read.
  std::string_view token = authorization.substr(7);
  // The payload lies between the two dots: for "h.p.s" they are at 1 and 3, which cuts out "p".
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  auto payload = base64::DecodeURL(token.substr(first + 1, second - first - 1));
  // Parses without exceptions. A payload that cannot be decoded or parsed gives a value that is no
  // object, and so a 401.
  auto claims = nlohmann::json::parse(payload.value_or(""), nullptr, false);
  if (!claims.is_object()) return std::unexpected(Unauthorized());
  auto user = claims.find("preferred_username");
  // A verified token that names no user is a superuser's.
  if (user == claims.end()) return Principal{.superuser = true, .user = {}};
  if (!user->is_string()) return std::unexpected(Unauthorized());
  auto record = users.Get(user->get<std::string>());
  // Looked up on every request, so deactivating a user also stops tokens that have not expired.
  if (!record || !record->active) return std::unexpected(Unauthorized());
  return Principal{.superuser = false, .user = record->name};
}

Result<std::string> Authenticator::IssueToken(std::string_view user) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // Times are in whole seconds: issued at 1000 with a lifetime of 60, a token expires at 1060.
  nlohmann::json claims = {
      {"preferred_username", std::string(user)}, {"iss", "corvanedb"}, {"iat", now}, {"exp", now + token_ttl_.count()}};
  return jwt::SignToken(claims.dump(), ActiveSecret());
}

}  // namespace corvanesync::fakecluster

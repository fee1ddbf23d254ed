// JWT authorization headers: HMAC-signed JSON Web Tokens (compact form)
// that the database servers and the sync REST API accept.
//
// The header value is "bearer " followed by the token; the header is
// "Authorization". Tokens made here carry {"alg":"HS256","typ":"JWT"} and
// the claims "iss" and "server_id", no expiry and no issue time.
// No error message or log line holds a secret or a token.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/runtime/clock.h"

namespace corvanesync::jwt {

inline constexpr std::string_view kAuthorizationHeader = "Authorization";

// The database servers' header value ("iss" "corvanedb"); the empty string
// and no error for an empty secret (the caller then sends no token).
Result<std::string> CreateCorvanedJwtAuthorizationHeader(std::string_view jwtSecret);

// The sync API's header value ("iss" "corvanesync"); the empty string for
// an empty secret.
Result<std::string> CreateCorvaneSyncJwtAuthorizationHeader(std::string_view jwtSecret);

// Checks an "Authorization" header value (empty when the request has none):
// "No Authorization found" when blank, "No bearer prefix" unless it starts
// with "bearer " in any case, then the token after those 7 characters,
// trimmed, must be signed with `jwtSecret` under the HMAC algorithm its
// header names (HS256, HS384 or HS512; any other, "none" included, is
// refused), and its "exp", "nbf" and "iat" claims, when present, must hold
// at `clock.Now()`. An empty secret accepts everything.
Status VerifyCorvaneSyncJwtAuthorization(std::string_view authorization, std::string_view jwtSecret,
                                         const Clock& clock = RealClock());

// A signed compact token of the given claims object (JSON text) under
// "HS256", "HS384" or "HS512"; for callers and tests that need tokens of
// another shape.
Result<std::string> SignToken(std::string_view claimsJson, std::string_view jwtSecret, std::string_view alg = "HS256");

// What the request forms below need of an HTTP request.
template <class R>
concept HeaderWritable = requires(R& r, std::string_view name, std::string value) {
  r.SetHeader(name, value);
};
template <class R>
concept HeaderReadable = requires(const R& r, std::string_view name) {
  { r.Header(name) } -> std::convertible_to<std::string_view>;
};

// With a non-empty secret, sets the request's "Authorization" header
// (replacing any value) to the sync API header value; with an empty secret,
// leaves the request unchanged.
template <HeaderWritable Request>
Status AddCorvaneSyncJwtHeader(Request& request, std::string_view jwtSecret) {
  if (jwtSecret.empty()) return Ok();
  std::string value = CS_TRY(CreateCorvaneSyncJwtAuthorizationHeader(jwtSecret));
  request.SetHeader(kAuthorizationHeader, std::move(value));
  return Ok();
}

// VerifyCorvaneSyncJwtAuthorization of the request's "Authorization" header.
template <HeaderReadable Request>
Status VerifyCorvaneSyncJwtHeader(const Request& request, std::string_view jwtSecret,
                                  const Clock& clock = RealClock()) {
  if (jwtSecret.empty()) return Ok();
  const auto& header = request.Header(kAuthorizationHeader);
  CS_CHECK(VerifyCorvaneSyncJwtAuthorization(std::string_view(header), jwtSecret, clock));
  return Ok();
}

}  // namespace corvanesync::jwt

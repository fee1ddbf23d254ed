/*
 * Makes and checks compact HMAC tokens: base64url header, claims and signature joined by dots.
 * Signing and checking share DigestOf, which picks the digest for an algorithm name, and Hmac,
 * which runs over the text before the second dot. Making a header goes through CreateHeaderValue
 * to SignToken. Checking strips the prefix, then VerifyToken tests the shape, the algorithm, the
 * signature and last the time claims. An empty secret turns both paths off before they reach a
 * token, but SignToken itself has no such shortcut and signs with an empty key.
 */
#include "base/jwt/jwt.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "base/utils/base64.h"
#include "base/utils/strings.h"

namespace corvanesync::jwt {

namespace {

// The match is exact, so "hs256" gives null, and both callers turn null into an error before they
// reach Hmac. A row added here widens what is signed and what is accepted at once.
const char* DigestOf(std::string_view alg) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 3> kAlgs = {
      {{"HS256", "SHA256"}, {"HS384", "SHA384"}, {"HS512", "SHA512"}}};
  for (const auto& [name, digest] : kAlgs) {
    if (name == alg) return digest;
  }
  return nullptr;
}

// Returns the raw MAC bytes, not text: 32 for SHA256, 64 for SHA512. The caller must encode them
// before they go into a token.
Result<std::string> Hmac(const char* digest, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  size_t len = 0;
  // A zero-length key is still a key; OpenSSL wants a non-null pointer.
  static const unsigned char kEmpty = 0;
  const auto* key_bytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key_bytes, key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), mac.size(),
                &len) == nullptr) {
    // OpenSSL queues errors per thread; an entry left behind could be taken for the failure of a
    // later call.
    ERR_clear_error();
    return Fail(errors::New("failed to compute the token signature"));
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

Result<std::string> CreateHeaderValue(std::string_view issuer, std::string_view jwtSecret) {
  if (jwtSecret.empty()) return std::string();
  nlohmann::ordered_json claims;
  claims["iss"] = issuer;
  claims["server_id"] = "foo";
  const std::string token = CS_TRY(SignToken(claims.dump(), jwtSecret));
  return "bearer " + token;
}

// Parses a JSON object; nullopt for anything else. The parse error's text
// is dropped: it could quote the token's content.
std::optional<nlohmann::json> ParseObject(std::string_view text) {
  // With exceptions off, bad syntax yields a discarded value, which is not an object, so the one
  // test below also covers arrays, numbers and broken text.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

// The registered time claims, compared in whole seconds as issuers write
// them. A claim that is present but not a number makes the token invalid.
Status CheckTimeClaims(const nlohmann::json& claims, const Clock& clock) {
  const double now =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
  struct Rule {
    const char* claim;
    bool (*holds)(double now, double value);
    const char* message;
  };
  static constexpr std::array<Rule, 3> kRules = {{
      {"exp", [](double now, double v) { return now <= v; }, "token is expired"},
      {"nbf", [](double now, double v) { return now >= v; }, "token is not valid yet"},
      {"iat", [](double now, double v) { return now >= v; }, "token used before issued"},
  }};
  for (const Rule& rule : kRules) {
    const auto it = claims.find(rule.claim);
    if (it == claims.end()) continue;
    if (!it->is_number() || std::isnan(it->get<double>())) {
      return Fail(errors::Newf("token has an invalid \"{}\" claim", rule.claim));
    }
    // The bounds are inclusive and the fraction is dropped: at second 160, an "iat" of 160.9
    // becomes 160 and holds, and an "exp" of 160.9 fails from second 161 on.
    if (!rule.holds(now, std::floor(it->get<double>()))) return Fail(errors::New(rule.message));
  }
  return Ok();
}

Status VerifyToken(std::string_view token, std::string_view jwtSecret, const Clock& clock) {
  const size_t dot1 = token.find('.');
  // A missing first dot is carried on as npos, so the test below covers both too few and too many:
  // "a.b" has no dot2, "a.b.c.d" has a third dot.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail(errors::New("token contains an invalid number of segments"));
  }
  const auto header_json = base64::DecodeURL(token.substr(0, dot1));
  const auto header = header_json ? ParseObject(*header_json) : std::nullopt;
  if (!header) return Fail(errors::New("token is malformed: invalid header"));
  // For "ab.cd.ef", dot1 is 2 and dot2 is 5, so the claims are the 2 characters from index 3.
  const auto claims_json = base64::DecodeURL(token.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto claims = claims_json ? ParseObject(*claims_json) : std::nullopt;
  if (!claims) return Fail(errors::New("token is malformed: invalid claims"));

  const auto alg = header->find("alg");
  // The token names its own algorithm, but only from the HMAC table; a missing or non-string "alg"
  // ends as null too.
  const char* digest = alg != header->end() && alg->is_string() ? DigestOf(alg->get<std::string>()) : nullptr;
  if (digest == nullptr) return Fail(errors::New("token is unverifiable: signing method is not an accepted HMAC"));

  const auto signature = base64::DecodeURL(token.substr(dot2 + 1));
  if (!signature) return Fail(errors::New("token is malformed: invalid signature encoding"));
  // The MAC covers the segments as received, not JSON written anew, so another issuer's key order
  // or spacing does no harm.
  const std::string expected = CS_TRY(Hmac(digest, jwtSecret, token.substr(0, dot2)));
  // The sizes must be compared first, because CRYPTO_memcmp reads expected.size() bytes from both
  // sides. Its running time does not tell where the bytes differ.
  if (signature->size() != expected.size() || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return Fail(errors::New("signature is invalid"));
  }
  return CheckTimeClaims(*claims, clock);
}

}  // namespace

// The claims text is encoded as given, without parsing; text that is not a JSON object still gets
// signed, but VerifyToken refuses it.
Result<std::string> SignToken(std::string_view claimsJson, std::string_view jwtSecret, std::string_view alg) {
  const char* digest = DigestOf(alg);
  if (digest == nullptr) return Fail(errors::Newf("signing method {} is not supported", alg));
  nlohmann::ordered_json header;
  header["alg"] = alg;
  header["typ"] = "JWT";
  const std::string signing_input = base64::EncodeURL(header.dump()) + "." + base64::EncodeURL(claimsJson);
  const std::string mac = CS_TRY(Hmac(digest, jwtSecret, signing_input));
  return signing_input + "." + base64::EncodeURL(mac);
}

Result<std::string> CreateCorvanedJwtAuthorizationHeader(std::string_view jwtSecret) {
  return CS_TRY(CreateHeaderValue("corvanedb", jwtSecret));
}

Result<std::string> CreateCorvaneSyncJwtAuthorizationHeader(std::string_view jwtSecret) {
  return CS_TRY(CreateHeaderValue("corvanesync", jwtSecret));
}

Status VerifyCorvaneSyncJwtAuthorization(std::string_view authorization, std::string_view jwtSecret,
                                         const Clock& clock) {
  if (jwtSecret.empty()) return Ok();
  // Trimming comes before the prefix test, so a bare "bearer " shrinks to "bearer" and is refused
  // for its prefix, not for its segments.
  const std::string_view header = utils::TrimSpace(authorization);
  if (header.empty()) return Fail(errors::New("No Authorization found"));
  constexpr std::string_view kPrefix = "bearer ";
  if (!utils::HasPrefixFold(header, kPrefix)) return Fail(errors::New("No bearer prefix"));
  if (auto verified = VerifyToken(utils::TrimSpace(header.substr(kPrefix.size())), jwtSecret, clock); !verified) {
    return Fail(errors::WithStack(verified.error()));
  }
  return Ok();
}

}  // namespace corvanesync::jwt

// JWT authorization on the sync API: a peer's "Authorization" value is
// checked against the secret (first byte even); or (odd) the input is the
// claims of a token signed here, which must then verify whenever the
// claims are an object without time claims, and never once its signature
// is changed.
#include <string>

#include <nlohmann/json.hpp>

#include "base/jwt/jwt.h"
#include "base/runtime/clock.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvanesync;
  constexpr std::string_view kSecret = "fuzzed-jwt-secret";
  const ManualClock clock;
  fuzz::FuzzInput in(data, size);
  if (in.TakeByte() % 2 == 0) {
    (void)jwt::VerifyCorvaneSyncJwtAuthorization(in.Rest(), kSecret, clock);
    return 0;
  }
  const std::string_view claims = in.Rest();
  auto token = jwt::SignToken(claims, kSecret);
  CS_FUZZ_CHECK(token.has_value());
  const auto verified = jwt::VerifyCorvaneSyncJwtAuthorization("Bearer " + *token, kSecret, clock);
  const auto parsed = nlohmann::json::parse(claims, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object() && !parsed.contains("exp") && !parsed.contains("nbf") && !parsed.contains("iat")) {
    CS_FUZZ_CHECK(verified.has_value());
  }
  std::string forged = *token;
  char& signatureStart = forged[forged.rfind('.') + 1];
  signatureStart = signatureStart == 'A' ? 'B' : 'A';
  CS_FUZZ_CHECK(!jwt::VerifyCorvaneSyncJwtAuthorization("bearer " + forged, kSecret, clock).has_value());
  return 0;
}

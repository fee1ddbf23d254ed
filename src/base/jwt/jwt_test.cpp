/*
 * Tests the token functions both directly and through a fake request. Segment and the two
 * base64url helpers take tokens apart and build altered ones; they go through OpenSSL instead of
 * the project's own base64 code, so an encoding error there is not mirrored here. The tests cover
 * the exact bytes made, the empty secret, accepted spellings of the prefix, refusals with their
 * messages, the time claims and the longer digests. Time checks use a clock that the test moves by
 * hand, so their outcome does not depend on when they run.
 */
#include "base/jwt/jwt.h"

#include <gtest/gtest.h>

#include <map>

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace corvanesync::jwt {
namespace {

using namespace std::chrono_literals;

// A request as the HTTP layers present one to these functions.
struct FakeRequest {
  // std::less<> lets find take a string_view without building a string. Names are matched with
  // their case, unlike in real HTTP.
  std::map<std::string, std::string, std::less<>> headers;
  void SetHeader(std::string_view name, std::string value) { headers[std::string(name)] = std::move(value); }
  // Returns a copy; VerifyCorvaneSyncJwtHeader binds it to a const reference, which keeps it alive
  // while a view of it is read.
  std::string Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Skips `index` dots, then takes the text up to the next one. For "a.b.c" and index 2, begin goes
// 0, 2, 4 and the result is "c": no dot follows, and substr clamps the huge length. The token must
// hold at least `index` dots.
std::string Segment(const std::string& token, int index) {
  size_t begin = 0;
  for (int i = 0; i < index; ++i) begin = token.find('.', begin) + 1;
  return token.substr(begin, token.find('.', begin) - begin);
}

// Takes unpadded base64url that must be valid, as there is no error return.
std::string Base64UrlDecode(std::string in) {
  // EVP_DecodeBlock knows only the standard alphabet and whole groups of four, hence the mapping
  // and the padding.
  for (char& c : in) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (in.size() % 4 != 0) in += '=';
  std::string out(in.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes. "YQ" becomes "YQ==", which decodes to 3
  // bytes; less the 2 padding characters, "a" is left.
  out.resize(static_cast<size_t>(n) - std::count(in.begin(), in.end(), '='));
  return out;
}

std::string Base64UrlEncode(const std::string& in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 5 bytes need 4 * 2 + 1 = 9. The resize below drops that NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Compares the decoded JSON as text, not as parsed values, so a change in key order or spacing
// fails here as well.
TEST(JwtHeaders, TokensHaveTheFixedHeaderAndClaimsInOrder) {
  auto db = CreateCorvanedJwtAuthorizationHeader("s3cret");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->starts_with("bearer "));
  const std::string token = db->substr(7);
  EXPECT_EQ(Base64UrlDecode(Segment(token, 0)), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(Base64UrlDecode(Segment(token, 1)), R"({"iss":"corvanedb","server_id":"foo"})");

  FakeRequest request;
  // An older value is set first to show that AddCorvaneSyncJwtHeader replaces it instead of adding
  // to it.
  request.SetHeader("Authorization", "Basic old");
  ASSERT_TRUE(AddCorvaneSyncJwtHeader(request, "s3cret"));
  const std::string sync = request.Header("Authorization");
  ASSERT_TRUE(sync.starts_with("bearer "));
  EXPECT_EQ(Base64UrlDecode(Segment(sync.substr(7), 1)), R"({"iss":"corvanesync","server_id":"foo"})");
  // The signature is HMAC-SHA-256 of "header.claims" under the secret.
  const std::string signing_input = sync.substr(7, sync.rfind('.') - 7);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // Computed with OpenSSL's HMAC directly, so the expected value owes nothing to the code under
  // test. The 6 is the length of "s3cret".
  HMAC(EVP_sha256(), "s3cret", 6, reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(),
       mac, &mac_len);
  EXPECT_EQ(Segment(sync.substr(7), 2), Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), mac_len)));
}

// The header map must stay empty: a request without a token differs from one with an empty
// "Authorization" value.
TEST(JwtHeaders, EmptySecretMeansNoTokenAndNoCheck) {
  auto db = CreateCorvanedJwtAuthorizationHeader("");
  ASSERT_TRUE(db);
  EXPECT_EQ(*db, "");
  FakeRequest request;
  ASSERT_TRUE(AddCorvaneSyncJwtHeader(request, ""));
  EXPECT_TRUE(request.headers.empty());
  EXPECT_TRUE(VerifyCorvaneSyncJwtHeader(request, ""));
}

TEST(JwtHeaders, RoundTripAcceptsTheSameSecretUnderEitherPrefixSpelling) {
  FakeRequest request;
  ASSERT_TRUE(AddCorvaneSyncJwtHeader(request, "s3cret"));
  const std::string token = request.Header("Authorization").substr(7);
  // The three spellings vary the case of the prefix, the number of blanks after it and the white
  // space around the whole value.
  for (const std::string& header : {"bearer " + token, "Bearer  " + token, "  BEARER " + token + " \t"}) {
    FakeRequest incoming;
    incoming.SetHeader("Authorization", header);
    auto verified = VerifyCorvaneSyncJwtHeader(incoming, "s3cret");
    EXPECT_TRUE(verified) << header << ": " << verified.error().Message();
  }
}

// The messages show how far a value gets: a token with several faults is refused for the first one
// that VerifyToken meets.
TEST(JwtHeaders, RefusalsAndTheirMessages) {
  const std::string secret = "s3cret-value";
  FakeRequest request;
  ASSERT_TRUE(AddCorvaneSyncJwtHeader(request, secret));
  const std::string token = request.Header("Authorization").substr(7);
  const std::string header = Segment(token, 0);
  const std::string claims = Segment(token, 1);
  const std::string signature = Segment(token, 2);
  // Well-formed claims under the signature of the genuine ones, so that nothing but the signature
  // comparison can refuse them.
  const std::string tampered_claims = Base64UrlEncode(R"({"iss":"corvanesync","server_id":"admin"})");
  const std::string none_header = Base64UrlEncode(R"({"alg":"none","typ":"JWT"})");
  const std::string rs_header = Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})");

  struct Case {
    std::string name;
    std::string authorization;
    std::string secret;
    std::string error;
  };
  // The short signature still decodes: 10 characters give 7 bytes, and it fails on size against
  // the 32 expected. The "none" and RS256 tokens stop at the algorithm, before their signatures
  // are looked at.
  const std::vector<Case> cases = {
      {"no header", "", secret, "No Authorization found"},
      {"blank header", "  \t ", secret, "No Authorization found"},
      {"basic credentials", "Basic dXNlcjpwYXNz", secret, "No bearer prefix"},
      {"prefix without blank", "bearer" + token, secret, "No bearer prefix"},
      {"wrong secret", "bearer " + token, "other-secret", "signature is invalid"},
      {"tampered claims", "bearer " + header + "." + tampered_claims + "." + signature, secret, "signature is invalid"},
      {"truncated signature", "bearer " + header + "." + claims + "." + signature.substr(0, 10), secret,
       "signature is invalid"},
      {"alg none, no signature", "bearer " + none_header + "." + claims + ".", secret,
       "token is unverifiable: signing method is not an accepted HMAC"},
      {"alg RS256", "bearer " + rs_header + "." + claims + "." + signature, secret,
       "token is unverifiable: signing method is not an accepted HMAC"},
      {"two segments", "bearer " + header + "." + claims, secret, "token contains an invalid number of segments"},
      {"padded segment", "bearer " + header + "=." + claims + "." + signature, secret,
       "token is malformed: invalid header"},
      {"claims not an object", "bearer " + header + "." + Base64UrlEncode("[1]") + "." + signature, secret,
       "token is malformed: invalid claims"},
  };
  for (const Case& c : cases) {
    FakeRequest incoming;
    // Without this condition the "no header" case would send an empty header instead of none.
    if (!c.authorization.empty()) incoming.SetHeader("Authorization", c.authorization);
    auto verified = VerifyCorvaneSyncJwtHeader(incoming, c.secret);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().Message(), c.error) << c.name;
    // Neither secret nor token finds its way into an error.
    const std::string trace = verified.error().StackTrace();
    EXPECT_EQ(trace.find(secret), std::string::npos) << c.name;
    EXPECT_EQ(trace.find(signature), std::string::npos) << c.name;
  }
}

TEST(JwtHeaders, TimeClaimsAreCheckedAgainstTheClock) {
  ManualClock clock;
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // `extra` is spliced in before the closing brace and so must begin with a comma when not empty:
  // ,"exp":5 gives {"iss":"corvanesync","server_id":"foo","exp":5}.
  auto with_claims = [&](const std::string& extra, const std::string& alg = "HS256") {
    auto token = SignToken(R"({"iss":"corvanesync","server_id":"foo")" + extra + "}", "k", alg);
    EXPECT_TRUE(token);
    return "bearer " + *token;
  };
  struct Case {
    std::string name;
    std::string claims;
    std::string error;  // empty: accepted
  };
  // "exp now" pins the inclusive bound, and one second less is already expired. The ".5" on "iat"
  // shows that a fraction is taken as a number; floored, it is still 60 seconds ahead.
  const std::vector<Case> cases = {
      {"exp now", fmt::format(R"(,"exp":{})", now), ""},
      {"exp passed", fmt::format(R"(,"exp":{})", now - 1), "token is expired"},
      {"nbf future", fmt::format(R"(,"nbf":{})", now + 60), "token is not valid yet"},
      {"iat future", fmt::format(R"(,"iat":{}.5)", now + 60), "token used before issued"},
      {"iat and nbf past", fmt::format(R"(,"iat":{0},"nbf":{0})", now - 60), ""},
      {"exp not a number", R"(,"exp":"tomorrow")", "token has an invalid \"exp\" claim"},
  };
  for (const Case& c : cases) {
    auto verified = VerifyCorvaneSyncJwtAuthorization(with_claims(c.claims), "k", clock);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().Message();
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error().Message(), c.error) << c.name;
    }
  }

  // A token valid for a minute expires when the clock passes it.
  const std::string minute = with_claims(fmt::format(R"(,"exp":{})", now + 60), "HS512");
  EXPECT_TRUE(VerifyCorvaneSyncJwtAuthorization(minute, "k", clock));
  // 61 seconds and not 60, since a token is still accepted in the very second its "exp" names.
  clock.Advance(61s);
  EXPECT_FALSE(VerifyCorvaneSyncJwtAuthorization(minute, "k", clock));

  // The tokens made here never expire.
  auto ours = CreateCorvaneSyncJwtAuthorizationHeader("k");
  ASSERT_TRUE(ours);
  clock.Advance(24h * 365 * 100);
  EXPECT_TRUE(VerifyCorvaneSyncJwtAuthorization(*ours, "k", clock));
}

// The keys "k" and "K" differ only in case, which must be enough to fail. The real clock is used
// here, harmlessly, because these claims hold no times.
TEST(JwtHeaders, HS384AndHS512TokensVerifyAndOtherAlgorithmsCannotBeSigned) {
  for (const std::string alg : {"HS384", "HS512"}) {
    auto token = SignToken(R"({"iss":"x"})", "k", alg);
    ASSERT_TRUE(token) << alg;
    EXPECT_TRUE(VerifyCorvaneSyncJwtAuthorization("bearer " + *token, "k")) << alg;
    EXPECT_FALSE(VerifyCorvaneSyncJwtAuthorization("bearer " + *token, "K")) << alg;
  }
  EXPECT_FALSE(SignToken("{}", "k", "none"));
}

}  // namespace
}  // namespace corvanesync::jwt

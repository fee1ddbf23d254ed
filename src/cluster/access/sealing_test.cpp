/*
 * Checks the key derivation against a published vector, then seals one value and reopens it
 * through the public interface alone. The same sealed text is next offered with one thing wrong at
 * a time, so that each refusal has a single cause. The expected messages tell three stages apart:
 * a text without the sealed form, one that does not decode to the layout, and one that decodes but
 * does not open under the key and context.
 */
#include "cluster/access/sealing.h"

#include <gtest/gtest.h>

namespace corvanesync::access {
namespace {

std::string sealingTestHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that a byte above 0x7f still gives an index from 0 to 15
  // after the shift: 0x8d becomes "8d".
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

TEST(Hkdf, TheSha256VectorWithoutSaltAndInfo) {
  // RFC 5869, test case 3.
  const auto okm = HkdfSha256(std::string(22, '\x0b'), "", 42);
  ASSERT_TRUE(okm) << okm.error().Message();
  EXPECT_EQ(sealingTestHex(*okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(SecretSealer, ASealedValueOpensOnlyWithItsKeyAndContext) {
  const SecretSealer sealer = SecretSealer::New("master-secret", "label").value();
  const std::string sealed = sealer.Seal("the token", "field/a").value();
  EXPECT_TRUE(IsSealedText(sealed));
  EXPECT_TRUE(sealed.starts_with("sealed1:"));
  EXPECT_EQ(sealed.find("the token"), std::string::npos);
  EXPECT_EQ(sealer.Open(sealed, "field/a").value(), "the token");
  // A fresh nonce each time.
  EXPECT_NE(sealer.Seal("the token", "field/a").value(), sealed);

  // One character of the ciphertext changed.
  std::string damaged = sealed;
  // The 12 nonce bytes fill the first 16 base64 characters, so character 20 carries the upper bits
  // of ciphertext byte 3. The text stays valid base64 of the same length, which leaves the refusal
  // to the authentication tag.
  char& c = damaged[sealedTextPrefix.size() + 20];
  c = c == 'A' ? 'B' : 'A';
  const struct {
    const char* name;
    SecretSealer with;
    std::string text;
    const char* context;
    const char* message;
  } refused[] = {
      {"another secret", SecretSealer::New("other-secret", "label").value(), sealed, "field/a",
       "sealed value does not open with this key"},
      {"another label", SecretSealer::New("master-secret", "other").value(), sealed, "field/a",
       "sealed value does not open with this key"},
      {"another field", sealer, sealed, "field/b", "sealed value does not open with this key"},
      {"damaged", sealer, damaged, "field/a", "sealed value does not open with this key"},
      {"cut short", sealer, "sealed1:AAAA", "field/a", "damaged sealed value"},
      {"no base64", sealer, "sealed1:**", "field/a", "damaged sealed value"},
      {"plain", sealer, "the token", "field/a", "not a sealed value"},
  };
  for (const auto& r : refused) {
    const auto opened = r.with.Open(r.text, r.context);
    ASSERT_FALSE(opened) << r.name;
    EXPECT_EQ(opened.error().Message(), r.message) << r.name;
  }
}

TEST(SecretSealer, NeedsASecret) {
  const auto none = SecretSealer::New("", "label");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no secret to derive a sealing key from");
}

}  // namespace
}  // namespace corvanesync::access

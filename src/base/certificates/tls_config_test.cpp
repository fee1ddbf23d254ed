/*
 * Checks how PEM texts become pools, expiry dates and client settings, using certificates
 * generated afresh in each test. The tests pin exact error texts and the difference between "not
 * set", which succeeds with nothing, and "set but unusable", which fails. Comparisons of PEM text
 * also rely on parsing and writing a certificate giving back the same text.
 */
#include "base/certificates/tls_config.h"

#include <gtest/gtest.h>

#include "base/certificates/testing.h"
#include "base/os/platform.h"
#include "base/os/test_util.h"

namespace corvanesync::certificates {
namespace {

using namespace std::chrono_literals;

// Returns fixed texts for the three queries. An empty string stands for a setting that is not set.
struct StaticAuth final : TLSAuthentication {
  StaticAuth(std::string ca, std::string cert, std::string key)
      : ca_(std::move(ca)), cert_(std::move(cert)), key_(std::move(key)) {}
  std::string CACertificate() const override { return ca_; }
  std::string ClientCertificate() const override { return cert_; }
  std::string ClientKey() const override { return key_; }
  std::string ca_, cert_, key_;
};

TEST(LoadCertPool, EmptyTextMeansSystemRootsAndTextWithoutCertificatesIsInvalid) {
  auto none = LoadCertPool("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto pem = CreateCertificate({.ECDSACurve = "P256"});
  ASSERT_TRUE(pem);
  // The two inputs fail differently inside: "junk" yields no PEM block, while the key yields a
  // well-formed block of another type. Both must give the same error.
  for (const std::string& text : {std::string("junk"), pem->Key}) {
    auto bad = LoadCertPool(text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "Invalid certificate");
  }
  // The certificate sits between plain text and a key block, so a count of one shows that both
  // neighbours were skipped.
  auto pool = LoadCertPool("leading junk\n" + pem->Certificate + pem->Key);
  ASSERT_TRUE(pool && pool->has_value());
  EXPECT_EQ((*pool)->Certificates.size(), 1u);
  EXPECT_EQ((*pool)->Pem(), pem->Certificate);
}

TEST(ReadCACertificateFile, AMissingEmptyOrGarbageFileIsAnErrorNeverTheSystemRoots) {
  os::testing::TempDir dir;
  auto pem = CreateCertificate({.IsCA = true, .ECDSACurve = "P256"});
  ASSERT_TRUE(pem);
  struct Case {
    std::string content;  // "<missing>": no file at all
    std::string problem;  // empty: read as it is
  };
  // The blank file matters beside the empty one, because its length is not zero and only trimming
  // reveals it. The key file is valid PEM, so it gets past the emptiness check and fails for want
  // of a certificate.
  const std::vector<Case> cases = {
      {"<missing>", "No such file or directory"},
      {"", "the file is empty"},
      {" \n\t\n", "the file is empty"},
      {"junk\n", "the file holds no valid certificate"},
      {pem->Key, "the file holds no valid certificate"},
      {pem->Certificate, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index gives each case its own path, so the missing file cannot be one that an earlier
    // case wrote.
    const std::string path = dir.File("ca-" + std::to_string(i) + ".pem");
    if (cases[i].content != "<missing>") {
      ASSERT_TRUE(os::WriteFile(path, cases[i].content, 0644));
    }
    auto read = ReadCACertificateFile(path);
    if (cases[i].problem.empty()) {
      ASSERT_TRUE(read) << read.error().Message();
      // The content comes back byte for byte, not trimmed or written anew.
      EXPECT_EQ(*read, cases[i].content);
    } else {
      ASSERT_FALSE(read) << i;
      EXPECT_EQ(read.error().Message(), cases[i].problem);
      EXPECT_EQ(read.error().Message().find(path), std::string::npos) << "the caller names the file";
    }
  }
}

TEST(GetCertificateExpirationDate, EarliestNotAfterOfTheChain) {
  // The CA lives 90 days and the leaf 10, so taking the CA's end by mistake would miss the
  // expected date by 80 days.
  auto ca_pem = CreateCertificate({.ValidFor = 90 * 24h, .IsCA = true, .ECDSACurve = "P256"});
  ASSERT_TRUE(ca_pem);
  auto ca = LoadCAFromPEM(ca_pem->Certificate, ca_pem->Key);
  ASSERT_TRUE(ca);
  auto leaf = CreateCertificate({.ValidFor = 10 * 24h, .ECDSACurve = "P256"}, &*ca);
  ASSERT_TRUE(leaf);

  // The clock is read after the leaf was made, and certificate times hold whole seconds, so the
  // comparison below allows five seconds.
  const auto expected = std::chrono::system_clock::now() + 10 * 24h;
  const TLSServerConfig config{.certificate_pem = leaf->Certificate, .key_pem = leaf->Key};
  auto date = GetCertificateExpirationDate(&config);
  ASSERT_TRUE(date);
  EXPECT_LE(std::chrono::abs(*date - expected), 5s);

  // A client's chain is read the same way.
  const TLSClientConfig client{.client_certificate_pem = leaf->Certificate, .client_key_pem = leaf->Key};
  EXPECT_EQ(GetCertificateExpirationDate(&client), date);

  // The casts choose the overload; a bare nullptr would be ambiguous between the two pointer
  // types.
  EXPECT_FALSE(GetCertificateExpirationDate(static_cast<const TLSServerConfig*>(nullptr)));
  EXPECT_FALSE(GetCertificateExpirationDate(static_cast<const TLSClientConfig*>(nullptr)));
  const TLSServerConfig empty{};
  EXPECT_FALSE(GetCertificateExpirationDate(&empty));
  // Only the client chain counts: a root's end of validity must not appear as the client's expiry.
  const TLSClientConfig noClient{.root_cas_pem = ca_pem->Certificate};
  EXPECT_FALSE(GetCertificateExpirationDate(&noClient));
}

TEST(CreateTLSConfigFromAuthentication, BuildsRootsAndClientPairOnlyWhenBothAreSet) {
  auto ca_pem = CreateCertificate({.IsCA = true, .ECDSACurve = "P256"});
  ASSERT_TRUE(ca_pem);
  auto ca = LoadCAFromPEM(ca_pem->Certificate, ca_pem->Key);
  ASSERT_TRUE(ca);
  auto client = CreateCertificate({.IsClientAuth = true, .ECDSACurve = "P256"}, &*ca);
  // Both pairs come from the same CA, so mixing them later leaves the key mismatch as the reason
  // to fail.
  auto other = CreateCertificate({.IsClientAuth = true, .ECDSACurve = "P256"}, &*ca);
  ASSERT_TRUE(client && other);

  // Passes true for the skip flag because false is the field's default and would not show that the
  // argument is carried over.
  auto full =
      CreateTLSConfigFromAuthentication(StaticAuth(ca_pem->Certificate, client->Certificate, client->Key), true);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_TRUE(full->insecure_skip_verify);
  EXPECT_EQ(full->root_cas_pem, ca_pem->Certificate);
  EXPECT_EQ(full->client_certificate_pem, client->Certificate);
  EXPECT_EQ(full->client_key_pem, client->Key);

  // Half a pair is dropped rather than reported, so both client fields must be empty.
  auto no_key = CreateTLSConfigFromAuthentication(StaticAuth("", client->Certificate, ""), false);
  ASSERT_TRUE(no_key);
  EXPECT_FALSE(no_key->insecure_skip_verify);
  EXPECT_EQ(no_key->root_cas_pem, "");
  EXPECT_EQ(no_key->client_certificate_pem, "");
  EXPECT_EQ(no_key->client_key_pem, "");

  struct Case {
    std::string name;
    StaticAuth auth;
    std::string error;
  };
  // Each case reaches a different step: the roots fail before the client pair is read, the foreign
  // key parses but fails the comparison, and the key given as a certificate fails while the pair
  // is loaded. The last message carries the label passed to the loader.
  const std::vector<Case> failures = {
      {"bad roots", StaticAuth("junk", "", ""), "Invalid certificate"},
      {"key of another certificate", StaticAuth("", client->Certificate, other->Key),
       "tls: private key does not match public key"},
      {"key as certificate", StaticAuth("", client->Key, client->Key),
       "No CERTIFICATE's found in 'client certificate'"},
  };
  for (const Case& c : failures) {
    auto config = CreateTLSConfigFromAuthentication(c.auth, false);
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().Message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace corvanesync::certificates

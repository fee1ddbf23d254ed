#include "base/certificates/certificates.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "base/certificates/testing.h"

namespace corvanesync::certificates {
namespace {

using namespace std::chrono_literals;
using testing::BlockTypes;
using testing::ExtendedKeyUsages;
using testing::ParseAll;
using testing::ParseKey;

std::string NameEntry(X509* cert, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
  return buf;
}

CA MakeCA(const CA* parent = nullptr) {
  auto pem = CreateCertificate({.IsCA = true, .ECDSACurve = "P256"}, parent);
  EXPECT_TRUE(pem) << pem.error().Message();
  std::string chain = pem->Certificate;
  auto ca = LoadCAFromPEM(chain, pem->Key);
  EXPECT_TRUE(ca) << ca.error().Message();
  return *ca;
}

TEST(CreateCertificate, EmptyOptionsGiveSelfSignedRSAServerCertificateForAYear) {
  auto pem = CreateCertificate({});
  ASSERT_TRUE(pem) << pem.error().Message();
  EXPECT_EQ(BlockTypes(pem->Certificate), std::vector<std::string>{"CERTIFICATE"});
  EXPECT_EQ(BlockTypes(pem->Key), std::vector<std::string>{"RSA PRIVATE KEY"});

  auto certs = ParseAll(pem->Certificate);
  ASSERT_EQ(certs.size(), 1u);
  X509* cert = certs[0].get();
  auto key = ParseKey(pem->Key);
  ASSERT_TRUE(key);
  EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), key.get()), 1);

  EXPECT_EQ(NameEntry(cert, NID_commonName), "CorvaneDB");
  EXPECT_EQ(NameEntry(cert, NID_organizationName), "CorvaneDB");
  EXPECT_EQ(testing::ValiditySeconds(cert), 365 * 86400L);
  EXPECT_LE(std::abs(X509_cmp_time(X509_get0_notBefore(cert), nullptr)), 1);
  EXPECT_EQ(ExtendedKeyUsages(cert), (std::vector<int>{NID_anyExtendedKeyUsage, NID_server_auth}));
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(testing::VerifyChain(cert, {cert}, {}, X509_PURPOSE_SSL_SERVER), "");
}

TEST(CreateCertificate, CurvesGiveSEC1KeysAndUnknownCurvesAreNamed) {
  struct Case {
    std::string curve;
    int bits;
  };
  for (const Case& c : {Case{"P224", 224}, Case{"P256", 256}, Case{"P384", 384}, Case{"P521", 521}}) {
    auto pem = CreateCertificate({.ECDSACurve = c.curve});
    ASSERT_TRUE(pem) << c.curve << ": " << pem.error().Message();
    EXPECT_EQ(BlockTypes(pem->Key), std::vector<std::string>{"EC PRIVATE KEY"}) << c.curve;
    auto key = ParseKey(pem->Key);
    ASSERT_TRUE(key) << c.curve;
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.bits);
    auto cert = ParseAll(pem->Certificate);
    ASSERT_EQ(cert.size(), 1u);
    EXPECT_EQ(X509_verify(cert[0].get(), key.get()), 1) << c.curve;
  }
  for (const std::string curve : {"P-256", "secp256k1", "p256"}) {
    auto pem = CreateCertificate({.ECDSACurve = curve});
    ASSERT_FALSE(pem);
    EXPECT_EQ(pem.error().Message(), "Unknown curve '" + curve + "'");
  }
}

TEST(CreateCertificate, SerialNumbersAreRandomAndAtMost128Bits) {
  std::vector<std::string> serials;
  for (int i = 0; i < 4; ++i) {
    auto pem = CreateCertificate({.ECDSACurve = "P256"});
    ASSERT_TRUE(pem);
    auto cert = ParseAll(pem->Certificate);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert[0].get()), nullptr);
    EXPECT_LE(BN_num_bits(bn), 128);
    EXPECT_FALSE(BN_is_negative(bn));
    char* hex = BN_bn2hex(bn);
    serials.emplace_back(hex);
    OPENSSL_free(hex);
    BN_free(bn);
  }
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(std::unique(serials.begin(), serials.end()), serials.end());
}

TEST(CreateCertificate, CertificateOfTwoLevelCAChainCarriesThreeBlocksAndVerifies) {
  const CA root = MakeCA();
  const CA intermediate_alone = MakeCA(&root);
  ASSERT_EQ(intermediate_alone.Certificate.size(), 2u);

  auto pem =
      CreateCertificate({.Hosts = {"127.0.0.1"}, .IsClientAuth = true, .ECDSACurve = "P384"}, &intermediate_alone);
  ASSERT_TRUE(pem) << pem.error().Message();
  EXPECT_EQ(BlockTypes(pem->Certificate), (std::vector<std::string>{"CERTIFICATE", "CERTIFICATE", "CERTIFICATE"}));

  auto chain = ParseAll(pem->Certificate);
  EXPECT_EQ(X509_cmp(chain[2].get(), ossl::Native(root.Certificate[0])), 0);
  EXPECT_EQ(ExtendedKeyUsages(chain[0].get()), (std::vector<int>{NID_anyExtendedKeyUsage, NID_client_auth}));
  // All three carry the same default subject; OpenSSL still finds the chain,
  // for the client purpose that a TLS server checks.
  EXPECT_EQ(testing::VerifyChain(chain[0].get(), {chain[2].get()}, {chain[1].get()}, X509_PURPOSE_SSL_CLIENT), "");
  // Another root does not vouch for it.
  const CA stranger = MakeCA();
  EXPECT_NE(
      testing::VerifyChain(chain[0].get(), {ossl::Native(stranger.Certificate[0])}, {chain[1].get()}, X509_PURPOSE_ANY),
      "");
}

TEST(CreateCertificate, CAsCanSignAndHostsBecomeIPOrDNSEntries) {
  auto pem = CreateCertificate({.Hosts = {"10.0.0.1", "::1", "db.example", "a,DNS:evil.example"},
                                .EmailAddresses = {"ops@example.com"},
                                .IsCA = true,
                                .ECDSACurve = "P256"});
  ASSERT_TRUE(pem);
  auto certs = ParseAll(pem->Certificate);
  X509* cert = certs[0].get();
  EXPECT_EQ(X509_check_ca(cert), 1);
  EXPECT_EQ(X509_get_key_usage(cert),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN));
  // Without a CommonName the first e-mail address names the subject.
  EXPECT_EQ(NameEntry(cert, NID_commonName), "ops@example.com");

  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::pair<int, int>> kinds;  // type, length of the value
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    kinds.emplace_back(gn->type, ASN1_STRING_length(gn->d.ia5));
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(kinds, (std::vector<std::pair<int, int>>{
                       {GEN_IPADD, 4}, {GEN_IPADD, 16}, {GEN_DNS, 10}, {GEN_DNS, 18}, {GEN_EMAIL, 15}}));
  EXPECT_EQ(X509_check_host(cert, "evil.example", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(cert, "10.0.0.1", 0), 1);
}

TEST(CreateCertificate, SubjectIsUsedUnchanged) {
  auto pem = CreateCertificate({.Subject = DistinguishedName{.Organization = {"Acme"}, .CommonName = "svc"},
                                .CommonName = "ignored",
                                .ECDSACurve = "P256"});
  ASSERT_TRUE(pem);
  auto certs = ParseAll(pem->Certificate);
  EXPECT_EQ(NameEntry(certs[0].get(), NID_commonName), "svc");
  EXPECT_EQ(NameEntry(certs[0].get(), NID_organizationName), "Acme");
}

TEST(CreateCertificate, CAWhoseKeyDoesNotMatchItsCertificateIsRefused) {
  const CA a = MakeCA();
  const CA b = MakeCA();
  const CA mixed{.Certificate = a.Certificate, .PrivateKey = b.PrivateKey};
  auto pem = CreateCertificate({.ECDSACurve = "P256"}, &mixed);
  ASSERT_FALSE(pem);
  EXPECT_TRUE(pem.error().Message().starts_with("Failed to create signed certificate: ")) << pem.error().Message();
}

TEST(LoadFromPEM, ReadsChainAndKeyAndNamesTheSourceInsteadOfItsContent) {
  const CA root = MakeCA();
  auto pem = CreateCertificate({.ECDSACurve = "P256"}, &root);
  ASSERT_TRUE(pem);
  auto pair = LoadFromPEM(pem->Certificate, pem->Key);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->Certificates.size(), 2u);
  EXPECT_EQ(pair->PrivateKey.Type(), KeyType::kECDSA);
  EXPECT_EQ(*pair->PrivateKey.Pem(), pem->Key);

  // A key handed over as the certificate text must not end up in the message.
  auto swapped = LoadFromPEM(pem->Key, pem->Key, "client certificate");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().Message(), "No CERTIFICATE's found in 'client certificate'");
  EXPECT_EQ(swapped.error().StackTrace().find("PRIVATE"), std::string::npos);

  auto no_key = LoadFromPEM(pem->Certificate, pem->Certificate);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Message(), "No PRIVATE KEY found");
}

// DER of a key in PKCS #8 form, as OpenSSL writes it.
std::string Pkcs8Der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

TEST(ParsePrivateKey, AcceptsPKCS1PKCS8AndSEC1ButOnlyRSAOrECDSA) {
  auto rsa_pem = CreateCertificate({.RSABits = 1024});
  auto ec_pem = CreateCertificate({.ECDSACurve = "P256"});
  ASSERT_TRUE(rsa_pem && ec_pem);
  auto rsa = ParseKey(rsa_pem->Key);
  auto ec = ParseKey(ec_pem->Key);
  ossl::PKeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));

  struct Case {
    std::string name;
    std::string der;
    std::string error;  // empty: parses
    KeyType type = KeyType::kRSA;
  };
  const std::vector<Case> cases = {
      {"pkcs1", ossl::DecodePemBlocks(rsa_pem->Key)[0].der, "", KeyType::kRSA},
      {"sec1", ossl::DecodePemBlocks(ec_pem->Key)[0].der, "", KeyType::kECDSA},
      {"pkcs8 rsa", Pkcs8Der(rsa.get()), "", KeyType::kRSA},
      {"pkcs8 ec", Pkcs8Der(ec.get()), "", KeyType::kECDSA},
      {"pkcs8 ed25519", Pkcs8Der(ed.get()), "tls: found unknown private key type in PKCS#8 wrapping"},
      {"garbage", "not a key", "tls: failed to parse private key"},
  };
  for (const Case& c : cases) {
    auto key = ParsePrivateKey(c.der);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << c.name << ": " << key.error().Message();
      EXPECT_EQ(key->Type(), c.type) << c.name;
    } else {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error().Message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvanesync::certificates

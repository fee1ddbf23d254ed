#include "base/tls/self_signed.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/certificates/keyfile.h"
#include "base/certificates/testing.h"
#include "base/os/platform.h"
#include "base/os/test_util.h"
#include "base/tls/testing.h"

namespace corvanesync::tls {
namespace {

namespace certs = certificates;
using certs::testing::BlockTypes;
using certs::testing::ParseAll;

// The access package's texts, as the platform hands them to its client.
struct KeyfileAuth final : certs::TLSAuthentication {
  KeyfileAuth(std::string ca, std::string keyfile) : ca_(std::move(ca)), keyfile_(std::move(keyfile)) {}
  std::string CACertificate() const override { return ca_; }
  std::string ClientCertificate() const override { return keyfile_; }
  std::string ClientKey() const override { return keyfile_; }
  std::string ca_, keyfile_;
};

class AccessPackageTest : public ::testing::Test {
 protected:
  SelfSignedCerts Generate(const std::string& name) {
    auto generated = GenerateSelfSignedCerts(dir_ + "/" + name + ".ca", dir_ + "/" + name + ".keyfile");
    EXPECT_TRUE(generated) << generated.error().Message();
    return generated ? *generated : SelfSignedCerts{};
  }

  // A server certificate for 127.0.0.1 from a CA of the server's own.
  certs::TLSServerConfig Server(const std::string& client_cas_pem) {
    auto ca_pem = certs::CreateCertificate({.IsCA = true, .ECDSACurve = "P256"});
    EXPECT_TRUE(ca_pem);
    server_ca_pem_ = ca_pem->Certificate;
    auto ca = certs::LoadCAFromPEM(ca_pem->Certificate, ca_pem->Key);
    EXPECT_TRUE(ca);
    auto server = certs::CreateCertificate({.Hosts = {"127.0.0.1"}, .ECDSACurve = "P256"}, &*ca);
    EXPECT_TRUE(server);
    return {.certificate_pem = server->Certificate, .key_pem = server->Key, .client_cas_pem = client_cas_pem};
  }

  os::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path().string();
  std::string server_ca_pem_;
};

TEST_F(AccessPackageTest, FilesHoldCAAndClientKeyFileThatOpenSSLVerifies) {
  const SelfSignedCerts package = Generate("a");
  const std::string ca_path = dir_ + "/a.ca";
  const std::string keyfile_path = dir_ + "/a.keyfile";

  EXPECT_EQ(*os::ReadFile(ca_path), package.CACertificate);
  EXPECT_EQ(*os::ReadFile(keyfile_path), package.Keyfile);
  struct stat st {};
  ASSERT_EQ(::stat(keyfile_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(ca_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  EXPECT_EQ(st.st_mode & 0133, 0u);

  EXPECT_EQ(BlockTypes(package.CACertificate), std::vector<std::string>{"CERTIFICATE"});
  EXPECT_EQ(BlockTypes(package.Keyfile), (std::vector<std::string>{"CERTIFICATE", "CERTIFICATE", "EC PRIVATE KEY"}));
  EXPECT_TRUE(package.Keyfile.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_NE(package.Keyfile.find("-----END CERTIFICATE-----\n-----BEGIN EC PRIVATE KEY-----\n"), std::string::npos);
  EXPECT_TRUE(package.Keyfile.ends_with("-----END EC PRIVATE KEY-----"));

  auto ca = ParseAll(package.CACertificate);
  auto chain = ParseAll(package.Keyfile);
  ASSERT_EQ(ca.size(), 1u);
  ASSERT_EQ(chain.size(), 2u);
  X509* client = chain[0].get();
  EXPECT_EQ(X509_cmp(chain[1].get(), ca[0].get()), 0);
  EXPECT_EQ(certs::testing::VerifyChain(client, {ca[0].get()}, {}, X509_PURPOSE_SSL_CLIENT), "");
  EXPECT_EQ(X509_check_ca(ca[0].get()), 1);
  EXPECT_EQ(X509_check_ca(client), 0);
  EXPECT_EQ(certs::testing::ExtendedKeyUsages(client), (std::vector<int>{NID_anyExtendedKeyUsage, NID_client_auth}));
  EXPECT_EQ(certs::testing::ExtendedKeyUsages(ca[0].get()),
            (std::vector<int>{NID_anyExtendedKeyUsage, NID_server_auth, NID_client_auth}));
  for (X509* cert : {client, ca[0].get()}) {
    EXPECT_EQ(certs::testing::ValiditySeconds(cert), 90 * 86400L);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "CorvaneDB");
  }
  auto key = certs::testing::ParseKey(package.Keyfile);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(client), key.get()), 1);

  auto extracted = certs::ExtractCACertificateFromKeyFile(keyfile_path);
  ASSERT_TRUE(extracted) << extracted.error().Message();
  EXPECT_EQ(*extracted, package.CACertificate);
}

TEST_F(AccessPackageTest, TLSServerAcceptsTheClientCertificateAndRefusesAnotherCAs) {
  const SelfSignedCerts package = Generate("mine");
  const SelfSignedCerts stranger = Generate("theirs");
  const certs::TLSServerConfig server = Server(package.CACertificate);

  auto mine = certs::CreateTLSConfigFromAuthentication(KeyfileAuth(server_ca_pem_, package.Keyfile), false);
  ASSERT_TRUE(mine) << mine.error().Message();
  const auto accepted = certs::testing::Handshake(server, *mine);
  EXPECT_TRUE(accepted.server_accepted);
  EXPECT_EQ(accepted.server_verify, "");
  EXPECT_TRUE(accepted.client_connected);
  EXPECT_TRUE(accepted.client_got_reply);

  auto theirs = certs::CreateTLSConfigFromAuthentication(KeyfileAuth(server_ca_pem_, stranger.Keyfile), false);
  ASSERT_TRUE(theirs) << theirs.error().Message();
  const auto refused = certs::testing::Handshake(server, *theirs);
  EXPECT_FALSE(refused.server_accepted);
  EXPECT_NE(refused.server_verify, "");
  EXPECT_FALSE(refused.client_got_reply);

  auto anonymous = certs::CreateTLSConfigFromAuthentication(KeyfileAuth(server_ca_pem_, ""), false);
  ASSERT_TRUE(anonymous);
  const auto no_certificate = certs::testing::Handshake(server, *anonymous);
  EXPECT_FALSE(no_certificate.server_accepted);
  EXPECT_FALSE(no_certificate.client_got_reply);
}

TEST_F(AccessPackageTest, FailuresNameTheirStepAndPath) {
  const std::string missing_dir = dir_ + "/missing/dir/ca.pem";
  auto no_ca_file = GenerateSelfSignedCerts(missing_dir, dir_ + "/k");
  ASSERT_FALSE(no_ca_file);
  EXPECT_EQ(no_ca_file.error().Message(),
            "Failed to write CA file " + missing_dir + ": open " + missing_dir + ": No such file or directory");

  // The key file's directory is made when missing, so only an impossible
  // path fails: a directory where the file should be.
  std::filesystem::create_directories(dir_ + "/taken");
  auto no_keyfile = GenerateSelfSignedCerts(dir_ + "/ca", dir_ + "/taken");
  ASSERT_FALSE(no_keyfile);
  EXPECT_TRUE(no_keyfile.error().Message().starts_with("Failed to write keyfile " + dir_ + "/taken: open "))
      << no_keyfile.error().Message();
  EXPECT_EQ(no_keyfile.error().Message().find("PRIVATE"), std::string::npos);
}

TEST_F(AccessPackageTest, CheckAcceptsAWholePackageOfAnyAgeAndNamesWhatIsWrongWithABadOne) {
  const SelfSignedCerts mine = Generate("mine");
  const SelfSignedCerts theirs = Generate("theirs");
  const SelfSignedCerts expired = testing::ExpiredSelfSignedCerts();
  // The client certificate of one package with the key of the other.
  const std::string mixed = mine.Keyfile.substr(0, mine.Keyfile.find("-----BEGIN EC PRIVATE KEY")) +
                            theirs.Keyfile.substr(theirs.Keyfile.find("-----BEGIN EC PRIVATE KEY"));
  struct Case {
    const char* name;
    std::string ca, keyfile;
    std::string error;  // empty: usable
  };
  const std::vector<Case> cases = {
      {"fresh", mine.CACertificate, mine.Keyfile, ""},
      {"expired", expired.CACertificate, expired.Keyfile, ""},
      {"another CA", theirs.CACertificate, mine.Keyfile, "client certificate is not signed by the CA"},
      {"key of another pair", mine.CACertificate, mixed, "key file's private key does not belong to its certificate"},
      {"empty CA file", "", mine.Keyfile, "CA file holds no certificate"},
      {"client certificate as CA", mine.Keyfile.substr(0, mine.Keyfile.find("-----END CERTIFICATE-----") + 25),
       mine.Keyfile, "CA file's certificate is no CA"},
  };
  for (const auto& c : cases) {
    auto checked = CheckSelfSignedCerts(c.ca, c.keyfile);
    EXPECT_EQ(checked ? "" : checked.error().Message(), c.error) << c.name;
  }
  auto truncated = CheckSelfSignedCerts(mine.CACertificate, mine.Keyfile.substr(0, 40));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().Message().find("BEGIN"), std::string::npos) << "no key text in messages";
}

}  // namespace
}  // namespace corvanesync::tls

#include "base/certificates/keyfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/certificates/testing.h"
#include "base/os/platform.h"
#include "base/os/test_util.h"

namespace corvanesync::certificates {
namespace {

class KeyFileTest : public ::testing::Test {
 protected:
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  os::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path().string();
};

TEST_F(KeyFileTest, SaveThenLoadKeepsChainOrderKeyAndOwnerOnlyMode) {
  auto ca_pem = CreateCertificate({.IsCA = true, .ECDSACurve = "P256"});
  ASSERT_TRUE(ca_pem);
  auto ca = LoadCAFromPEM(ca_pem->Certificate, ca_pem->Key);
  ASSERT_TRUE(ca);
  auto leaf = CreateCertificate({.ECDSACurve = "P256"}, &*ca);
  ASSERT_TRUE(leaf);

  const std::string path = dir_ + "/new/sub/client.keyfile";
  // An older file readable by everyone must not stay so.
  std::filesystem::create_directories(dir_ + "/new/sub");
  ASSERT_TRUE(os::WriteFile(path, "old", 0644));
  ASSERT_TRUE(SaveKeyFile("\n  " + leaf->Certificate + "\n\n", leaf->Key + "\n\n", path));
  EXPECT_EQ(Mode(path), 0600u);

  auto content = os::ReadFile(path);
  ASSERT_TRUE(content);
  std::string expected = leaf->Certificate;
  expected.pop_back();  // the trailing newline of the last block
  expected += "\n" + leaf->Key.substr(0, leaf->Key.size() - 1);
  EXPECT_EQ(*content, expected);
  EXPECT_EQ(testing::BlockTypes(*content), (std::vector<std::string>{"CERTIFICATE", "CERTIFICATE", "EC PRIVATE KEY"}));

  auto keyfile = LoadKeyFile(path);
  ASSERT_TRUE(keyfile) << keyfile.error().Message();
  auto chain = LoadFromPEM(leaf->Certificate, leaf->Key);
  ASSERT_TRUE(chain);
  ASSERT_EQ(keyfile->Certificate.size(), 2u);
  EXPECT_EQ(keyfile->Certificate[0], chain->Certificates[0].Der());
  EXPECT_EQ(keyfile->Certificate[1], ca->Certificate[0].Der());
  EXPECT_TRUE(keyfile->PrivateKey.Equals(chain->PrivateKey));
}

TEST_F(KeyFileTest, SaveCreatesTheDirectoryWith0755) {
  auto pem = CreateCertificate({.ECDSACurve = "P256"});
  ASSERT_TRUE(pem);
  const std::string path = dir_ + "/a/b/key";
  ASSERT_TRUE(SaveKeyFile(pem->Certificate, pem->Key, path));
  const unsigned mode = Mode(dir_ + "/a/b");
  EXPECT_EQ(mode & 0700u, 0700u);
  EXPECT_EQ(mode & ~0755u, 0u);
}

TEST_F(KeyFileTest, ReadingKeepsWhatIsThereAndRefusesABrokenKey) {
  auto pem = CreateCertificate({.ECDSACurve = "P256"});
  ASSERT_TRUE(pem);
  auto only_cert = NewKeyfile(pem->Certificate);
  ASSERT_TRUE(only_cert);
  EXPECT_EQ(only_cert->Certificate.size(), 1u);
  EXPECT_FALSE(only_cert->PrivateKey);

  auto only_key = NewKeyfile(pem->Key);
  ASSERT_TRUE(only_key);
  EXPECT_TRUE(only_key->Certificate.empty());
  EXPECT_TRUE(only_key->PrivateKey);

  const std::string broken = "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n";
  auto bad = NewKeyfile(pem->Certificate + broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "tls: failed to parse private key");

  auto missing = LoadKeyFile(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/missing: No such file or directory");
}

TEST_F(KeyFileTest, ExtractCACertificateReturnsOnlyCAs) {
  auto ca_pem = CreateCertificate({.IsCA = true, .ECDSACurve = "P256"});
  ASSERT_TRUE(ca_pem);
  auto ca = LoadCAFromPEM(ca_pem->Certificate, ca_pem->Key);
  ASSERT_TRUE(ca);
  auto leaf = CreateCertificate({.ECDSACurve = "P256"}, &*ca);
  ASSERT_TRUE(leaf);

  const std::string with_ca = dir_ + "/with_ca";
  ASSERT_TRUE(SaveKeyFile(leaf->Certificate, leaf->Key, with_ca));
  auto extracted = ExtractCACertificateFromKeyFile(with_ca);
  ASSERT_TRUE(extracted) << extracted.error().Message();
  EXPECT_EQ(*extracted, ca_pem->Certificate);

  const std::string self_signed = dir_ + "/self_signed";
  auto plain = CreateCertificate({.ECDSACurve = "P256"});
  ASSERT_TRUE(plain);
  ASSERT_TRUE(SaveKeyFile(plain->Certificate, plain->Key, self_signed));
  auto none = ExtractCACertificateFromKeyFile(self_signed);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  const std::string key_only = dir_ + "/key_only";
  ASSERT_TRUE(os::WriteFile(key_only, plain->Key, 0600));
  auto empty = ExtractCACertificateFromKeyFile(key_only);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "No certificates found in " + key_only);
}

}  // namespace
}  // namespace corvanesync::certificates

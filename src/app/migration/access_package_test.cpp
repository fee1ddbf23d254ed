// The access package's directory checks, reuse (whatever its age) and
// renewal.
#include "app/migration/access_package.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include "base/os/platform.h"
#include "base/os/test_util.h"
#include "base/tls/self_signed.h"
#include "base/tls/testing.h"

namespace corvanesync::migration {
namespace {

// The accepted directory comes first, then one refusal per rule. The IDs 'linked' and 'open' get
// as far as the check of the directory itself, while the last two fail in certsDirPath, before
// anything is created.
TEST(AccessPackage, DirectoryIsCreatedPrivateAndAnUnsafeOneIsRefused) {
  os::testing::TempDir tmp;
  auto dir = makeCertsDir(tmp.path().string(), "dep-1");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, tmp.path().string() + "/corvanesync-migration_dep-1");
  EXPECT_EQ(os::Lstat(*dir)->perm, 0700u);
  // The second call finds the directory already there and puts it through the same check as a new
  // one.
  EXPECT_TRUE(makeCertsDir(tmp.path().string(), "dep-1")) << "an existing private directory is fine";

  ASSERT_TRUE(os::MkdirAll(tmp.File("elsewhere"), 0700));
  // The link's target is itself a private 0700 directory, so only the link can be the reason for
  // the refusal: Lstat looks at the link and not at what it points to.
  ASSERT_EQ(::symlink(tmp.File("elsewhere").c_str(), tmp.File("corvanesync-migration_linked").c_str()), 0);
  ASSERT_TRUE(os::MkdirAll(tmp.File("corvanesync-migration_open"), 0700));
  // 0755 & 077 leaves 055, which is not zero, so group and others still have access.
  ASSERT_EQ(::chmod(tmp.File("corvanesync-migration_open").c_str(), 0755), 0);
  struct Case {
    const char* id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"linked", "is not a directory (a symbolic link is refused)"},
      {"open", "has mode 0755; it must be accessible by its owner only (0700)"},
      {"../x", "can not name a directory"},
      {"..", "can not name a directory"},
  };
  // '../x' is refused for its slash; '..' has none and needs the comparison of its own.
  for (const auto& c : cases) {
    auto refused = makeCertsDir(tmp.path().string(), c.id);
    ASSERT_FALSE(refused) << c.id;
    EXPECT_NE(refused.error().Message().find(c.error), std::string::npos) << refused.error().Message();
  }
}

TEST(AccessPackage, ReusedByteForByteWhateverItsAgeAndMadeAnewWhenIncompleteOrUnsound) {
  os::testing::TempDir tmp;
  const std::string dir = *makeCertsDir(tmp.path().string(), "dep");
  auto first = ensureSelfSignedCertificatePairIn(dir);
  ASSERT_TRUE(first) << first.error().Message();
  // These modes must pass the reuse test of the next call: 0644 & 022 and 0600 & 077 are both 0. A
  // wider mode would have the pair made anew on every run.
  EXPECT_EQ(os::Lstat(first->CAPath)->perm, 0644u);
  EXPECT_EQ(os::Lstat(first->KeyfilePath)->perm, 0600u);
  EXPECT_EQ(*os::ReadFile(first->CAPath), first->CA);
  EXPECT_EQ(*os::ReadFile(first->KeyfilePath), first->Keyfile);

  auto again = ensureSelfSignedCertificatePairIn(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CA, first->CA);
  EXPECT_EQ(again->Keyfile, first->Keyfile);

  // A package past its certificates' validity is still the one a running
  // replication was started with: reused as it is.
  const tls::SelfSignedCerts expired = tls::testing::ExpiredSelfSignedCerts();
  // Both files keep their owner and modes, so age is the only thing that sets this pair apart from
  // a fresh one.
  ASSERT_TRUE(os::WriteFile(first->CAPath, expired.CACertificate, 0644));
  ASSERT_TRUE(os::WriteFile(first->KeyfilePath, expired.Keyfile, 0600));
  auto old = ensureSelfSignedCertificatePairIn(dir);
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(old->CA, expired.CACertificate);
  EXPECT_EQ(old->Keyfile, expired.Keyfile);

  // Each change below must make a new pair that is sound again.
  std::string previousCA = old->CA;
  // The changes run in order on the same directory, each starting from the sound pair that the
  // round before left. The paths in `first` stay valid throughout, since a new pair is written
  // under the same names.
  const std::vector<std::pair<const char*, std::function<void()>>> spoil = {
      {"only the CA file", [&] { ASSERT_TRUE(os::RemoveFile(first->KeyfilePath)); }},
      {"a CA that did not sign the client",
       [&] {
         os::testing::TempDir other;
         auto foreign = tls::GenerateSelfSignedCerts(other.File("ca"), other.File("key"));
         // The key file stays as it was and both files pass the owner and mode checks, so only the
         // match between CA and key can give this pair away.
         ASSERT_TRUE(os::WriteFile(first->CAPath, foreign->CACertificate, 0644));
       }},
      {"a key file readable by others", [&] { ASSERT_EQ(::chmod(first->KeyfilePath.c_str(), 0644), 0); }},
      {"a key file that is a link",
       [&] {
         // The link leads to the valid key with mode 0600, so content and target would both pass;
         // the refusal rests on the link alone. The key is read before its file is removed.
         const std::string keyfile = *os::ReadFile(first->KeyfilePath);
         ASSERT_TRUE(os::WriteFile(tmp.File("planted"), keyfile, 0600));
         ASSERT_TRUE(os::RemoveFile(first->KeyfilePath));
         ASSERT_EQ(::symlink(tmp.File("planted").c_str(), first->KeyfilePath.c_str()), 0);
       }},
  };
  for (const auto& [name, change] : spoil) {
    // A failed ASSERT inside a change returns from that lambda only; the loop still goes on to the
    // checks below.
    change();
    auto renewed = ensureSelfSignedCertificatePairIn(dir);
    ASSERT_TRUE(renewed) << name << ": " << renewed.error().Message();
    EXPECT_NE(renewed->CA, previousCA) << name;
    // The comparison above would also hold if the foreign CA were handed back, as it differs from
    // the previous one too. This check rules that out, because the old key does not match it.
    EXPECT_TRUE(tls::CheckSelfSignedCerts(renewed->CA, renewed->Keyfile)) << name;
    EXPECT_FALSE(os::Lstat(renewed->KeyfilePath)->isSymlink) << name;
    EXPECT_EQ(os::Lstat(renewed->KeyfilePath)->perm, 0600u) << name;
    previousCA = renewed->CA;
  }
}

// The directory is remembered for the whole process, so this must be the first call in the test
// program to reach getCertsDir. The other tests use makeCertsDir and
// ensureSelfSignedCertificatePairIn, which remember nothing.
TEST(AccessPackage, CreateAgentAccessPackageKeepsTheFirstDirectory) {
  os::testing::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().string().c_str(), 1);
  auto first = CreateAgentAccessPackage("dep-a");
  auto second = CreateAgentAccessPackage("dep-b");
  ::unsetenv("TMPDIR");
  // Checked only after TMPDIR is unset, so that a failure here does not leave it set for later
  // tests.
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->ClientAuthCAPath, tmp.path().string() + "/corvanesync-migration_dep-a/tls-ca.crt");
  EXPECT_EQ(second->ClientAuthCAPath, first->ClientAuthCAPath);
  EXPECT_TRUE(second->Equals(*first));
}

// Only the CA file of a real access package names a directory of ours.
TEST(AccessPackage, TheDirectoryOfAClientCAFileOnlyForAnAccessPackage) {
  os::testing::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().string().c_str(), 1);
  const std::string dir = *makeCertsDir(tmp.path().string(), "dep");
  // The name is right but the parent is not: the path rebuilt from the ID 'dep' lies directly
  // under the temporary directory and differs from this one.
  ASSERT_TRUE(os::MkdirAll(tmp.File("other/corvanesync-migration_dep"), 0700));
  ASSERT_TRUE(os::MkdirAll(tmp.File("corvanesync-migration_open"), 0700));
  ASSERT_EQ(::chmod(tmp.File("corvanesync-migration_open").c_str(), 0755), 0);
  struct Case {
    std::string caPath;
    std::string error;  // empty: the package's directory
  };
  // No CA file is created in this test: the answer depends on the path and on the directory, not
  // on the file being there. In the second case the '..' is folded away first, which leaves the
  // same path as in the first.
  const std::vector<Case> cases = {
      {dir + "/tls-ca.crt", ""},
      {dir + "/../corvanesync-migration_dep/tls-ca.crt", ""},
      {dir + "/ca.pem", "is not the CA file of an access package"},
      {tmp.File("other/corvanesync-migration_dep/tls-ca.crt"), "is not the CA file of an access package in"},
      {tmp.File("tls-ca.crt"), "is not the CA file of an access package"},
      {tmp.File("corvanesync-migration_open/tls-ca.crt"), "has mode 0755"},
      {"/etc/ssl/certs/tls-ca.crt", "is not the CA file of an access package"},
  };
  for (const auto& c : cases) {
    auto got = accessPackageDirOf(c.caPath);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.caPath << ": " << got.error().Message();
      EXPECT_EQ(*got, dir) << c.caPath;
    } else {
      ASSERT_FALSE(got) << c.caPath;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    }
  }
  ::unsetenv("TMPDIR");
}

// TMPDIR relative to the working directory, as `start` hands it on to the
// agent: the CA file's directory is still the access package's.
TEST(AccessPackage, ARelativeTemporaryFolderNamesTheSameAccessPackage) {
  os::testing::TempDir tmp;
  const std::string relative = std::filesystem::relative(tmp.path()).string();
  ASSERT_FALSE(relative.empty());
  // With an absolute path here the test would pass without trying the relative case at all.
  ASSERT_NE(relative.front(), '/');
  ::setenv("TMPDIR", relative.c_str(), 1);
  // The result is relative as well, since the directory's name is simply appended to the given
  // folder.
  const std::string dir = *makeCertsDir(relative, "dep");
  auto got = accessPackageDirOf(dir + "/tls-ca.crt");
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(got) << got.error().Message();
  // The answer comes back absolute and normalised, although both TMPDIR and the CA path were
  // relative.
  EXPECT_EQ(*got, std::filesystem::absolute(dir).lexically_normal().string());
}

}  // namespace
}  // namespace corvanesync::migration

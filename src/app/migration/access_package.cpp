#include "app/migration/access_package.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/os/platform.h"
#include "base/tls/self_signed.h"

namespace corvanesync::migration {
namespace {

constexpr std::string_view kCertsDirPrefix = "corvanesync-migration_";
constexpr std::string_view kCAFileName = "tls-ca.crt";
constexpr std::string_view kKeyfileName = "tls.keyfile";

std::mutex certsDirMu;
std::optional<std::string> certsDir;

// The directory must be ours alone: a real directory (not a link someone
// pointed elsewhere), owned by us, closed to group and others.
Status checkPrivateDirectory(const std::string& dir) {
  const os::FileInfo info = CS_TRY(os::Lstat(dir));
  if (info.isSymlink || !info.isDir) {
    return Fail(errors::Newf("access package directory {} is not a directory (a symbolic link is refused)", dir));
  }
  if (info.uid != os::CurrentUid()) {
    return Fail(errors::Newf("access package directory {} is owned by user {}, not by the current user {}", dir,
                             info.uid, os::CurrentUid()));
  }
  if ((info.perm & 077) != 0) {
    return Fail(
        errors::Newf("access package directory {} has mode {:04o}; it must be accessible by its owner only "
                     "(0700)",
                     dir, info.perm));
  }
  return Ok();
}

// A stored file is taken only when it is a regular file of ours; the key
// file also closed to everyone else.
bool isOwnFile(const std::string& path, unsigned forbiddenPerm) {
  auto info = os::Lstat(path);
  return info && !info->isSymlink && !info->isDir && info->uid == os::CurrentUid() && (info->perm & forbiddenPerm) == 0;
}

std::optional<std::pair<std::string, std::string>> readUsablePair(const std::string& caPath,
                                                                  const std::string& keyfilePath) {
  if (!isOwnFile(caPath, 022) || !isOwnFile(keyfilePath, 077)) return std::nullopt;
  auto ca = os::ReadFile(caPath);
  auto keyfile = os::ReadFile(keyfilePath);
  if (!ca || !keyfile) return std::nullopt;
  // Whatever their age: the platform keeps the package a replication was
  // started with, and a package made anew would no longer match it.
  if (!tls::CheckSelfSignedCerts(*ca, *keyfile)) return std::nullopt;
  return std::pair{std::move(*ca), std::move(*keyfile)};
}

}  // namespace

Result<std::string> certsDirPath(const std::string& tempDir, const std::string& deploymentID) {
  // The ID becomes one name in the temporary directory, never a path.
  if (deploymentID.empty() || deploymentID.find('/') != std::string::npos || deploymentID == "." ||
      deploymentID == "..") {
    return Fail(errors::Newf("deployment ID '{}' can not name a directory", deploymentID));
  }
  return fmt::format("{}/{}{}", tempDir, kCertsDirPrefix, deploymentID);
}

Result<std::string> makeCertsDir(const std::string& tempDir, const std::string& deploymentID) {
  const std::string dir = CS_TRY_WRAP(certsDirPath(tempDir, deploymentID), "MkdirTemp failed");
  CS_CHECK_WRAP(os::MkdirAll(dir, 0700), "MkdirTemp failed");
  CS_TRY(checkPrivateDirectory(dir));
  return dir;
}

Result<std::string> getCertsDir(const std::string& deploymentID) {
  std::lock_guard lock(certsDirMu);
  if (!certsDir) certsDir = CS_TRY(makeCertsDir(os::TempDir(), deploymentID));
  return *certsDir;
}

Result<std::string> accessPackageDirOf(const std::string& caPath) {
  std::error_code ec;
  const std::filesystem::path ca = std::filesystem::absolute(caPath, ec).lexically_normal();
  const std::filesystem::path dir = ca.parent_path();
  const std::string name = dir.filename().string();
  if (ec || ca.filename() != kCAFileName || !name.starts_with(kCertsDirPrefix)) {
    return Fail(errors::Newf("{} is not the CA file of an access package", caPath));
  }
  // A relative temporary folder (TMPDIR) names the same directory as the
  // CA file's path made absolute.
  const auto expected = certsDirPath(os::TempDir(), name.substr(kCertsDirPrefix.size()));
  if (!expected || std::filesystem::absolute(*expected, ec).lexically_normal() != dir) {
    return Fail(errors::Newf("{} is not the CA file of an access package in {}", caPath, os::TempDir()));
  }
  CS_CHECK(checkPrivateDirectory(dir.string()));
  return dir.string();
}

Result<selfSignedCertificatePair> ensureSelfSignedCertificatePairIn(const std::string& dir) {
  selfSignedCertificatePair pair{.CAPath = fmt::format("{}/{}", dir, kCAFileName),
                                 .KeyfilePath = fmt::format("{}/{}", dir, kKeyfileName)};
  if (auto stored = readUsablePair(pair.CAPath, pair.KeyfilePath)) {
    pair.CA = std::move(stored->first);
    pair.Keyfile = std::move(stored->second);
    return pair;
  }
  // A link in place of a file would make the writes below follow it.
  for (const auto* path : {&pair.CAPath, &pair.KeyfilePath}) {
    CS_CHECK_WRAP(os::RemoveFile(*path), "could not generate certificates for tls TLS");
  }
  auto generated = CS_TRY_WRAP(tls::GenerateSelfSignedCerts(pair.CAPath, pair.KeyfilePath),
                               "could not generate certificates for tls TLS");
  pair.CA = std::move(generated.CACertificate);
  pair.Keyfile = std::move(generated.Keyfile);
  return pair;
}

Result<selfSignedCertificatePair> ensureSelfSignedCertificatePair(const std::string& deploymentID) {
  auto dir = CS_TRY_WRAP(getCertsDir(deploymentID), "can't access temp directory");
  return ensureSelfSignedCertificatePairIn(dir);
}

Result<AgentAccessPackage> CreateAgentAccessPackage(const std::string& deploymentID) {
  selfSignedCertificatePair pair = CS_TRY(ensureSelfSignedCertificatePair(deploymentID));
  AgentAccessPackage p;
  p.AgentCA = std::move(pair.CA);
  p.ClientAuthKeyfile = std::move(pair.Keyfile);
  p.ClientAuthCAPath = std::move(pair.CAPath);
  return p;
}

}  // namespace corvanesync::migration

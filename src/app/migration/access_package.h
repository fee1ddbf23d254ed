// The agent's access package: a CA certificate that the agent trusts and a
// client key file signed by it that the platform uses to reach the agent.
// Kept in a per-deployment directory of the system's temporary directory,
// so that later runs for the same deployment hand the platform the same
// package.
//
// The directory is only ever used when it is a real directory owned by the
// user we run as with no access for others: another local user could
// otherwise plant a CA that the agent would trust. A stored package is
// reused, whatever its age, while it is whole and ours (see
// tls::CheckSelfSignedCerts); otherwise both files are made anew.
//
// Blocks on the file system only. The directory is fixed by the first call
// of the process; callers call from the command's own thread.
#pragma once

#include <string>

#include "app/migration/replication_status.h"
#include "base/errors/error.h"

namespace corvanesync::migration {

struct AgentAccessPackage : AccessPackage {
  // The CA file the agent reads to verify client certificates.
  std::string ClientAuthCAPath = {};
};

// The package, reused or created. Errors: "can't access temp directory:
// ...", "could not generate certificates for tls TLS: ...".
Result<AgentAccessPackage> CreateAgentAccessPackage(const std::string& deploymentID);

// "<temp>/corvanesync-migration_<deployment ID>", created 0700 and checked;
// the first call's directory for the rest of the process. Errors:
// "MkdirTemp failed: ...", and the refusals of an unsafe directory.
Result<std::string> getCertsDir(const std::string& deploymentID);

// getCertsDir without remembering it, under `tempDir`.
Result<std::string> makeCertsDir(const std::string& tempDir, const std::string& deploymentID);

// The directory's name under `tempDir`, made and checked by nobody. Fails
// for an ID that cannot name a directory.
Result<std::string> certsDirPath(const std::string& tempDir, const std::string& deploymentID);

// The access-package directory of the CA file `caPath`: the directory when
// `caPath` names tls-ca.crt in "<temp>/corvanesync-migration_<ID>" and that
// directory is ours, 0700 and no link. Fails, saying why, for any other
// path: nothing of ours is to be written beside a file the operator named.
Result<std::string> accessPackageDirOf(const std::string& caPath);

struct selfSignedCertificatePair {
  std::string CAPath = {};
  std::string KeyfilePath = {};
  std::string CA = {};
  std::string Keyfile = {};
};
// The pair of the certificate directory: the stored files when they are
// whole and ours (expired or not), else both made anew (0644 CA file, 0600 key file).
Result<selfSignedCertificatePair> ensureSelfSignedCertificatePair(const std::string& deploymentID);
// The same in a given directory.
Result<selfSignedCertificatePair> ensureSelfSignedCertificatePairIn(const std::string& dir);

}  // namespace corvanesync::migration

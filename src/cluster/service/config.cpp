/*
 * Stores the settings of the sync master and of the worker and controls access to the one value
 * that changes, the JWT secret. Readers copy it under a shared lock and setters replace it under
 * an exclusive one.
 */
#include "cluster/service/config.h"

#include <mutex>
#include <utility>

#include "base/os/platform.h"
#include "base/utils/strings.h"

namespace corvanesync::cluster {

MasterConfig::MasterConfig(std::vector<std::string> endpoints, std::string jwtSecret, std::string jwtSecretFile,
                           std::string myEndpoint, int64_t maxDocumentSize, std::string caCertificate)
    : Endpoints(std::move(endpoints)),
      JWTSecret(std::move(jwtSecret)),
      JWTSecretFile(std::move(jwtSecretFile)),
      MyEndpoint(std::move(myEndpoint)),
      MaxDocumentSize(maxDocumentSize),
      CACertificate(std::move(caCertificate)) {}

std::string MasterConfig::GetJWTSecret() const {
  if (!JWTSecretFile.empty()) {
    // A readable file wins even when it is blank; the secret is then empty.
    if (auto content = os::ReadFile(JWTSecretFile)) return std::string(utils::TrimSpace(*content));
  }
  // The copy is made before the lock is released, so a concurrent SetJWTSecret cannot change what
  // the caller gets.
  std::shared_lock lock(mutex);
  return JWTSecret;
}

void MasterConfig::SetJWTSecret(std::string secret) {
  std::unique_lock lock(mutex);
  if (secret == JWTSecret) return;
  JWTSecret = std::string(utils::TrimSpace(secret));
  UpdateTrigger.Fire();
}

WorkerConfig::WorkerConfig(std::vector<std::string> endpoints, std::string jwtSecret, std::string myEndpoint,
                           int64_t maxDocumentSize, std::string caCertificate)
    : Endpoints(std::move(endpoints)),
      JWTSecret(std::move(jwtSecret)),
      MyEndpoint(std::move(myEndpoint)),
      MaxDocumentSize(maxDocumentSize),
      CACertificate(std::move(caCertificate)) {}

std::string WorkerConfig::GetJWTSecret() const {
  std::shared_lock lock(mutex);
  return JWTSecret;
}

void WorkerConfig::SetJWTSecret(std::string secret) {
  std::unique_lock lock(mutex);
  // A secret of "abc" followed by a newline is stored as "abc".
  JWTSecret = std::string(utils::TrimSpace(secret));
}

}  // namespace corvanesync::cluster

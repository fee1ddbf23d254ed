// Where a cluster service takes its settings from: the coordinators'
// endpoints, the JWT secret (also the credential source of every cluster
// client it builds), the CA the cluster's servers are verified against, the
// maximum document size and its owner's own endpoint. MasterConfig serves the sync master, WorkerConfig the worker.
//
// Thread-safety: the JWT secret is guarded by the configuration's lock;
// the other fields are set before the cluster service is created and only
// read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/runtime/event.h"
#include "base/trigger/trigger.h"
#include "cluster/access/client.h"

namespace corvanesync::cluster {

// The maximum document size the agent gives its master.
inline constexpr int64_t DefaultMaxDocumentSize = 524288;

// Also the credential source (JWT secret, user name, password) of every
// cluster client the service builds; a client hands the secret it used
// back through SetJWTSecret.
class ConfigurationCreator : public access::ClientAuthProvider {
 public:
  virtual std::vector<std::string> GetEndpoints() const = 0;
  // The PEM CA certificate that every coordinator, agent and DB server is
  // verified against; empty: the system's trusted roots.
  virtual std::string GetCACertificate() const = 0;
  virtual int64_t GetMaxDocumentSize() const = 0;
  virtual std::string GetMyEndpoint() const = 0;
  // An event signalled when the configuration changes, fetched anew for
  // each wait; nullopt when it never changes.
  virtual std::optional<Event> IsChanged() = 0;
};

class MasterConfig final : public ConfigurationCreator {
 public:
  MasterConfig(std::vector<std::string> endpoints, std::string jwtSecret, std::string jwtSecretFile,
               std::string myEndpoint, int64_t maxDocumentSize, std::string caCertificate = {});

  std::vector<std::string> GetEndpoints() const override { return Endpoints; }
  std::string GetCACertificate() const override { return CACertificate; }
  // The secret file's content without surrounding white space, read on
  // every call (without the lock), so a replaced file takes effect with
  // the next credential; the configured secret when there is no file or it
  // cannot be read.
  std::string GetJWTSecret() const override;
  int64_t GetMaxDocumentSize() const override { return MaxDocumentSize; }
  std::string GetMyEndpoint() const override { return MyEndpoint; }
  std::string GetPassword() const override { return {}; }
  std::string GetUserName() const override { return {}; }
  std::optional<Event> IsChanged() override { return UpdateTrigger.Done(); }
  // Stores the trimmed secret and fires IsChanged, unless it is the stored
  // one already.
  void SetJWTSecret(std::string secret) override;

 private:
  mutable std::shared_mutex mutex;
  trigger::Trigger UpdateTrigger;
  const std::vector<std::string> Endpoints;
  std::string JWTSecret;  // guarded by mutex
  const std::string JWTSecretFile;
  const std::string MyEndpoint;
  const int64_t MaxDocumentSize;
  const std::string CACertificate;
};

class WorkerConfig final : public ConfigurationCreator {
 public:
  // `caCertificate` is the cluster's CA as the master hands it over in the
  // worker configuration.
  WorkerConfig(std::vector<std::string> endpoints, std::string jwtSecret, std::string myEndpoint,
               int64_t maxDocumentSize, std::string caCertificate = {});

  std::vector<std::string> GetEndpoints() const override { return Endpoints; }
  std::string GetCACertificate() const override { return CACertificate; }
  std::string GetJWTSecret() const override;
  int64_t GetMaxDocumentSize() const override { return MaxDocumentSize; }
  std::string GetMyEndpoint() const override { return MyEndpoint; }
  std::string GetPassword() const override { return {}; }
  std::string GetUserName() const override { return {}; }
  // A worker learns of a new secret from its master, not by itself.
  std::optional<Event> IsChanged() override { return std::nullopt; }
  // Stores the trimmed secret; no comparison, no notice.
  void SetJWTSecret(std::string secret) override;

 private:
  mutable std::shared_mutex mutex;
  const std::vector<std::string> Endpoints;
  std::string JWTSecret;  // guarded by mutex
  const std::string MyEndpoint;
  const int64_t MaxDocumentSize;
  const std::string CACertificate;
};

}  // namespace corvanesync::cluster

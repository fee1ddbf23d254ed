// Worker registration with a master and the configuration a master hands
// to a worker. Plain values; copies are independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "json/record.h"
#include "json/time.h"
#include "syncapi/mq_config.h"

namespace corvanesync::syncapi {

struct WorkerRegistration {
  std::string ID;
  // The worker's REST endpoint.
  std::string Endpoint;
  json::Time ExpiresAt;
  // Numeric ID of the worker.
  int64_t ServerID = 0;
  // Identity of the worker's host.
  std::string HostID;
  // The DB server that the worker prefers to serve.
  std::string DBServerAffinity;

  // "ID empty", "Endpoint empty" or "ServerID == 0", the first that holds.
  Status Validate() const;
  // The clock's current time is after ExpiresAt.
  bool IsExpired(const Clock& clock) const;
};
CS_RECORD(WorkerRegistration, CS_FIELD(ID, "id"), CS_FIELD(Endpoint, "endpoint"), CS_FIELD(ExpiresAt, "expiresAt"),
          CS_FIELD(ServerID, "serverID"), CS_FIELD(HostID, "host", omitempty),
          CS_FIELD(DBServerAffinity, "dbServerAffinity", omitempty))

// The host's identity is spelled "HostID" here, "host" in the
// registration.
struct WorkerRegistrationRequest {
  std::string Endpoint;
  std::string Token;
  std::string HostID;
  std::string DBServerAffinity;
};
CS_RECORD(WorkerRegistrationRequest, CS_FIELD(Endpoint, "endpoint"), CS_FIELD(Token, "token", omitempty),
          CS_FIELD(HostID, "HostID", omitempty), CS_FIELD(DBServerAffinity, "dbServerAffinity", omitempty))

// The registration with its keys at the top level, and the timings the
// worker must use.
struct WorkerRegistrationResponse : WorkerRegistration {
  Duration MessageTimeout{};
  // Lifetime of a registration.
  Duration ExpiresDuration{};
};
CS_RECORD(WorkerRegistrationResponse, CS_BASE(WorkerRegistration),
          CS_FIELD(MessageTimeout, "messageTimeout", omitempty),
          CS_FIELD(ExpiresDuration, "expiresDuration", omitempty))

struct WorkerRegistrations {
  std::optional<std::vector<WorkerRegistration>> Workers;
};
CS_RECORD(WorkerRegistrations, CS_FIELD(Workers, "workers"))

// Endpoint of the worker that asks for its configuration.
struct ConfigureWorkerRequest {
  std::string Endpoint;
};
CS_RECORD(ConfigureWorkerRequest, CS_FIELD(Endpoint, "endpoint"))

// A JWT secret handed to a worker.
struct ConfigurationRequest {
  std::string JWTSecret;
};
CS_RECORD(ConfigurationRequest, CS_FIELD(JWTSecret, "secret"))

struct WorkerClusterConfiguration {
  // Endpoints of the local cluster's coordinators.
  std::optional<std::vector<std::string>> Endpoints;
  std::string JWTSecret;
  // The largest document size to handle.
  int64_t MaxDocumentSize = 0;
  // Bounds for replication factors of created collections.
  int64_t MinReplicationFactor = 0;
  int64_t MaxReplicationFactor = 0;
  // Leave the root user out of the synchronization.
  bool ExcludeRootUser = false;
  // The PEM CA certificate that the cluster's servers are verified
  // against; empty: the system's trusted roots.
  std::string CACertificate;
};
CS_RECORD(WorkerClusterConfiguration, CS_FIELD(Endpoints, "endpoints"), CS_FIELD(JWTSecret, "jwtSecret", omitempty),
          CS_FIELD(MaxDocumentSize, "maxDocumentSize", omitempty),
          CS_FIELD(MinReplicationFactor, "min-replication-factor", omitempty),
          CS_FIELD(MaxReplicationFactor, "max-replication-factor", omitempty),
          CS_FIELD(ExcludeRootUser, "exclude-root-user", omitempty),
          CS_FIELD(CACertificate, "caCertificate", omitempty))

// The worker's own HTTP server: PEM certificate and key.
struct WorkerHTTPServerConfiguration {
  std::string Certificate;
  std::string Key;
};
CS_RECORD(WorkerHTTPServerConfiguration, CS_FIELD(Certificate, "certificate"), CS_FIELD(Key, "key"))

// What a master hands to a worker that asks for its configuration. It
// holds secrets: log it only through AsMaskedString.
struct WorkerConfiguration {
  WorkerClusterConfiguration Cluster;
  WorkerHTTPServerConfiguration HTTPServer;
  MessageQueueConfig MessageQueue;

  // A minimum replication factor of 0 or less becomes 1, a maximum of 0 or
  // less the largest 64-bit integer.
  void SetDefaults();
  // "MinReplicationFactor must be >= 1", "MaxReplicationFactor must be >=
  // 1", "MaxReplicationFactor must be >= MinReplicationFactor", the first
  // that holds. Equal bounds are valid.
  Status Validate() const;
  // The JSON text with every secret that is set (cluster JWT secret, HTTP
  // server key and certificate, the queue's CA certificate, client
  // certificate, client key and client token) shown as "<masked>"; an
  // empty one stays empty. "<failed to Marshal: <why>>" when no JSON can
  // be made.
  std::string AsMaskedString() const;
};
CS_RECORD(WorkerConfiguration, CS_FIELD(Cluster, "cluster"), CS_FIELD(HTTPServer, "httpServer"),
          CS_FIELD(MessageQueue, "mq"))

}  // namespace corvanesync::syncapi

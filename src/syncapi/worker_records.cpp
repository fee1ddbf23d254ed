/*
 * Checks worker registrations, and completes, checks and masks the configuration a worker
 * receives. SetDefaults has to run before Validate when replication bounds may be unset, because
 * Validate rejects the zeros that SetDefaults replaces.
 */
#include "syncapi/worker_records.h"

#include <limits>

#include <fmt/format.h>

#include "json/codec.h"

namespace corvanesync::syncapi {

Status WorkerRegistration::Validate() const {
  if (ID.empty()) return Fail(errors::New("ID empty"));
  if (Endpoint.empty()) return Fail(errors::New("Endpoint empty"));
  if (ServerID == 0) return Fail(errors::New("ServerID == 0"));
  return Ok();
}

// The comparison is strict: a registration is still valid at the exact moment of ExpiresAt.
bool WorkerRegistration::IsExpired(const Clock& clock) const { return json::Time::FromWall(clock.Now()) > ExpiresAt; }

void WorkerConfiguration::SetDefaults() {
  if (Cluster.MinReplicationFactor <= 0) Cluster.MinReplicationFactor = 1;
  // Each bound is filled in by itself. Minimum 3 with maximum 0 becomes a valid open range, but 3
  // with 2 stays as it is and fails Validate.
  if (Cluster.MaxReplicationFactor <= 0) Cluster.MaxReplicationFactor = std::numeric_limits<int64_t>::max();
}

Status WorkerConfiguration::Validate() const {
  if (Cluster.MinReplicationFactor <= 0) return Fail(errors::New("MinReplicationFactor must be >= 1"));
  if (Cluster.MaxReplicationFactor <= 0) return Fail(errors::New("MaxReplicationFactor must be >= 1"));
  if (Cluster.MaxReplicationFactor < Cluster.MinReplicationFactor) {
    return Fail(errors::New("MaxReplicationFactor must be >= MinReplicationFactor"));
  }
  return Ok();
}

std::string WorkerConfiguration::AsMaskedString() const {
  WorkerConfiguration masked = *this;
  // Refers into the copy, so masking leaves this object's credentials usable.
  syncapi::TLSAuthentication& mq = masked.MessageQueue.Authentication;
  for (std::string* secret : {&masked.Cluster.JWTSecret, &masked.HTTPServer.Key, &masked.HTTPServer.Certificate,
                              &mq.CACertificate, &mq.ClientCertificate, &mq.ClientKey, &mq.ClientToken}) {
    // Empty values are skipped so that the text still shows which secrets are unset.
    if (!secret->empty()) *secret = "<masked>";
  }
  Result<std::string> text = json::Marshal(masked);
  if (!text) return fmt::format("<failed to Marshal: {}>", text.error().Message());
  return std::move(*text);
}

}  // namespace corvanesync::syncapi

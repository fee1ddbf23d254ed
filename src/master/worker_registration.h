// The leading master's record of the sync workers registered with it.
//
// A registration says where the master reaches a worker (its REST
// endpoint), with which bearer token it calls the worker, which random
// server ID it gave the worker, on which machine the worker runs (its host
// ID), to which single DB server the worker is bound if any (its DB-server
// affinity, always kept in its normalised URL form) and until when the
// registration holds without renewal.
//
// The stored form (JSON, under workerRegistryKey):
//   {"structureVersion": "0.2",
//    "workers": {"<id>": {"id", "endpoint", "token", "serverID" (number),
//                         "serverNewID" (the same as decimal text), "host",
//                         "dbServerAffinity"}}}
// "token", "host", "dbServerAffinity" and "workers" are left out when
// empty. The expiry is never stored. The client form (AsClientWorkerRegistration)
// never carries the token.
//
// Expiries are read on a clock's monotonic time, so that setting the wall
// clock neither lapses nor prolongs a registration; the wall time is only
// what a worker is told.
//
// Neither type has a lock: the worker service that owns the registry
// changes it under its write lock and reads it under its read lock. Copies
// share nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "json/record.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/worker_records.h"

namespace corvanesync::syncmaster {

// How long a registration holds without renewal.
inline constexpr Duration workerRegistrationTTL = std::chrono::seconds(60);
// The version every registry this system writes carries.
inline constexpr std::string_view workerRegistryStructureVersion = "0.2";

struct WorkerRegistration {
  // 20 characters from A-Z, a-z, 0-9.
  std::string ID = {};
  // The worker's REST server, as the worker sent it.
  std::string Endpoint = {};
  // The bearer token with which the master calls the worker. A secret.
  std::string Token = {};
  // On the monotonic time of the registry's clock; absent ("zero") is
  // always expired.
  std::optional<MonoTime> expiresAt = {};
  // The older, numeric form of ServerID.
  int64_t ServerIDDeprecated = 0;
  // Decimal text.
  std::string ServerID = {};
  std::string HostID = {};
  // Normalised URL of the one DB server the worker may use; empty: any.
  std::string DBServerAffinity = {};

  // ServerID as a signed 64-bit number: 0 for a text that is no decimal
  // integer, the nearest limit for one beyond the range.
  int64_t GetServerID() const;
  // ID, Endpoint and ServerID are all set.
  bool IsValid() const;
  // The clock's time is past the expiry.
  bool IsExpired(const Clock& clock) const;
  // Same host ID (when hostID is not empty), else the endpoint's host name
  // (an IPv6 address without brackets, no port) equals hostName exactly.
  // An endpoint that is no URL is on no host.
  bool IsSameHost(std::string_view hostName, std::string_view hostID) const;
  bool IsDBServerAffinity() const { return !DBServerAffinity.empty(); }
  // The API's form: the expiry as a wall time (the zero time when zero),
  // GetServerID as "serverID", no token.
  syncapi::WorkerRegistration AsClientWorkerRegistration(const Clock& clock) const;
  // A sync REST client for Endpoint alone (internal transport group),
  // authenticated by the bearer token, sending HostID as its client ID, and
  // verifying an HTTPS worker against caCertificate (PEM), the worker CA
  // that issued its certificate. The client constructor's error as it is.
  Result<std::shared_ptr<syncapi::API>> CreateWorkerClient(const std::string& caCertificate) const;
};
CS_RECORD(WorkerRegistration, CS_FIELD(ID, "id"), CS_FIELD(Endpoint, "endpoint"), CS_FIELD(Token, "token", omitempty),
          CS_FIELD(ServerIDDeprecated, "serverID"), CS_FIELD(ServerID, "serverNewID"),
          CS_FIELD(HostID, "host", omitempty), CS_FIELD(DBServerAffinity, "dbServerAffinity", omitempty))

// What extendWorkerExpiration did.
struct ExtendResult {
  bool extended = false;
  // The registrations it made expire, each listed once.
  std::vector<std::string> expiredWorkers = {};
  // The extended registration, when extended.
  WorkerRegistration registration = {};
};

struct WorkerRegistry {
  std::string StructureVersion = {};
  // Worker ID -> its registration.
  std::map<std::string, WorkerRegistration> Workers = {};

  // The ID of a registration that is expired and valid; "" when none.
  std::string FirstExpiredWorker(const Clock& clock) const;
  // Version "0.2" and a copy of every valid registration.
  WorkerRegistry Clone() const;
  // The client of the registration under `id`, expired or not; an unknown
  // ID fails with the 404 status error (NotFoundError).
  Result<std::shared_ptr<syncapi::API>> CreateWorkerClient(const std::string& id,
                                                           const std::string& caCertificate) const;
  // Adds a new registration, expiring workerRegistrationTTL from now, with
  // a fresh worker ID and a fresh positive random server ID, the endpoint
  // as given and the affinity normalised (scheme "tcp" read as "http" and
  // "ssl" as "https", path, query and fragment dropped). Fails, leaving the
  // registry unchanged, with "failed to parse DB server endpoint" around
  // the parse error, or "can not create server ID" when the secure random
  // source fails.
  Result<WorkerRegistration> Register(const std::string& endpoint, const std::string& token, const std::string& hostID,
                                      const std::string& dbServerAffinity, const Clock& clock);
  // False when there was no registration under `id`.
  bool Unregister(const std::string& id);
  // A renewal: every registration with exactly this endpoint whose token,
  // host ID and normalised affinity equal the given ones (the affinity
  // normalised as by Register, so another spelling of the same DB server
  // is the same worker) expires workerRegistrationTTL from now; every
  // other registration with this endpoint expires at once (a restarted
  // worker), unless it had expired so already. Never adds, removes or
  // fails.
  ExtendResult extendWorkerExpiration(const std::string& endpoint, const std::string& token, const std::string& hostID,
                                      const std::string& dbServerAffinity, const Clock& clock);
};
CS_RECORD(WorkerRegistry, CS_FIELD(StructureVersion, "structureVersion"), CS_FIELD(Workers, "workers", omitempty))

}  // namespace corvanesync::syncmaster

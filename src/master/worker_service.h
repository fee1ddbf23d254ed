// The leading master's worker service: it knows the sync workers. Workers
// register over the master's REST API and renew by registering again with
// the same values before the registration lapses; a new worker is called
// back for its role before it is taken in. The service keeps the registry
// (worker_registration.h) in the agency under workerRegistryKey, hands out
// REST clients of the registered workers to the task service and the
// direct-queue service, removes lapsed workers after taking their tasks
// away (RunWorkerExpirationLoop), pushes a changed cluster JWT secret to
// every worker (RunConfigurationLoop), and owns the worker CA.
//
//   workerService workers({.logs = *logs, .agencyController = cluster, .tasks = tasks, .listener = master});
//   CS_CHECK(workers.Initialize(leaderCtx, certValidity));   // each time the master begins to lead
//   group.Go([&](const Context& c) { workers.RunWorkerExpirationLoop(c); return Ok(); });
//   group.Go([&](const Context& c) { workers.RunConfigurationLoop(c, *cluster.Config); return Ok(); });
//
// Registrations are written whole, as one set of workerRegistryKey,
// conditioned on the leadership and retried for up to
// access::agencyWriteTimeout; memory changes only after the write
// succeeded. A renewal writes nothing. A registry loaded by a new leader
// lapses workerReloadedTTL after the load unless renewed.
//
// Thread-safety: every method may be called from any thread. One
// reader-writer lock guards the registry and the CA. RegisterWorker holds
// the write lock for the whole call (role callback and agency write
// included), so registrations are serialised; UnregisterWorker takes it
// only after the task service took the worker's assignments back. Lock
// order: this service's lock before the task service's, never after it
// (RegisterWorker asks the task service for its message timeout under the
// lock; the task service calls in only while holding none of its locks).
// The listener is called from a thread of its own, under no lock.
// Destroying the service joins those threads, and so does
// StopNotifications for a listener that ends first; end both loops first.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/service.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/runtime/thread_set.h"
#include "base/trigger/trigger.h"
#include "cluster/access/agency_notify.h"
#include "cluster/access/agency_write.h"
#include "cluster/service/config.h"
#include "master/task_service.h"
#include "master/worker_ca.h"
#include "master/worker_registration.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/worker_records.h"

namespace corvanesync::syncmaster {

// How long the role callback to a new worker may take, all attempts.
inline constexpr Duration workerTimeout = std::chrono::seconds(60);
// How long a registration loaded by a new leader holds without renewal:
// a little longer than a fresh one, so that every worker that renewed
// with the old leader has the time to renew with the new one.
inline constexpr Duration workerReloadedTTL = std::chrono::seconds(70);
// How long Initialize retries loading the registry.
inline constexpr Duration workerRegistryLoadTimeout = std::chrono::seconds(60);
// The expiration loop's checks: from the minimum, doubling up to the
// maximum while nothing expires.
inline constexpr Duration workerExpirationMinDelay = std::chrono::milliseconds(100);
inline constexpr Duration workerExpirationMaxDelay = std::chrono::seconds(5);
// The pause before a failed push of the JWT secret is repeated.
inline constexpr Duration workerConfigurationRetryDelay = std::chrono::seconds(1);

// Told of every registration and unregistration (the master wakes its task
// assignment and synchronization updates).
class workerListenerAPI {
 public:
  virtual ~workerListenerAPI() = default;
  virtual void WorkerRegisteredOrUnregistered() = 0;
};

// The same for every leadership of the master; each must outlive the
// service.
struct workerServiceDependencies {
  // Source of the loggers "master.workers" and "master.workers.ca".
  logging::Service& logs;
  // The cluster service's access to the agency.
  access::AgencyController& agencyController;
  workerTaskAPI& tasks;
  workerListenerAPI& listener;
};

class workerService final : public taskWorkerAPI {
 public:
  // Expiries are read on `clock`, which also paces both loops.
  explicit workerService(workerServiceDependencies deps, Clock& clock = RealClock());
  ~workerService() override;
  workerService(const workerService&) = delete;
  workerService& operator=(const workerService&) = delete;

  // Called each time the master begins to lead: loads or creates the
  // worker CA (its error wrapped as "initializeCA failed"), then loads the
  // registry afresh, retried for workerRegistryLoadTimeout ("Retry
  // failed" around the last "loadWorkerState failed"); every loaded
  // registration lapses workerReloadedTTL from now. A failure leaves the
  // previous registry in place.
  Status Initialize(const Context& ctx, Duration workerCertValidFor);

  // A renewal (same endpoint, token, host ID and affinity) extends the
  // registration and writes nothing; anything else is a new worker: every
  // other registration of its endpoint lapses at once, the worker must
  // answer the role callback with "worker", and the new registry is
  // stored before it is taken into use. Errors: 400 "missing endpoint",
  // the registry's own (affinity, random source), the client's, "retry
  // failed" around the role callback's (400 "unexpected role" for a
  // worker of another role, not retried), "failed writing to the agency"
  // around the write's.
  Result<syncapi::WorkerRegistrationResponse> RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                             const std::string& token, const std::string& hostID,
                                                             const std::string& dbServerAffinity);
  // Takes the worker's task assignments back (whether or not it is
  // registered), then removes and stores the registry without it.
  // `expired` only tells the log why. Errors: 400 "missing id", 500
  // "failed to remove tasks assignments for worker", 404 "unknown worker
  // id" (an ID held only by an invalid registration too), 500 "failed to
  // save worker state in the agency".
  Status UnregisterWorker(const Context& ctx, const std::string& id, bool expired);

  // The client form of every valid registration, without the expired ones
  // unless asked for.
  std::vector<syncapi::WorkerRegistration> RegisteredWorkers(bool includeExpired) const;
  // The registration under `id`, valid or not, expired or not; 404
  // "worker '<id>' not found".
  Result<syncapi::WorkerRegistration> RegisteredWorker(const std::string& id) const;

  // taskWorkerAPI. Only valid, unexpired registrations are handed out
  // (WorkerClient: 404 "worker '<id>' not found" for any other); the
  // count holds every registration.
  std::vector<WorkerRegistration> GetWorkers() override;
  Result<std::shared_ptr<syncapi::API>> WorkerClient(const Context& ctx, const std::string& workerID) override;
  int WorkerCount() override;
  std::vector<std::string> WorkerIDs() override;

  // The worker CA (worker_ca.h); empty, and the 503 status error, before
  // the first Initialize.
  std::string CACertificate() const;
  Result<certificates::CertificateAndKeyPEM> CreateWorkerTLSCertificate(const std::string& host) const;

  // Removes lapsed workers one at a time, each after its task assignments,
  // until ctx ends. Checks every workerExpirationMinDelay while workers
  // expire (or their removal fails, then backing off), at intervals growing
  // to workerExpirationMaxDelay while none do, and at once when a
  // registration made one lapse.
  void RunWorkerExpirationLoop(const Context& ctx);
  // Pushes the cluster's JWT secret to every registered, unexpired worker
  // each time `config` reports a change, until ctx ends. A push that
  // failed for any worker is repeated for all of them every
  // workerConfigurationRetryDelay until it succeeds.
  void RunConfigurationLoop(const Context& ctx, cluster::ConfigurationCreator& config);
  // Waits for the listener calls under way and makes none from then on:
  // for a listener whose parts end before the service.
  void StopNotifications() { notifications_.Close(); }

 private:
  // One read of the stored registry, with the reload expiry set.
  Result<WorkerRegistry> loadWorkerState(const Context& ctx);
  // One retried write of the whole registry.
  Status saveWorkerState(const Context& ctx, const WorkerRegistry& registry, const logging::Logger& log);
  // The role callback of a new worker.
  Status checkWorkerRole(const Context& ctx, syncapi::API& worker);
  syncapi::WorkerRegistrationResponse registrationResponse(const WorkerRegistration& registration) const;
  // Sends the secret to every worker; the last failure.
  Status pushJWTSecret(const Context& ctx, const std::string& secret);
  void notifyListener();
  // The CA's certificate, for the clients of the workers.
  std::string caCertificateLocked() const;

  logging::Service& logs_;
  access::AgencyController& agencyController_;
  workerTaskAPI& tasks_;
  workerListenerAPI& listener_;
  Clock& clock_;
  const logging::Logger workersLog_;
  const std::shared_ptr<access::AgencyMetricsNotifier> agencySaveNotifier_;

  mutable std::shared_mutex mutex_;
  WorkerRegistry state_;                 // guarded by mutex_
  std::shared_ptr<WorkerCAService> ca_;  // guarded by mutex_; null before Initialize

  // Wakes the expiration loop when a registration made workers lapse.
  trigger::Trigger expiredWorkers_;
  ThreadSet notifications_;
};

}  // namespace corvanesync::syncmaster

/*
 * Keeps the leading master's registry of sync workers in memory and in the agency. Initialize must
 * run first: it sets up the CA and loads the stored registry, which every later call then works on
 * under one reader-writer lock. Changes to membership follow one pattern: clone the registry, edit
 * the clone, store it, then move it into place, so memory never runs ahead of the agency. A
 * registration that makes older ones lapse fires a trigger, which wakes the expiration loop to
 * unregister them. The configuration loop is independent of that and reaches the workers through
 * the same clients that are handed to other services.
 */
#include "master/worker_service.h"

#include <mutex>

#include <fmt/format.h>

#include "base/backoff/error_backoff.h"
#include "base/retry/retry.h"
#include "cluster/access/status_tracker.h"
#include "driver/v1/agency/agency.h"
#include "master/agency_keys.h"
#include "master/metrics.h"
#include "syncapi/errors.h"
#include "syncapi/sync_status.h"

namespace corvanesync::syncmaster {

namespace {

void countWorkerStateLoad(std::string_view result, std::string_view kind) {
  workerStorageCounters->WithLabelValues("load", result, kind).Inc();
}

void countWorkerRegistration(std::string_view op, std::string_view result) {
  workerRegistrations->WithLabelValues(op, result).Inc();
}

// The wrapped NotFoundError keeps the status recognisable to callers; for id "x" the message reads
// "worker 'x' not found: not found".
Error workerNotFound(const std::string& id) {
  return errors::Wrap(syncapi::NotFoundError(), fmt::format("worker '{}' not found", id));
}

}  // namespace

workerService::workerService(workerServiceDependencies deps, Clock& clock)
    : logs_(deps.logs),
      agencyController_(deps.agencyController),
      tasks_(deps.tasks),
      listener_(deps.listener),
      clock_(clock),
      workersLog_(deps.logs.MustGetLogger("master.workers")),
      agencySaveNotifier_(access::NewAgencySaveNotify(workerStorageCounters, "Failed to save worker state")) {}

// Members are destroyed in reverse order of declaration, so notifications_, declared last, goes
// first and joins the listener threads while the lock and the registry still exist.
workerService::~workerService() = default;

Status workerService::Initialize(const Context& ctx, Duration workerCertValidFor) {
  auto ca = std::make_shared<WorkerCAService>(workerCertValidFor, logs_.MustGetLogger("master.workers.ca"),
                                              agencyController_, clock_);
  // The CA is prepared in a local pointer and without the lock; if this fails, the CA and registry
  // already in use stay as they were.
  CS_CHECK_WRAP(ca->initializeCA(ctx), "initializeCA failed");
  {
    std::unique_lock lock(mutex_);
    ca_ = std::move(ca);
  }
  workersLog_.Info().Msg("Loading existing worker registrations...");
  CS_CHECK_WRAP(retry::Retry(
                    ctx,
                    [&]() -> Status {
                      // The agency is read without holding the lock, so lookups go on against the
                      // previous registry while attempts fail and are repeated.
                      WorkerRegistry loaded = CS_TRY_WRAP(loadWorkerState(ctx), "loadWorkerState failed");
                      // Counted here because the move below leaves `loaded` without dependable
                      // contents.
                      const auto count = static_cast<double>(loaded.Workers.size());
                      {
                        std::unique_lock lock(mutex_);
                        state_ = std::move(loaded);
                      }
                      workersGauge->Set(count);
                      return Ok();
                    },
                    workerRegistryLoadTimeout, clock_),
                "Retry failed");
  return Ok();
}

Result<WorkerRegistry> workerService::loadWorkerState(const Context& ctx) {
  auto agency = agencyController_.Agency(ctx);
  if (!agency) {
    access::AgencyTracker().Track(workersLog_, agency.error());
    countWorkerStateLoad("failure", "client");
    return Fail(agency.error());
  }
  WorkerRegistry stored;
  if (auto st = (*agency)->ReadKey(ctx, workerRegistryKey, stored); !st) {
    // A missing key is a normal state, for instance before the first worker has ever registered.
    // It counts as a successful load of an empty registry; treating it as a failure would make
    // Initialize retry until its timeout.
    if (driver::agency::IsKeyNotFound(st.error())) {
      countWorkerStateLoad("success", "empty");
      workersLog_.Debug().Msg("Read empty worker state");
      return WorkerRegistry{};
    }
    access::AgencyTracker().Track(workersLog_, st.error());
    workersLog_.Error().Err(st.error()).Msg("Failed to read worker state");
    countWorkerStateLoad("failure", "readkey");
    return Fail(st.error());
  }
  // The workers renewed with the previous leader; they get the time to
  // find this one.
  const MonoTime expiresAt = clock_.Monotonic() + workerReloadedTTL;
  // Each entry gets the same fresh expiry, whatever time it had left before: loaded at 50 s on the
  // clock, all lapse after 120 s. Entries that carry only the older numeric server ID get its
  // decimal text, so 5 becomes "5".
  for (auto& [id, w] : stored.Workers) {
    if (w.ServerID.empty()) w.ServerID = std::to_string(w.ServerIDDeprecated);
    w.expiresAt = expiresAt;
  }
  countWorkerStateLoad("success", "non-empty");
  workersLog_.Debug().Msg("Read worker state");
  return stored;
}

Status workerService::saveWorkerState(const Context& ctx, const WorkerRegistry& registry, const logging::Logger& log) {
  auto value = CS_TRY(driver::agency::ValueOf(registry));
  // The lambda captures by reference, and each attempt writes the same complete registry under one
  // key, so a repeated attempt cannot leave a partial change.
  return access::UpdateAgencyRetry(
      ctx, {driver::agency::NewKeySet(workerRegistryKey, std::move(value), Duration::zero())},
      [&](const Context& attempt, const access::KeyChangers& changes) {
        return access::WriteTransaction(attempt, changes, agencyController_, agencySaveNotifier_.get(),
                                        access::AgencyTracker(), log);
      });
}

Status workerService::checkWorkerRole(const Context& ctx, syncapi::API& worker) {
  return retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Status {
        auto role = worker.Role(attempt);
        // An ordinary failure is retried, since the worker may not be reachable yet. A wrong role
        // is marked permanent below, because asking the same server again would not change its
        // answer.
        if (!role) return Fail(errors::Wrap(role.error(), "failed to get worker's role"));
        if (*role != syncapi::RoleWorker) {
          return Fail(retry::Permanent(errors::Wrap(syncapi::BadRequestError(), "unexpected role")));
        }
        return Ok();
      },
      workerTimeout);
}

syncapi::WorkerRegistrationResponse workerService::registrationResponse(const WorkerRegistration& registration) const {
  syncapi::WorkerRegistrationResponse answer;
  // Assigns only the base part of the answer; the two fields that belong to the response itself
  // are filled in afterwards.
  static_cast<syncapi::WorkerRegistration&>(answer) = registration.AsClientWorkerRegistration(clock_);
  answer.MessageTimeout = tasks_.MessageTimeout();
  // Sent as time remaining, because a monotonic reading means nothing on another machine. An
  // expiry at 105 s read at 45 s gives 60 s; a registration without an expiry gives zero.
  answer.ExpiresDuration = registration.expiresAt ? *registration.expiresAt - clock_.Monotonic() : Duration::zero();
  return answer;
}

Result<syncapi::WorkerRegistrationResponse> workerService::RegisterWorker(const Context& ctx,
                                                                          const std::string& endpoint,
                                                                          const std::string& token,
                                                                          const std::string& hostID,
                                                                          const std::string& dbServerAffinity) {
  if (endpoint.empty()) return Fail(errors::Wrap(syncapi::BadRequestError(), "missing endpoint"));
  logging::Logger log = logging::With(ctx, workersLog_)
                            .With()
                            .Str("endpoint", endpoint)
                            .Str("dbServerAffinity", dbServerAffinity)
                            .Str("host", hostID)
                            .Build();
  // Held until the return. Two registrations that cloned the same registry side by side would each
  // store a version without the other's worker, and the later write would win.
  std::unique_lock lock(mutex_);
  // Works on state_ itself and not on a clone: expiries are not written to the agency here, so a
  // renewal needs no save.
  ExtendResult extended = state_.extendWorkerExpiration(endpoint, token, hostID, dbServerAffinity, clock_);
  if (!extended.expiredWorkers.empty()) {
    log.Warn().Strs("expiredWorkers", extended.expiredWorkers).Msg("found expired workers");
    // The expiration loop may wake right away, but it has to wait for this call to release the
    // lock before it can look at the registry.
    expiredWorkers_.Fire();
  }
  if (extended.extended) {
    countWorkerRegistration("update", "success");
    log.Debug().Str("worker", extended.registration.ID).Msg("updating worker registration");
    return registrationResponse(extended.registration);
  }

  // From here on only the clone is edited, so a failed role callback or agency write can simply
  // return and the new worker never appears in state_.
  WorkerRegistry next = state_.Clone();
  auto registered = next.Register(endpoint, token, hostID, dbServerAffinity, clock_);
  if (!registered) {
    log.Error().Err(registered.error()).Msg("failed to register worker");
    return Fail(registered.error());
  }
  log = log.With().Str("worker", registered->ID).Build();
  log.Info().Msg("Registering worker");
  // Uses the Locked form because this thread already owns mutex_; CACertificate would try to lock
  // it again, which std::shared_mutex does not allow.
  auto client = registered->CreateWorkerClient(caCertificateLocked());
  if (!client) {
    log.Error().Err(client.error()).Msg("Creating worker client failed. Check worker configuration");
    return Fail(client.error());
  }
  if (Status st = checkWorkerRole(ctx, **client); !st) {
    log.Error().Err(st.error()).Msg("Role callback to worker failed. Check network");
    return Fail(errors::Wrap(st.error(), "retry failed"));
  }
  if (Status st = saveWorkerState(ctx, next, log); !st) {
    log.Error().Err(st.error()).Msg("Failed to save worker state");
    return Fail(errors::Wrap(st.error(), "failed writing to the agency"));
  }
  // Must follow the successful write: otherwise a worker could be in use here that the next leader
  // would not find in the agency.
  state_ = std::move(next);
  log.Info().Msg("Registered worker");
  registerCounter->Inc();
  countWorkerRegistration("register", "success");
  workersGauge->Set(static_cast<double>(state_.Workers.size()));
  notifyListener();
  return registrationResponse(*registered);
}

Status workerService::UnregisterWorker(const Context& ctx, const std::string& id, bool expired) {
  const logging::Logger log = logging::With(ctx, workersLog_).With().Str("worker", id).Bool("expired", expired).Build();
  if (id.empty()) return Fail(errors::Wrap(syncapi::BadRequestError(), "missing id"));
  log.Info().Msg("Unregistering worker");
  // Outside this service's lock: the task service's lock never comes first.
  if (Status st = tasks_.RemoveTaskAssignmentsTo(ctx, id); !st) {
    log.Error().Err(st.error()).Msg("Failed to remove tasks assignments for worker");
    return Fail(errors::Wrap(syncapi::InternalServerError(), "failed to remove tasks assignments for worker"));
  }
  std::unique_lock lock(mutex_);
  // Cloned only after the lock is taken, so that registrations made while the tasks were being
  // removed are included in what is stored.
  WorkerRegistry next = state_.Clone();
  if (!next.Unregister(id)) {
    log.Error().Msg("Failed to unregister worker: worker not found");
    countWorkerRegistration("unregister", "failed");
    return Fail(errors::Wrap(syncapi::NotFoundError(), "unknown worker id"));
  }
  if (Status st = saveWorkerState(ctx, next, log); !st) {
    log.Error().Err(st.error()).Msg("Failed to save worker state");
    countWorkerRegistration("unregister", "failed");
    return Fail(errors::Wrap(syncapi::InternalServerError(), "failed to save worker state in the agency"));
  }
  state_ = std::move(next);
  const size_t count = state_.Workers.size();
  notifyListener();
  unregisterCounter->Inc();
  countWorkerRegistration("unregister", "success");
  workersGauge->Set(static_cast<double>(count));
  log.Info().Int("worker-count", count).Msg("Worker has been removed");
  return Ok();
}

std::vector<syncapi::WorkerRegistration> workerService::RegisteredWorkers(bool includeExpired) const {
  std::shared_lock lock(mutex_);
  std::vector<syncapi::WorkerRegistration> out;
  for (const auto& [id, w] : state_.Workers) {
    // Invalid registrations are left out even when expired ones are asked for; includeExpired
    // affects the expiry test alone.
    if (!w.IsValid() || (!includeExpired && w.IsExpired(clock_))) continue;
    out.push_back(w.AsClientWorkerRegistration(clock_));
  }
  return out;
}

Result<syncapi::WorkerRegistration> workerService::RegisteredWorker(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = state_.Workers.find(id);
  if (it == state_.Workers.end()) return Fail(workerNotFound(id));
  return it->second.AsClientWorkerRegistration(clock_);
}

std::vector<WorkerRegistration> workerService::GetWorkers() {
  std::shared_lock lock(mutex_);
  std::vector<WorkerRegistration> out;
  for (const auto& [id, w] : state_.Workers) {
    // Copies each registration, so callers can go on using the result after the lock is released
    // and the registry has changed.
    if (w.IsValid() && !w.IsExpired(clock_)) out.push_back(w);
  }
  return out;
}

Result<std::shared_ptr<syncapi::API>> workerService::WorkerClient(const Context&, const std::string& workerID) {
  std::shared_lock lock(mutex_);
  auto it = state_.Workers.find(workerID);
  if (it == state_.Workers.end() || !it->second.IsValid() || it->second.IsExpired(clock_)) {
    return Fail(workerNotFound(workerID));
  }
  return it->second.CreateWorkerClient(caCertificateLocked());
}

int workerService::WorkerCount() {
  std::shared_lock lock(mutex_);
  return static_cast<int>(state_.Workers.size());
}

std::vector<std::string> workerService::WorkerIDs() {
  // Takes no lock of its own, since GetWorkers locks and returns copies; the IDs therefore follow
  // the same validity and expiry rules.
  std::vector<std::string> ids;
  for (const auto& w : GetWorkers()) ids.push_back(w.ID);
  return ids;
}

// The caller must hold mutex_, shared or exclusive.
std::string workerService::caCertificateLocked() const { return ca_ ? ca_->CACertificate() : std::string(); }

std::string workerService::CACertificate() const {
  std::shared_lock lock(mutex_);
  return caCertificateLocked();
}

Result<certificates::CertificateAndKeyPEM> workerService::CreateWorkerTLSCertificate(const std::string& host) const {
  std::shared_ptr<WorkerCAService> ca;
  {
    std::shared_lock lock(mutex_);
    // The copied pointer keeps this CA alive if Initialize replaces ca_ meanwhile, and lets the
    // certificate be made without blocking registrations.
    ca = ca_;
  }
  if (!ca) return Fail(errors::Wrap(syncapi::ServiceUnavailableError(), "CA certificate not initialized"));
  return ca->CreateWorkerTLSCertificate(host);
}

void workerService::notifyListener() {
  // Callers hold the write lock here, so the listener runs on another thread, where it can call
  // back into this service without deadlocking its caller. A failed start is only logged, because
  // the registry change is already stored.
  if (Status st = notifications_.Start([this] { listener_.WorkerRegisteredOrUnregistered(); }); !st) {
    workersLog_.Error().Err(st.error()).Msg("Failed to notify about a registered or unregistered worker");
  }
}

void workerService::RunWorkerExpirationLoop(const Context& ctx) {
  // Without jitter the idle waits would run 100 ms, 200 ms, 400 ms and so on up to 5 s.
  backoff::ErrorBackoff delays(workerExpirationMinDelay, workerExpirationMaxDelay, 2, /*jitter=*/true);
  for (;;) {
    std::string expired;
    {
      std::shared_lock lock(mutex_);
      // Copies one ID and lets the shared lock go, because UnregisterWorker needs the same mutex
      // exclusively and would otherwise block forever.
      expired = state_.FirstExpiredWorker(clock_);
    }
    Duration delay;
    if (expired.empty()) {
      delay = delays.Next(Error());
    } else if (Status st = UnregisterWorker(ctx, expired, /*expired=*/true); !st) {
      delay = delays.Next(st.error());
    } else {
      // After a removal the delay starts over, so several workers that lapsed together are cleared
      // in quick succession.
      delay = delays.Reset();
    }
    if (trigger::WaitWithContextAndTrigger(ctx, delay, expiredWorkers_, clock_) == trigger::Action::ContextDone) {
      return;
    }
  }
}

Status workerService::pushJWTSecret(const Context& ctx, const std::string& secret) {
  // Holds the last failure, and a later success does not clear it: if the first worker fails and
  // the second accepts, the result is still a failure and the caller repeats the push for both.
  Status result = Ok();
  for (const auto& w : RegisteredWorkers(/*includeExpired=*/false)) {
    // The list is a copy and no lock is held during the calls, so a worker may lapse or leave
    // before its turn; that too counts as a failure.
    auto client = WorkerClient(ctx, w.ID);
    if (!client) {
      workersLog_.Error().Err(client.error()).Msgf("can not create client for worker {}", w.ID);
      result = Fail(client.error());
      continue;
    }
    if (Status st = (*client)->Worker()->Configure(ctx, secret); !st) {
      workersLog_.Error().Err(st.error()).Msgf("worker {} has not changed configuration", w.ID);
      result = st;
      continue;
    }
    workersLog_.Info().Msgf("worker {} has changed configuration", w.ID);
  }
  return result;
}

void workerService::RunConfigurationLoop(const Context& ctx, cluster::ConfigurationCreator& config) {
  // Nothing is pushed when the loop starts; only a reported change sets this.
  bool informWorkers = false;
  for (;;) {
    if (informWorkers) {
      // The secret is read again on each attempt, so a retry after a further change sends the
      // newest one.
      if (Status st = pushJWTSecret(ctx, config.GetJWTSecret()); !st) {
        if (trigger::WaitWithContext(ctx, workerConfigurationRetryDelay, clock_) == trigger::Action::ContextDone) {
          return;
        }
        // informWorkers stays true, so the next pass pushes again before it waits for another
        // change.
        continue;
      }
      informWorkers = false;
    }
    std::optional<Event> changed = config.IsChanged();
    // With no event to wait for, the loop just stays until ctx ends.
    if (!changed) {
      WaitAny({ctx.Done()});
      return;
    }
    // WaitAny returns the position of the event that fired, so 0 is the end of ctx and 1 a changed
    // configuration.
    if (WaitAny({ctx.Done(), *changed}) == 0) return;
    informWorkers = true;
  }
}

}  // namespace corvanesync::syncmaster

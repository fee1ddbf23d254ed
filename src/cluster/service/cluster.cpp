/*
 * Follows the local cluster's state and publishes it to other threads. Run blocks in mode
 * detection, then starts the background loops and stays in the main loop until ctx ends. A main
 * pass that finds its data too old reads the health, which yields both the DB-server list and the
 * agents' endpoints. The agency client built from those endpoints serves the agency cache loop,
 * whose server-mode notices wake the server-mode watcher in a worker. Firing updateClusterHealth_
 * cuts short the waits of the main loop and the cache loop.
 */
#include "cluster/service/cluster.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "base/backoff/error_backoff.h"
#include "base/metrics/connection_meter.h"
#include "base/runtime/thread.h"
#include "cluster/access/errors.h"
#include "cluster/access/inventory_readers.h"
#include "cluster/access/status_tracker.h"
#include "cluster/agency/cache/driver_adapter.h"
#include "cluster/service/client.h"
#include "cluster/service/metrics.h"
#include "driver/v1/context.h"
#include "driver/v1/util/endpoint.h"

namespace corvanesync::cluster {

namespace {

constexpr Duration kMainLoopMin = std::chrono::seconds(5);
constexpr Duration kMainLoopMax = std::chrono::seconds(30);
constexpr Duration kServerModeMin = std::chrono::seconds(2);
constexpr Duration kServerModeMax = std::chrono::seconds(30);
constexpr Duration kAgencyMaxAge = std::chrono::seconds(15);
constexpr Duration kDBServersMaxAge = std::chrono::seconds(60);
constexpr Duration kModeRetry = std::chrono::seconds(2);

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

Duration nextMainLoopDelay(Duration delay, bool failed) {
  if (!failed) return kMainLoopMin;
  return backoff::IncreaseDelay(delay, 1.5, kMainLoopMin, kMainLoopMax);
}

Duration nextServerModeDelay(Duration delay) {
  return backoff::IncreaseDelay(delay, 1.5, kServerModeMin, kServerModeMax);
}

Result<std::unique_ptr<Cluster>> Cluster::NewCluster(std::shared_ptr<ConfigurationCreator> config, Loggers loggers,
                                                     Clock& clock) {
  if (config->GetMaxDocumentSize() < minMaxDocumentSize) {
    return Fail(errors::Newf("MaxDocumentSize is too low (must be higher than {})", minMaxDocumentSize));
  }
  auto transport =
      CS_TRY(NewClusterTransport(config->GetCACertificate(), &metrics::NewMetricsCoordinatorTransportConnection()));
  // The configuration is passed as a copy of the shared pointer, because it is both the client's
  // credential source and, moved further down, the service's own Config.
  auto client =
      CS_TRY(newClient(config, config->GetEndpoints(), clusterSynchronizeEndpointsInterval, false, transport));
  return std::unique_ptr<Cluster>(
      new Cluster(std::move(config), std::move(loggers), clock, std::move(client), std::move(transport)));
}

// Members are initialised in the order of their declaration, not of this list. basicAuth_ reads
// client_ and log_, so both must stay declared before it.
Cluster::Cluster(std::shared_ptr<ConfigurationCreator> config, Loggers loggers, Clock& clock,
                 std::shared_ptr<access::Client> client, std::shared_ptr<http::Transport> transport)
    : Config(std::move(config)),
      clock_(clock),
      log_(std::move(loggers)),
      client_(std::move(client)),
      agencyCache_(access::NewAgencyCache()),
      dbservers_(clock),
      basicAuth_(client_, std::move(transport), log_.auth, clock),
      inventoryMonitor_(clock) {}

access::ClusterMode Cluster::Mode() const {
  std::shared_lock lock(modeMu_);
  return mode_;
}

std::string Cluster::GetVersion() const {
  std::shared_lock lock(versionMu_);
  return lastVersion_ ? lastVersion_->Version.String() : std::string();
}

// Mode and time are copied under one lock, so a caller never pairs a new mode with the time of an
// older one.
std::pair<corvanedb::ServerMode, WallTime> Cluster::ServerMode() const {
  std::shared_lock lock(serverModeMu_);
  return {serverMode_, serverModeUpdate_};
}

// An unsupported mode is retried just like a failed read, so this returns only with a supported
// mode or when ctx ends. Run starts no loop before that.
Status Cluster::detectMode(const Context& ctx) {
  for (;;) {
    auto mode = access::GetClusterMode(ctx, *client_);
    Error err;
    if (!mode) {
      access::CoordinatorTracker().Track(log_.update, mode.error());
      err = errors::Wrap(mode.error(), "Could not determine cluster mode");
    } else if (*mode != access::ClusterModeFull && *mode != access::ClusterModeResilientSingle) {
      err = errors::Newf("detected cluster mode is not supported: {}", *mode);
    } else {
      {
        std::unique_lock lock(modeMu_);
        mode_ = *mode;
      }
      log_.update.Info().Msgf("Detected cluster mode {}", *mode);
      return Ok();
    }
    log_.update.Info().Err(err).Msg("Cannot determine cluster mode. Retrying soon");
    if (trigger::WaitWithContext(ctx, kModeRetry, clock_) == trigger::Action::ContextDone) return Fail(ctx.Err());
  }
}

Status Cluster::Run(const Context& ctx, bool isWorker) {
  CS_CHECK(detectMode(ctx));
  // The threads are joined when this vector is destroyed, so Run does not return while a loop
  // still uses this object. They stop because each has its own copy of ctx.
  std::vector<std::jthread> loops;
  loops.push_back(CS_TRY(StartThread([this, ctx] { runAgencyCache(ctx); })));
  if (isWorker) {
    // The scan loop ends only with ctx, which Run reports itself.
    loops.push_back(CS_TRY(StartThread([this, ctx] { (void)inventoryMonitor_.run(ctx, *this, log_.update); })));
    loops.push_back(CS_TRY(StartThread([this, ctx] { runServerMode(ctx); })));
  }

  Duration delay{};
  bool forceCheck = false;
  for (;;) {
    auto pass = mainLoopPass(ctx, isWorker, forceCheck);
    delay = nextMainLoopDelay(delay, !pass);
    basicAuth_.cleanupBasicAuthCache();
    switch (trigger::WaitWithContextAndTrigger(ctx, delay, updateClusterHealth_, clock_)) {
      case trigger::Action::ContextDone:
        return Fail(ctx.Err());
      case trigger::Action::Triggered:
        // The pass after a trigger skips the age test and reads the health at once.
        forceCheck = true;
        break;
      case trigger::Action::Expired:
        break;
    }
  }
}

Status Cluster::mainLoopPass(const Context& ctx, bool isWorker, bool& forceCheck) {
  logClusterVersion(ctx);
  // The request is used up here, even if the pass fails later; the pass after that goes by age
  // again.
  bool check = std::exchange(forceCheck, false);
  if (!check) {
    std::shared_lock lock(agencyMu_);
    const WallTime now = clock_.Now();
    // Either age is enough: an agency checked 16 s ago forces a pass even if the DB servers were
    // updated 10 s ago. Both limits are exclusive.
    check = now - agencyLastCheck_ > kAgencyMaxAge || now - dbservers_.LastUpdate() > kDBServersMaxAge;
  }
  if (!check) return Ok();
  std::optional<ServersKnown> known;
  // Only a worker asks for the known servers; in a master the optional stays empty. A failure here
  // ends the pass before the health is read, so the earlier state stays in use.
  if (isWorker) {
    auto k = getKnownServers(ctx);
    if (!k) {
      log_.update.Warn().Err(k.error()).Msg("getKnownServers failed");
      return Fail(k.error());
    }
    known = std::move(*k);
  }
  auto health = getHealth(ctx);
  if (!health) {
    log_.update.Warn().Err(health.error()).Msg("getHealth failed");
    return Fail(health.error());
  }
  // Runs before the agency update, so a health without agents still refreshes the DB servers
  // although the pass then counts as failed.
  updateDBServerInfo(*health, std::move(known));
  if (auto agency = updateAgency(*health); !agency) {
    log_.update.Warn().Err(agency.error()).Msg("Failed to update agency");
    return Fail(agency.error());
  }
  return Ok();
}

Result<corvanedb::ClusterHealth> Cluster::getHealth(const Context& ctx) {
  auto health = client_->ClientV2()->Health(ctx);
  if (!health) {
    clusterMetrics().serversUpdates->WithLabelValues("failed").Inc();
    // The tracker gets the raw error, the caller the described and wrapped one.
    access::CoordinatorTracker().Track(log_.update, health.error());
    return Fail(errors::Wrap(access::DescribeError(health.error()), "Cluster failed"));
  }
  return health;
}

Result<std::shared_ptr<driver::agency::Agency>> Cluster::updateAgency(const corvanedb::ClusterHealth& health) {
  std::vector<std::string> endpoints;
  for (const auto& [id, entry] : health.Health) {
    if (entry.Role == corvanedb::ServerRoleAgent)
      endpoints.push_back(driver::util::FixupEndpointURLScheme(entry.Endpoint));
  }
  // Sorting makes the comparison below independent of the order in which the health lists its
  // servers: agents b,a and a,b both join to "a,b" and keep the current client.
  std::ranges::sort(endpoints);
  if (endpoints.empty()) {
    clusterMetrics().agentsUpdates->WithLabelValues("none").Inc();
    return Fail(errors::New("No good agents found"));
  }
  std::unique_lock lock(agencyMu_);
  if (!agencyClient_ || Join(endpoints) != Join(agencyEndpoints_)) {
    // Transport and client are both complete before any member changes. If either fails, the
    // function returns with the old client, owner and endpoints still matching each other.
    auto transport =
        CS_TRY(NewClusterTransport(Config->GetCACertificate(), &metrics::NewMetricsAgencyTransportConnection()));
    auto agents = CS_TRY_WRAP(newClient(Config, endpoints, Duration{}, true, std::move(transport)), "newClient failed");
    agencyOwner_ = agents;
    agencyClient_ = agencyOwner_->Agency();
    agencyEndpoints_ = endpoints;
    log_.update.Debug().Strs("endpoints", endpoints).Msg("Found agents");
    clusterMetrics().agentsUpdates->WithLabelValues("success").Inc();
    clusterMetrics().agents->Set(static_cast<double>(endpoints.size()));
  }
  // Also set when the agents are unchanged, but not on the failing paths above, so after a failure
  // the agency still counts as unchecked for the next main pass.
  agencyLastCheck_ = clock_.Now();
  return agencyClient_;
}

// The lock is released before the health request, so two first callers may both read the health.
// The later one finds the same endpoints in updateAgency and gets the client the earlier one
// built.
Result<std::shared_ptr<driver::agency::Agency>> Cluster::Agency(const Context& ctx) {
  {
    std::shared_lock lock(agencyMu_);
    if (agencyClient_) return agencyClient_;
  }
  auto health = CS_TRY_WRAP(getHealth(ctx), "getHealth failed");
  auto agency = updateAgency(health);
  if (!agency) return Fail(errors::Wrap(agency.error(), "updateAgency failed"));
  return agency;
}

void Cluster::runAgencyCache(const Context& ctx) {
  auto backoff = backoff::NewErrorBackoff(std::chrono::seconds(5), std::chrono::seconds(30), 1.3, true);
  // The adapter asks for the connection through Agency when it needs one, so it picks up a client
  // that the main loop has rebuilt.
  auto discovery = agency::cache::NewDriverV1DiscoveryAdapter(
      [this](const Context& c) -> Result<std::shared_ptr<driver::Connection>> {
        auto agency = CS_TRY_WRAP(Agency(c), "could not get Agency client");
        return agency->Connection();
      });
  for (;;) {
    std::string first;
    {
      // The endpoint is copied so that the lock is not held during the refresh, which may be a
      // long poll.
      std::unique_lock lock(agencyMu_);
      if (!agencyEndpoints_.empty()) first = agencyEndpoints_.front();
    }
    Duration wait;
    if (first.empty()) {
      wait = backoff.Next(errors::New("no agents known yet"));
    } else {
      // Directs the request to the first endpoint in sorted order, which stays the same until the
      // set of agents changes.
      Status refreshed = agencyCache_->Refresh(driver::WithEndpoint(ctx, first), *discovery);
      const Error err = refreshed ? Error{} : refreshed.error();
      access::AgencyTracker().Track(log_.update, err);
      if (err) {
        log_.update.Error().Msgf("{}", err.StackTrace());
        wait = backoff.Next(err);
      } else {
        wait = backoff.Reset();
      }
    }
    // A health refresh request also ends this wait, so the loop can try again before the backoff
    // has run out.
    if (trigger::WaitWithContextAndTrigger(ctx, wait, updateClusterHealth_, clock_) == trigger::Action::ContextDone) {
      return;
    }
  }
}

void Cluster::runServerMode(const Context& ctx) {
  // Makes the first read happen almost at once; later waits are set by the outcome of each read.
  Duration delay = std::chrono::milliseconds(1);
  bool triggered = false;
  corvanedb::ServerMode cached;
  for (;;) {
    trigger::Expiry expiry(delay, clock_);
    const int fired = expiry.Wait({ctx.Done(), agencyCache_->ServerModeChange()});
    if (fired == 0) return;
    // Stays set across failed reads until one succeeds, so an agency notice is not lost when the
    // coordinator cannot answer at that moment.
    if (fired == 1) triggered = true;
    auto mode = client_->ClientV2()->ServerMode(ctx);
    if (!mode) {
      delay = nextServerModeDelay(delay);
      // Warns only at the longest wait. From the start the waits after failures are 2, 3, 4.5,
      // 6.75, about 10.1, 15.2 and 22.8 s, so the eighth failure in a row is the first one logged.
      // After a success the wait is already 30 s, so the next failure is logged at once.
      if (delay == kServerModeMax) log_.update.Warn().Err(mode.error()).Msg("ServerMode failed");
      continue;
    }
    // The stored time moves only with a change or an agency notice: the
    // WAL monitors read a later time as "the mode changed".
    if (triggered || *mode != cached) {
      log_.update.Info()
          .Str("mode", *mode)
          .Str("old-mode", cached)
          .Bool("triggered", triggered)
          .Msg("server mode changed");
      std::unique_lock lock(serverModeMu_);
      serverMode_ = *mode;
      serverModeUpdate_ = clock_.Now();
    }
    cached = *mode;
    triggered = false;
    delay = kServerModeMax;
  }
}

void Cluster::logClusterVersion(const Context& ctx) {
  // One time value serves the whole function, so the check and log times below are comparable. On
  // failure versionLastCheck_ is not moved, and the next main pass asks again instead of waiting
  // 60 s.
  const WallTime now = clock_.Now();
  if (now - versionLastCheck_ < versionCheckInterval) return;
  corvanedb::GetVersionOptions details{.Details = true};
  auto version = client_->ClientV2()->VersionWithOptions(ctx, &details);
  if (!version) {
    access::CoordinatorTracker().Track(log_.update, version.error());
    return;
  }
  versionLastCheck_ = now;
  bool changed = false;
  {
    // Only lastVersion_ is read by other threads, through GetVersion; the two times belong to the
    // main loop and need no lock.
    std::unique_lock lock(versionMu_);
    changed = !lastVersion_ || lastVersion_->String() != version->String();
    if (changed) lastVersion_ = *version;
  }
  // A changed version is logged at once, an unchanged one once 24 h have passed since the last log
  // entry.
  if (!changed && now - versionLastLog_ < versionLogInterval) return;
  auto event = log_.update.Info();
  event.Str("license", version->License).Str("server", version->Server);
  for (const auto& [key, value] : version->Details) event.Json(key, value);
  event.Msgf("Cluster version: {}", version->Version.String());
  versionLastLog_ = now;
}

}  // namespace corvanesync::cluster

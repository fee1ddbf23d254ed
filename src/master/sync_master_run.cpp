// The master's top-level run, the leader watch and the leader's run phase.
#include <thread>

#include "base/runtime/error_group.h"
#include "base/runtime/thread.h"
#include "base/utils/defer.h"
#include "cluster/access/status_tracker.h"
#include "master/agency_keys.h"
#include "master/sync_master.h"

namespace corvanesync::syncmaster {

namespace {

// The leader watch's pauses: while nothing changes, after a failed look-up
// of the leader's endpoint or a failed run phase, and without agency.
constexpr Duration kRunIdleDelay = std::chrono::seconds(5);
constexpr Duration kRunRetryDelay = std::chrono::seconds(3);
constexpr Duration kRunNoAgencyDelay = std::chrono::seconds(1);

}  // namespace

Status SyncMaster::Run(const Context& ctx) {
  CS_CHECK(directMQProxy_.Initialize(*deps_.LogService, clientCache_, *this));
  ErrorGroup group(ctx);
  group.Go([this](const Context& c) {
    run(c);
    return Ok();
  });
  if (!config_.UseFixedSourceEndpoints) {
    group.Go([this](const Context& c) {
      directMQProxy_.RunSynchronizeMasterEndpoints(c);
      return Ok();
    });
  }
  group.Go([this](const Context& c) {
    directMQProxy_.RunMaintainWorkerCache(c);
    return Ok();
  });
  group.Go([this](const Context& c) { return updateMasterEndpointLoop(c); });
  group.Go([this](const Context& c) { return updateEndpointsLoop(c); });
  return group.Wait();
}

void SyncMaster::run(const Context& ctx) {
  setLeaderEndpoint("");
  trigger::Trigger resign;
  trigger::Trigger interrupt;
  // Joined on the way out, which comes only with the end of ctx.
  auto electionTask = StartThread([&] { runLeaderElection(ctx, resign, interrupt); });
  if (!electionTask) {
    masterLog_.Error().Err(electionTask.error()).Msg("cannot start the leader election");
    return;
  }
  std::string lastLeaderID;
  std::string lastLeaderEndpoint;
  Duration delay = kRunNoAgencyDelay;
  while (!ctx.Done().Signaled()) {
    auto agency = cluster_.Agency(ctx);
    if (!agency) {
      if (trigger::WaitWithContext(ctx, kRunNoAgencyDelay, clock_) == trigger::Action::ContextDone) return;
      continue;
    }
    std::string leaderID = getCurrLeaderServerID();
    if (leaderID.empty() || leaderID == lastLeaderID) {
      delay = kRunIdleDelay;
    } else if (leaderID == serverID_) {
      setLeaderEndpoint(config_.ServerEndpoint);
      masterLog_.Info().Str("new_leader_server", leaderID).Msg("Just became leader");
      Status phase = runAsLeader(ctx, resign, interrupt);
      if (ctx.Done().Signaled()) return;
      if (!phase) {
        masterLog_.Error().Err(phase.error()).Msg("runAsLeader finished with error");
        delay = kRunRetryDelay;
      }
      masterLog_.Info().Msg("runAsLeader finished");
      setLeaderEndpoint("");
      lastLeaderEndpoint.clear();
      setCurrLeaderServerID("");
      leaderID.clear();
    }
    lastLeaderID = leaderID;

    // An empty ID names no key: the same as a missing one.
    std::string endpoint;
    Status read = leaderID.empty()
                      ? Fail(errors::New("no leader"))
                      : (*agency)->ReadKey(ctx, masterEndpointsKeyPrefix.CreateSubKey({leaderID}), endpoint);
    if (!read) {
      if (!leaderID.empty() && !driver::agency::IsKeyNotFound(read.error())) {
        masterLog_.Error().Err(read.error()).Msg("failed to read leader endpoint");
      }
      delay = kRunRetryDelay;
    } else if (endpoint != lastLeaderEndpoint) {
      setLeaderEndpoint(endpoint);
      lastLeaderEndpoint = endpoint;
    }
    if (trigger::WaitWithContextAndTrigger(ctx, delay, interrupt, clock_) == trigger::Action::ContextDone) return;
  }
}

Status SyncMaster::runAsLeader(const Context& ctx, trigger::Trigger& resign, trigger::Trigger& interrupt) {
  // Whatever ends the phase: stop claiming to run first, then give the
  // cell up, so that no request is served by a master that resigned.
  const utils::Defer resignOnExit([&] {
    isLeaderRunning_.store(0);
    resign.Fire();
  });
  (void)updateProgramVersion(ctx);
  CS_CHECK(initializeServices(ctx));
  masterLog_.Info().Msg("Starting normal operations");
  isLeaderRunning_.store(1);

  ErrorGroup group(ctx);
  auto loop = [&group](auto fn) {
    group.Go([fn](const Context& c) {
      fn(c);
      return Ok();
    });
  };
  loop([this](const Context& c) { workers_.RunWorkerExpirationLoop(c); });
  loop([this](const Context& c) { workers_.RunConfigurationLoop(c, *cluster_.Config); });
  loop([this](const Context& c) { synchronization_.RunSynchronizationLoop(c); });
  loop([this](const Context& c) { synchronization_.RunUpdateMQConfig(c); });
  loop([this](const Context& c) { synchronization_.RunServerModeCheck(c); });
  loop([this](const Context& c) { tasks_.RunAssignmentLoop(c); });
  loop([this](const Context& c) { tasks_.RunCleanupLoop(c); });
  loop([this](const Context& c) { mq_.RunDeleteTopicsLoop(c); });
  loop([this](const Context& c) { directMQ_.RemoveExpiredTokenLoop(c); });
  group.Go([this, &interrupt](const Context& c) {
    Status lost = returnIfLeadershipLost(c, interrupt);
    // The cell may be another master's from now on: stop serving (and
    // handing out topic tokens) at once, not only once every loop of the
    // phase has wound down.
    isLeaderRunning_.store(0);
    return lost;
  });
  return group.Wait();
}

Status SyncMaster::initializeServices(const Context& ctx) {
  CS_CHECK(mq_.Initialize(ctx));
  CS_CHECK(workers_.Initialize(ctx, config_.WorkerCertValidFor));
  CS_CHECK(tasks_.Initialize(ctx));
  CS_CHECK(synchronization_.Initialize(ctx));
  return directMQ_.Initialize(ctx);
}

Status SyncMaster::updateProgramVersion(const Context& ctx) {
  const driver::agency::Key key = agencyKeyPrefix.CreateSubKey({"programVersion"});
  const access::KeyChangers changes = {driver::agency::NewKeySet(key, config_.ProgramVersion, Duration::zero())};
  return access::UpdateAgencyRetry(ctx, changes, [&](const Context& c, const access::KeyChangers& k) -> Status {
    auto agency = cluster_.Agency(c);
    if (!agency) {
      access::AgencyTracker().Track(masterLog_, agency.error());
      return Fail(agency.error());
    }
    std::string stored;
    if (Status read = (*agency)->ReadKey(c, key, stored); !read && !driver::agency::IsKeyNotFound(read.error())) {
      access::AgencyTracker().Track(masterLog_, read.error());
      masterLog_.Error().Err(read.error()).Msg("Failed to read program version");
      return read;
    } else if (read && stored == config_.ProgramVersion) {
      return Ok();
    }
    return access::WriteTransaction(c, k, cluster_, nullptr, access::AgencyTracker(), masterLog_);
  });
}

}  // namespace corvanesync::syncmaster

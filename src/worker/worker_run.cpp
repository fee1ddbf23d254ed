// The worker's life: its configuration from the master and its loops.
#include <climits>

#include "base/retry/retry.h"
#include "base/runtime/error_group.h"
#include "worker/worker.h"

namespace corvanesync::syncworker {

// Wires the parts together, fetches the configuration, then runs the loops until the group ends,
// whose result it returns. The client comes first because statuses_ and tasks_ take it. A
// configuration failure returns before the registration loop starts, so such a run leaves no
// registration behind.
Status SyncWorker::Run(const Context& ctx) {
  masterClient_ = CS_TRY(syncapi::NewCorvaneSyncClient(config_.MasterEndpoint, /*useFixedEndpoints=*/false,
                                                       /*internal=*/true, nullptr,
                                                       {.JWTSecret = config_.MasterJWTSecret}, hostID_));
  logging::Service& logs = *deps_.LogService;
  statuses_.Initialize(logs, masterClient_);
  // The getters are callbacks because their values come later: configureWorker fills localMQ_,
  // cluster_ and the replication limits after this call, so copies taken here would be out of
  // date.
  tasks_.Initialize(
      logs, deps_.PublisherLog, masterClient_, statuses_,
      {
          .getWorkerID = [this] { return WorkerID(); },
          .getServerID = [this] { return ServerID(); },
          .getCluster = [this] { return getCluster(); },
          .getLocalMQ = [this] { return getLocalMQ(); },
          .createRemoteMQ = [this](
                                const Context& c, const syncapi::Endpoint& endpoints,
                                const syncapi::TLSAuthentication& auth) { return createRemoteMQ(c, endpoints, auth); },
          .getReplicationFactorLimits =
              [this] {
                return std::pair{minReplicationFactor_, maxReplicationFactor_};
              },
          .getExcludeRootUserSync = [this] { return excludeRootUser_; },
      },
      deps_.TaskWorkers, defaultMessageTimeout);
  directMQ_.Initialize(
      logs, [this] { return getLocalMQ(); }, config_.DirectMQFetchMessagesTimeout);

  workerLog_.Info().Msg("Fetching configuration from master");
  // Bound to the context: a worker whose agent ends (its master's server
  // failed, a signal) stops asking at once rather than for two minutes.
  CS_CHECK(retry::Retry(
      ctx, [&] { return configureWorker(ctx); }, configureTimeout));
  workerLog_.Info().Msg("Starting normal operations");

  Status result = Ok();
  {
    ErrorGroup group(ctx);
    group.Go([this](const Context& c) { return runRegistrationLoop(c); });
    group.Go([this](const Context& c) { return tasks_.RunTaskValidation(c); });
    group.Go([this](const Context& c) {
      tasks_.RunRenewTokens(c);
      // RunRenewTokens yields no status, so its end counts as Ok for the group; the status and
      // endpoint loops are wrapped the same way.
      return Ok();
    });
    group.Go([this](const Context& c) {
      statuses_.RunStatusLoop(c);
      return Ok();
    });
    if (config_.SynchronizeMasterEndpoints) {
      group.Go([this](const Context& c) {
        runSynchronizeMasterEndpointsLoop(c);
        return Ok();
      });
    }
    // Declared after group and so destroyed before it: the phase lasts until Wait has returned and
    // is over before Run returns. That is why result lives outside the block.
    RunningPhase phase(*this);
    result = group.Wait();
  }
  return result;
}

// Two retries nest here. This one is bounded by masterTimeout; when it gives up, the retry in Run
// may call configureWorker again until configureTimeout.
Result<syncapi::WorkerConfiguration> SyncWorker::fetchConfiguration(const Context& ctx) {
  Clock& clock = ctx.GetClock();
  syncapi::WorkerConfiguration config;
  Status fetched = retry::Retry(
      ctx,
      [&]() -> Status {
        // One deadline covers both calls and runs on the context's clock. If the endpoint refresh
        // fails, the attempt ends without asking for a configuration.
        ScopedContext attempt(WithTimeoutOn(ctx, configureAttemptTimeout, clock));
        CS_CHECK(masterClient_->SynchronizeMasterEndpoints(attempt.ctx()));
        config = CS_TRY(masterClient_->Master()->ConfigureWorker(attempt.ctx(), config_.MyEndpoint));
        return Ok();
      },
      masterTimeout);
  if (!fetched) return Fail(fetched.error());
  // Zero or a negative number counts as unset: bounds of 0 and 0 become 1 and 2147483647.
  if (config.Cluster.MinReplicationFactor <= 0) config.Cluster.MinReplicationFactor = 1;
  // The largest 32-bit value: the cluster takes no larger factor.
  if (config.Cluster.MaxReplicationFactor <= 0) config.Cluster.MaxReplicationFactor = INT32_MAX;
  minReplicationFactor_ = config.Cluster.MinReplicationFactor;
  maxReplicationFactor_ = config.Cluster.MaxReplicationFactor;
  excludeRootUser_ = config.Cluster.ExcludeRootUser;
  return config;
}

// Each failure goes back to the retry in Run, which starts over from the fetch, so a queue made
// before a failed cluster is replaced by the next attempt's.
Status SyncWorker::configureWorker(const Context& ctx) {
  auto config = fetchConfiguration(ctx);
  if (!config) {
    workerLog_.Error().Err(config.error()).Msg("ConfigureWorker failed");
    return Fail(config.error());
  }
  registrationLog_.Info().Msgf("Worker configured: {}", config->AsMaskedString());
  auto mq = deps_.CreateLocalMessageQueue();
  if (!mq) {
    workerLog_.Error().Err(mq.error()).Msg("CreateMessageQueue failed");
    return Fail(mq.error());
  }
  localMQ_ = *mq;
  workerLog_.Info().Msg("Created local MQ");
  auto cluster = deps_.CreateClusterService(*config);
  if (!cluster) {
    workerLog_.Error().Err(cluster.error()).Msg("CreateClusterService failed");
    return Fail(cluster.error());
  }
  cluster_ = *cluster;
  // Comes last because the server is handed this worker, whose queue and cluster must be in place
  // by then, and because no later step can fail and cause a second start.
  deps_.StartHTTPServer(*this, *config, masterAuthToken_);
  workerLog_.Debug().Msg("configured worker");
  return Ok();
}

}  // namespace corvanesync::syncworker

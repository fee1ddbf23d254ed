#include "master/sync_master.h"

#include <fmt/format.h>

#include "base/certificates/keyfile.h"
#include "base/hostid/hostid.h"
#include "cluster/access/digest.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

namespace {

// How long a listener waits before it wakes the loops: the change that
// called it is then visible to them.
constexpr Duration kSyncMasterListenerPause = std::chrono::seconds(1);

// The key of the stored secrets' sealing must outlive any one master
// process: a restarted migration agent draws a new master secret, and its
// targets' tokens must still open. Every master of a cluster reaches it
// with the cluster's secret; the masters' serves a cluster without one.
const std::string& stateSealingSecret(const SyncMasterConfig& config) {
  const std::string& clusterSecret = config.WorkerConfiguration.Cluster.JWTSecret;
  return clusterSecret.empty() ? config.MasterJWTSecret : clusterSecret;
}

}  // namespace

std::string createServerID(const std::string& endpoint, const std::string& hostID) {
  // A digest cannot fail on a string in practice; an empty ID would only
  // fail the agency writes that carry it.
  const std::string digest = access::Sha256Hex(endpoint + "/" + hostID).value_or("");
  return digest.substr(0, 32);
}

Result<std::unique_ptr<SyncMaster>> NewSyncMaster(SyncMasterDependencies deps, SyncMasterConfig config) {
  if (config.ServerEndpoint.empty()) return Fail(errors::New("Server endpoints not set"));
  CS_CHECK(syncapi::Endpoint{config.ServerEndpoint}.Validate());
  CS_CHECK(config.MasterEndpoint.Validate());
  CS_CHECK(config.Validate());
  if (stateSealingSecret(config).empty()) {
    return Fail(errors::New("Neither a cluster nor a master JWT secret is set to seal the stored secrets with"));
  }
  if (deps.LogService == nullptr || deps.Cluster == nullptr || deps.LocalMQ == nullptr) {
    return Fail(errors::New("the master needs its logging service, cluster service and local queue"));
  }
  std::string serverID = createServerID(config.ServerEndpoint, hostid::GetHostID());
  deps.Cluster->SetAgencyClientID(serverID);
  return std::unique_ptr<SyncMaster>(new SyncMaster(std::move(deps), std::move(config), std::move(serverID)));
}

SyncMaster::SyncMaster(SyncMasterDependencies deps, SyncMasterConfig config, std::string serverID)
    : config_(std::move(config)),
      deps_(std::move(deps)),
      cluster_(*deps_.Cluster),
      clock_(deps_.clock != nullptr ? *deps_.clock : RealClock()),
      serverID_(std::move(serverID)),
      masterLog_(deps_.LogService->MustGetLogger("master")),
      mq_({.mq = *deps_.LocalMQ,
           .agencyController = cluster_,
           .getLocalMasterEndpoint = [this](bool internal) { return LocalMasterEndpoints(internal); },
           .getCACertificate = [this] { return CACertificate(); },
           .directMQAPI = directMQ_,
           .topicUsageAPI = *this},
          deps_.LogService->MustGetLogger("master.mq"), clock_),
      workers_({.logs = *deps_.LogService, .agencyController = cluster_, .tasks = tasks_, .listener = *this}, clock_),
      tasks_({.DBServer = links_,
              .agencyController = cluster_,
              .workerAPI = workers_,
              .listenerAPI = *this,
              .getRemoteMessageQueueConfig =
                  [this](const Context& ctx, const std::string& targetID) -> Result<syncapi::MessageQueueConfig> {
                return synchronization_.RemoteMessageQueueConfig(ctx, targetID);
              }},
             deps_.LogService->MustGetLogger("master.tasks"), clock_),
      directMQ_({.agencyController = cluster_, .master = *this, .tasks = links_, .workers = links_},
                deps_.LogService->MustGetLogger("master.directmq"), config_.DirectMQTokenTTL, clock_),
      synchronization_({.clientCache = clientCache_,
                        .agencyController = cluster_,
                        .client = cluster_.Client(),
                        .taskAPI = tasks_,
                        .mqAPI = mq_,
                        .useFixedSourceEndpoints = config_.UseFixedSourceEndpoints,
                        .incomingSyncDisallowed = config_.IncomingSyncDisallowed,
                        .getMasterEndpoint = [this](bool internal) { return LocalMasterEndpoints(internal); },
                        .myChannelPrefix = config_.ChannelPrefix,
                        .stateSecret = stateSealingSecret(config_)},
                       deps_.LogService->MustGetLogger("master.sync"), clock_),
      directMQProxy_(clock_) {
  localMasters_.endpoint = syncapi::Endpoint{config_.ServerEndpoint};
}

SyncMaster::~SyncMaster() {
  lifetime_.cancel()();
  // The synchronization's loops and the services' listener calls run on
  // threads of their own and use this master's other parts, which end with
  // it, some before the services that own the threads: the threads end
  // first. The loops first, since a pass may cause a listener call.
  synchronization_.StopLoops();
  workers_.StopNotifications();
  tasks_.StopNotifications();
}

void SyncMaster::TLSCertificateExpiresSoon(WallTime expiry) {
  const auto left = std::chrono::duration_cast<std::chrono::hours>(expiry - clock_.Now());
  masterLog_.Warn().Msgf("TLS CERTIFICATE IS ABOUT TO EXPIRE. RENEW NOW. (Expires in {} hours)", left.count());
}

syncapi::Endpoint SyncMaster::LocalMasterEndpoints(bool internal) {
  if (!internal && !config_.MasterEndpoint.IsEmpty()) return config_.MasterEndpoint;
  std::shared_lock lock(localMasters_.mutex);
  return localMasters_.endpoint;
}

Result<std::string> SyncMaster::CACertificate() {
  if (config_.TLSKeyFile.empty()) return std::string();
  std::lock_guard lock(caCertificate_.mutex);
  if (caCertificate_.caCertificate.empty()) {
    // A failure is not kept: the file may become readable later.
    caCertificate_.caCertificate = CS_TRY(certificates::ExtractCACertificateFromKeyFile(config_.TLSKeyFile));
  }
  return caCertificate_.caCertificate;
}

// Only the leader loads the CA; a follower then reaches TLS workers only
// once it leads. The agent's workers serve plain HTTP behind the tunnel.
Result<std::string> SyncMaster::WorkerCACertificate(const Context&) { return workers_.CACertificate(); }

Result<std::shared_ptr<syncapi::API>> SyncMaster::CreateMasterClient() {
  const std::string ca = CS_TRY(CACertificate());
  syncapi::TLSConfig tls{.InsecureSkipVerify = false, .TLSAuth = syncapi::TLSAuthentication{}};
  tls.TLSAuth->CACertificate = ca;
  return syncapi::NewCorvaneSyncClient(LocalMasterEndpoints(true), false, true, &tls,
                                       {.JWTSecret = config_.MasterJWTSecret});
}

bool SyncMaster::IsTopicInUse(const std::string& topic) {
  if (tasks_.IsTopicInUse(topic)) return true;
  return synchronization_.IsTopicInUse(topic);
}

std::optional<ShardSynchronizationState> SyncMaster::GetShardStateByChannel(const std::string& channel,
                                                                            const std::string& database,
                                                                            const std::string& collection,
                                                                            int64_t shardIndex) {
  auto [state, found] = synchronization_.GetShardStateByChannel(channel, database, collection, shardIndex);
  if (!found) return std::nullopt;
  return state;
}

// Both listeners are called on threads of their own, so the pause delays
// nobody.
void SyncMaster::TasksCancelledOrStopped() {
  if (trigger::WaitWithContext(lifetime_.ctx(), kSyncMasterListenerPause, clock_) == trigger::Action::ContextDone) {
    return;
  }
  synchronization_.TriggerUpdate();
}

void SyncMaster::WorkerRegisteredOrUnregistered() {
  if (trigger::WaitWithContext(lifetime_.ctx(), kSyncMasterListenerPause, clock_) == trigger::Action::ContextDone) {
    return;
  }
  tasks_.TriggerUpdate();
  synchronization_.TriggerUpdate();
}

std::string SyncMaster::getLeaderEndpoint() const {
  std::shared_lock lock(localMasters_.mutex);
  return localMasters_.currentLeaderEndpoint;
}

void SyncMaster::setLeaderEndpoint(const std::string& endpoint) {
  std::unique_lock lock(localMasters_.mutex);
  localMasters_.currentLeaderEndpoint = endpoint;
}

std::string SyncMaster::getCurrLeaderServerID() const {
  std::shared_lock lock(leaderMutex_);
  return currLeaderServerID_;
}

void SyncMaster::setCurrLeaderServerID(const std::string& id) {
  std::unique_lock lock(leaderMutex_);
  currLeaderServerID_ = id;
}

std::vector<syncapi::TaskInfo> SyncMaster::serviceLinks::TasksByChannel(const std::string& channel) const {
  return m_.tasks_.TasksByChannel(channel);
}

std::string SyncMaster::serviceLinks::CACertificate() const { return m_.workers_.CACertificate(); }

Result<std::shared_ptr<syncapi::API>> SyncMaster::serviceLinks::WorkerClient(const Context& ctx,
                                                                             const std::string& workerID) {
  return m_.workers_.WorkerClient(ctx, workerID);
}

Result<ShardLeader> SyncMaster::serviceLinks::GetShardMaster(const Context& ctx, const std::string& database,
                                                             const std::string& collection, int shardIndex) {
  auto found = m_.cluster_.GetShardMaster(ctx, database, collection, shardIndex);
  const cluster::ServerInfo server = CS_TRY(std::move(found.master));
  return ShardLeader{.ID = server.ID, .Endpoint = server.Endpoint, .HostID = server.HostID};
}

}  // namespace corvanesync::syncmaster

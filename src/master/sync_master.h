// The sync master: the coordinating service of the sync engine on the
// local cluster's side. Several masters may run against one cluster; each
// announces its endpoint under masters/<server ID>, keeps the list of all
// masters' endpoints, and competes for the leadership cell
// (leadership.cpp, master_endpoints.cpp). Only the leader, in its run
// phase, initializes and runs the services: message queue, workers,
// tasks, synchronization and direct-queue tokens. Every agency write of a
// service carries the condition that this master holds the cell, so a
// master that lost it cannot change the shared state.
//
//   auto master = CS_TRY(NewSyncMaster({.LogService = logs, .Cluster = cluster, .LocalMQ = mq}, config));
//   group.Go([&](const Context& c) { return master->Run(c); });   // until the agent ends
//
// A run phase ends when the election names another leader, when the
// leadership lapses without a successful renewal (the agency was out of
// reach for a whole cell lifetime), or with the master's context. At every
// end isLeaderRunning is cleared first, then the cell is resigned, and the
// master competes again leaderRetryDelay later.
//
// Thread-safety: every public method may be called from any thread. The
// leader state (leaderMutex_) and the endpoint lists (localMasters_.mutex)
// have locks of their own, never held across a service or agency call;
// isLeaderRunning is atomic. Times and waits are read on the given clock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/errors/error.h"
#include "base/logging/service.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/trigger/trigger.h"
#include "cluster/service/cluster.h"
#include "master/direct_mq_proxy.h"
#include "master/direct_mq_service.h"
#include "master/mq_service.h"
#include "master/synchronization_service.h"
#include "master/synchronization_state.h"
#include "master/task_service.h"
#include "master/worker_service.h"
#include "queue/mqueue.h"
#include "syncapi/client/client_cache.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/endpoint.h"
#include "syncapi/worker_records.h"

namespace corvanesync::syncmaster {

// How long a master waits after resigning before it competes again, so
// that another master may take the cell.
inline constexpr Duration leaderRetryDelay = std::chrono::seconds(15);

struct SyncMasterConfig {
  // Plain HTTP: no request counts as authenticated by a client certificate.
  bool DisableTLS = false;
  std::string ProgramVersion = {};
  // This master's URL as other masters and workers reach it; required.
  std::string ServerEndpoint = {};
  // Fixed by configuration: what external callers are told.
  syncapi::Endpoint MasterEndpoint = {};
  // Authenticates this master to the masters (forwarded calls too).
  std::string MasterJWTSecret = {};
  syncapi::WorkerConfiguration WorkerConfiguration = {};
  std::string ChannelPrefix = {};
  Duration WorkerCertValidFor = {};
  Duration DirectMQTokenTTL = {};
  // Certificate chain and key of the master's server; empty without TLS.
  std::string TLSKeyFile = {};
  bool IncomingSyncDisallowed = false;
  bool UseFixedSourceEndpoints = false;

  Status Validate() const { return WorkerConfiguration.Validate(); }
  std::string AsMaskedString() const { return WorkerConfiguration.AsMaskedString(); }
};

struct SyncMasterDependencies {
  std::shared_ptr<logging::Service> LogService = nullptr;
  // Must outlive the master.
  cluster::Cluster* Cluster = nullptr;
  queue::MessageQueue* LocalMQ = nullptr;
  // Null: the real clock.
  Clock* clock = nullptr;
};

// The lower-case hex of the first 16 bytes of SHA-256("<endpoint>/<host ID>").
std::string createServerID(const std::string& endpoint, const std::string& hostID);

class SyncMaster final : public mqTopicUsageAPI,
                         public directMQMasterAPI,
                         public directMQProxyMasterAPI,
                         public taskListenerAPI,
                         public workerListenerAPI {
 public:
  ~SyncMaster() override;
  SyncMaster(const SyncMaster&) = delete;
  SyncMaster& operator=(const SyncMaster&) = delete;

  // Runs until ctx ends: the leader watch with the election, the
  // announcement, the endpoint list and the proxy's loops. Returns the
  // proxy's initialization error at once, else ctx's error.
  Status Run(const Context& ctx);

  void TLSCertificateExpiresSoon(WallTime expiry);
  // External callers (internal false) get MasterEndpoint when configured;
  // everyone else the masters found in the agency, this one always among
  // them.
  syncapi::Endpoint LocalMasterEndpoints(bool internal) override;
  // Read from TLSKeyFile once it succeeded; empty without a key file.
  Result<std::string> CACertificate() override;
  // A new client to the local masters with the master JWT secret.
  Result<std::shared_ptr<syncapi::API>> CreateMasterClient() override;
  // The CA that signs the workers' server certificates.
  Result<std::string> WorkerCACertificate(const Context& ctx) override;
  bool IsTopicInUse(const std::string& topic) override;
  std::optional<ShardSynchronizationState> GetShardStateByChannel(const std::string& channel,
                                                                  const std::string& database,
                                                                  const std::string& collection,
                                                                  int64_t shardIndex) override;
  void TasksCancelledOrStopped() override;
  void WorkerRegisteredOrUnregistered() override;

  const SyncMasterConfig& Config() const { return config_; }
  const std::string& ServerID() const { return serverID_; }
  bool IsLeaderRunning() const { return isLeaderRunning_.load() == 1; }
  // When the leadership lapses unless renewed, as this master holds it: it
  // takes a renewal in only after the cell shows it.
  MonoTime LeadershipLapsesForTest() const {
    std::shared_lock lock(leaderMutex_);
    return leadershipLapses_;
  }
  // The leader's endpoint as run last saw it; empty when none is known.
  std::string getLeaderEndpoint() const;
  std::string getCurrLeaderServerID() const;

  cluster::Cluster& cluster() { return cluster_; }
  Clock& clock() { return clock_; }
  workerService& workers() { return workers_; }
  taskService& tasks() { return tasks_; }
  mqService& mq() { return mq_; }
  directMQService& directMQ() { return directMQ_; }
  synchronizationService& synchronization() { return synchronization_; }
  directMQProxyService& directMQProxy() { return directMQProxy_; }
  syncapi::ClientCache& clientCache() { return clientCache_; }
  const logging::Logger& masterLog() const { return masterLog_; }

  // Called each time the election has resigned and set when it competes
  // again, with isLeaderRunning as it was when it began to resign.
  void SetOnResignForTest(std::function<void(bool leaderRunning)> fn) { onResignForTest_ = std::move(fn); }

 private:
  friend Result<std::unique_ptr<SyncMaster>> NewSyncMaster(SyncMasterDependencies deps, SyncMasterConfig config);
  SyncMaster(SyncMasterDependencies deps, SyncMasterConfig config, std::string serverID);

  // The leader watch (sync_master_run.cpp).
  void run(const Context& ctx);
  Status runAsLeader(const Context& ctx, trigger::Trigger& resign, trigger::Trigger& interrupt);
  Status initializeServices(const Context& ctx);
  Status updateProgramVersion(const Context& ctx);
  void setCurrLeaderServerID(const std::string& id);
  void setLeaderEndpoint(const std::string& endpoint);

  // leadership.cpp
  void runLeaderElection(const Context& ctx, trigger::Trigger& resign, trigger::Trigger& interrupt);
  Status returnIfLeadershipLost(const Context& ctx, trigger::Trigger& interrupt);

  // master_endpoints.cpp
  Status updateMasterEndpointLoop(const Context& ctx);
  Status updateEndpointsLoop(const Context& ctx);

  // The services' links to one another that they take as interfaces the
  // services themselves do not implement.
  class serviceLinks final : public directMQTaskAPI, public directMQWorkerAPI, public DBServerController {
   public:
    explicit serviceLinks(SyncMaster& m) : m_(m) {}
    std::vector<syncapi::TaskInfo> TasksByChannel(const std::string& channel) const override;
    std::string CACertificate() const override;
    Result<std::shared_ptr<syncapi::API>> WorkerClient(const Context& ctx, const std::string& workerID) override;
    Result<ShardLeader> GetShardMaster(const Context& ctx, const std::string& database, const std::string& collection,
                                       int shardIndex) override;

   private:
    SyncMaster& m_;
  };

  const SyncMasterConfig config_;
  const SyncMasterDependencies deps_;
  cluster::Cluster& cluster_;
  Clock& clock_;
  const std::string serverID_;
  const logging::Logger masterLog_;
  syncapi::ClientCache clientCache_;
  serviceLinks links_{*this};

  mqService mq_;
  workerService workers_;
  taskService tasks_;
  directMQService directMQ_;
  synchronizationService synchronization_;
  directMQProxyService directMQProxy_;

  std::atomic<uint32_t> isLeaderRunning_ = 0;

  mutable std::shared_mutex leaderMutex_;
  std::string currLeaderServerID_;  // guarded by leaderMutex_
  // When the leadership lapses unless renewed before; guarded by
  // leaderMutex_. Set with every successful renewal.
  MonoTime leadershipLapses_{};

  struct {
    mutable std::shared_mutex mutex;
    syncapi::Endpoint endpoint;         // guarded by mutex
    std::string currentLeaderEndpoint;  // guarded by mutex
  } localMasters_;

  struct {
    std::mutex mutex;
    std::string caCertificate;  // guarded by mutex
  } caCertificate_;

  std::function<void(bool)> onResignForTest_;
  // Ends with the master: cuts the listeners' pauses short.
  ScopedContext lifetime_{WithCancel(Background())};
};

// Fails with "Server endpoints not set" without ServerEndpoint, else with
// the first validation error of ServerEndpoint, MasterEndpoint and the
// worker configuration. Sets the cluster's agency client ID to the server
// ID. Starts nothing.
Result<std::unique_ptr<SyncMaster>> NewSyncMaster(SyncMasterDependencies deps, SyncMasterConfig config);

}  // namespace corvanesync::syncmaster

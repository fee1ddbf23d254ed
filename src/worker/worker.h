// The sync worker: runs synchronization tasks for its master.
//
// A worker knows its master by endpoint and JWT secret only. Run fetches
// its configuration from the master (the local cluster, its own HTTP
// server's certificate, the master's queue), creates through its
// creator's callbacks its local direct queue, its cluster service and its
// HTTP server, registers with the master and renews the registration
// every third of its lifetime, and runs its task service (with the
// validation loop), its token renewal, its status service and, when
// asked, the synchronization of the master's endpoint list.
//
// The worker API (server::WorkerAPI) is served only in the running phase;
// before and after it every operation fails with the 503 status error
// "worker not in running phase: service unavailable" and does nothing
// (IsDirectMQTokenValid answers false).
//
// Waits and retries of Run run on the clock of Run's context.
//
// Thread-safe: the HTTP server calls the API from its request threads at
// any time. Configuration state is written before the running phase and
// only read in it; the registration has its own reader-writer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/service.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "queue/publisher_log.h"
#include "syncapi/client/client_cache.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/direct_mq.h"
#include "syncapi/endpoint.h"
#include "syncapi/server/api.h"
#include "syncapi/worker_records.h"
#include "worker/direct_mq_service.h"
#include "worker/status_service.h"
#include "worker/task_service.h"
#include "worker/task_workers.h"

namespace corvanesync::syncworker {

inline constexpr Duration registerTimeout = std::chrono::seconds(20);
inline constexpr Duration masterTimeout = std::chrono::seconds(60);
inline constexpr Duration configureTimeout = std::chrono::seconds(120);
inline constexpr Duration configureAttemptTimeout = std::chrono::seconds(5);
inline constexpr Duration registrationRetryDelay = std::chrono::seconds(1);
inline constexpr Duration unregisterTimeout = std::chrono::seconds(30);
inline constexpr Duration minMasterEndpointsDelay = std::chrono::milliseconds(250);
inline constexpr Duration maxMasterEndpointsDelay = std::chrono::seconds(15);

// "Registration returned by master has changed".
const Error& ErrRegistrationHasChanged();

struct SyncWorkerConfig {
  // Required.
  syncapi::Endpoint MasterEndpoint = {};
  // Keep the list of master URLs in step with the master's own list.
  bool SynchronizeMasterEndpoints = false;
  // Signs the worker's requests to the master.
  std::string MasterJWTSecret = {};
  // Where the master reaches this worker; required.
  std::string MyEndpoint = {};
  // The DB server this worker is bound to; empty for none.
  std::string DBServerAffinity = {};
  // Capacity of the initial-sync queue.
  int MaxInitialSyncTasks = 16;
  // How long a fetch of direct-queue messages may wait.
  Duration DirectMQFetchMessagesTimeout = std::chrono::seconds(5);
};

class SyncWorker;

// What the worker's creator supplies. Callbacks run on Run's thread.
struct SyncWorkerDependencies {
  std::shared_ptr<logging::Service> LogService = nullptr;
  // Records every published message; handed to every publisher.
  std::shared_ptr<queue::PublisherLog> PublisherLog = nullptr;
  // Starts the worker's HTTP server (serving the worker, with the
  // configuration's certificate and key, accepting `token` from the
  // master) and returns at once.
  std::function<void(SyncWorker&, const syncapi::WorkerConfiguration&, const std::string& token)> StartHTTPServer =
      nullptr;
  std::function<Result<MessageQueuePtr>()> CreateLocalMessageQueue = nullptr;
  // A remote direct queue towards the configuration's queue endpoints.
  std::function<Result<MessageQueuePtr>(const Context&, const syncapi::WorkerConfiguration&, syncapi::Cacher&)>
      CreateRemoteMessageQueue = nullptr;
  // Creates and starts the local cluster service.
  std::function<Result<ClusterPtr>(const syncapi::WorkerConfiguration&)> CreateClusterService = nullptr;
  // The task workers of the four task types.
  TaskWorkerConstructors TaskWorkers = {};
};

class SyncWorker final : public server::WorkerAPI {
 public:
  // Use NewSyncWorker; tests may build one directly. Token expiries of the
  // direct queue are measured on `clock`.
  SyncWorker(SyncWorkerDependencies deps, SyncWorkerConfig config, Clock& clock = RealClock());
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;

  // The worker serves its API while one of these lives: made once every
  // service is initialized and every loop started, destroyed when the
  // loops have ended.
  class RunningPhase {
   public:
    explicit RunningPhase(SyncWorker& w) : w_(w) { w_.running_.store(1); }
    ~RunningPhase() { w_.running_.store(0); }
    RunningPhase(const RunningPhase&) = delete;
    RunningPhase& operator=(const RunningPhase&) = delete;

   private:
    SyncWorker& w_;
  };

  // The whole life of the worker. Fails when no configuration could be
  // fetched within 120 s (with the last error), when the master answers a
  // registration with another identity (ErrRegistrationHasChanged), or
  // when the task validation loop fails; otherwise returns no error once
  // `ctx` has ended, its tasks stopped and its registration withdrawn.
  // Called once.
  Status Run(const Context& ctx);

  // One registration with the master (retried up to 20 s): the renewal
  // period, a third of the registration's lifetime. The first accepted
  // answer sets the worker's identity; an answer with another identity
  // fails with ErrRegistrationHasChanged.
  Result<Duration> registerWorker(const Context& ctx);

  // The services, to be initialized before the running phase (Run does).
  directMQService& DirectMQ() { return directMQ_; }
  statusService& Statuses() { return statuses_; }
  taskService& Tasks() { return tasks_; }

  const syncapi::Endpoint& LocalMasterEndpoints() const { return config_.MasterEndpoint; }
  // The master endpoints the worker calls now; empty before Run.
  syncapi::Endpoint MasterEndpointsForTest() const {
    return masterClient_ ? masterClient_->Endpoint() : syncapi::Endpoint{};
  }
  // The bearer token the master presents when it calls this worker: 20
  // random letters and digits, made once.
  const std::string& MasterAuthToken() const { return masterAuthToken_; }
  // Empty and 0 before the first accepted registration.
  std::string WorkerID() const;
  int64_t ServerID() const;

  // The worker API.
  Status Health(const Context& ctx) override;
  Status StartTask(const Context& ctx, const syncapi::StartTaskRequest& request) override;
  Status StopTask(const Context& ctx, const std::string& taskID) override;
  // Replaces the local cluster's JWT secret.
  Status Configure(const Context& ctx, const std::string& jwtSecret) override;
  Status SetDirectMQTopicToken(const Context& ctx, const std::string& topic, const std::string& token,
                               Duration ttl) override;
  Result<std::vector<syncapi::DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                    const std::string& topic) override;
  Status CommitDirectMQMessage(const Context& ctx, const std::string& topic, int64_t offset) override;
  bool IsDirectMQTokenValid(const std::string& topic, const std::string& token) override;

 private:
  // The 503 error outside the running phase.
  Status checkRunning() const;
  Status configureWorker(const Context& ctx);
  // Fetches the configuration (retried up to 60 s) and keeps its bounds.
  Result<syncapi::WorkerConfiguration> fetchConfiguration(const Context& ctx);
  Status runRegistrationLoop(const Context& ctx);
  void unregisterWorker(Clock& clock);
  void runSynchronizeMasterEndpointsLoop(const Context& ctx);
  // Whether the answer keeps (or, the first time, sets) the identity.
  bool checkRegistration(const syncapi::WorkerRegistrationResponse& answer);
  Result<ClusterPtr> getCluster() const;
  Result<MessageQueuePtr> getLocalMQ() const;
  Result<MessageQueuePtr> createRemoteMQ(const Context& ctx, const syncapi::Endpoint& endpoints,
                                         const syncapi::TLSAuthentication& auth);

  SyncWorkerDependencies deps_;
  SyncWorkerConfig config_;
  logging::Logger workerLog_;
  logging::Logger registrationLog_;
  const std::string masterAuthToken_;
  const std::string hostID_;
  std::shared_ptr<syncapi::API> masterClient_;
  syncapi::ClientCache clientCache_;
  // Written during configuration only, before the running phase.
  MessageQueuePtr localMQ_;
  ClusterPtr cluster_;
  int64_t minReplicationFactor_ = 1;
  int64_t maxReplicationFactor_ = 1;
  bool excludeRootUser_ = false;

  struct {
    mutable std::shared_mutex mutex;
    std::string workerID;  // guarded by mutex
    int64_t serverID = 0;  // guarded by mutex
  } registration_;
  std::atomic<uint32_t> running_{0};

  statusService statuses_;
  directMQService directMQ_;
  taskService tasks_;
};

// Checks the configuration ("Master endpoint not set", "Invalid master
// endpoint: <why>", "Own endpoint not set", "Invalid server endpoint:
// <why>") and makes the worker; connects to nothing.
Result<std::unique_ptr<SyncWorker>> NewSyncWorker(SyncWorkerDependencies deps, SyncWorkerConfig config,
                                                  Clock& clock = RealClock());

}  // namespace corvanesync::syncworker

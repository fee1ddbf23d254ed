// The gate of the master API: every master answers every operation, but
// only the running leader serves one itself. Another master forwards the
// operation to the leader when the request allows it (the header
// "X-Allow-Forward-To-Leader", which every REST client sends) and refuses
// it with a 503 otherwise, so that the caller tries another master.
//
// Forwarding goes through one shared client per leader endpoint,
// authenticated with the master JWT secret; a caller's own bearer token
// travels with its request (syncapi::WithBearerToken), so the leader
// checks the caller, not this master.
//
//   apiGate gate(*master);
//   gatedMasterAPI api(gate, local);          // local: masterAPI
//   server::NewServer({.Master = &api, .VerifyBasicAuth = [&](auto& u, auto& p) {
//     return gate.VerifyBasicAuth(u, p); }}, ...);
//
// Thread-safety: both classes hold only references and may be called from
// any number of request threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "master/sync_master.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/server/api.h"

namespace corvanesync::syncmaster {

class apiGate {
 public:
  explicit apiGate(SyncMaster& master) : master_(master) {}

  // Exactly one of: no client and no error (this master is the running
  // leader: serve locally), a client (forward to the leader), an error
  // (503: not running and forwarding impossible or not allowed).
  Result<std::shared_ptr<syncapi::API>> assertRunning(const Context& ctx, bool allowForwarding);
  // ctx with the caller's bearer token, when it has one, for a forwarded
  // call.
  static Context forwardContext(const Context& ctx);
  // Logs a failed forwarded call: at warning level when the leader refused
  // the credentials, else at debug level.
  void logForwardError(const Error& err, const syncapi::API& client, std::string_view action) const;
  // The cluster's check of the login, once this master is the running
  // leader or knows the leader; else "leader is not initialized: ...".
  Status VerifyBasicAuth(const std::string& userName, const std::string& password);
  // The credentials of the direct-queue operations: where certificates
  // are allowed, a client certificate or, on a master without TLS, a
  // request its server's clientCertAuth admitted without one (every
  // request, or only those handed over inside the process); else a bearer
  // token, which the leader checks
  // itself and any other master leaves to the leader. 401 else; a token the
  // leader refuses also fires the synchronization service's TriggerAuth.
  Status checkAuthentication(const Context& ctx, bool isLeader, bool allowClientCertificate);
  // A token renewal came without any token (its server refused it): on the
  // running leader the synchronization service's TriggerTokenless.
  void RenewalWithoutToken();

 private:
  SyncMaster& master_;
};

// The master API as the HTTP server calls it: every operation passes the
// gate before it reaches the local operations.
class gatedMasterAPI final : public server::MasterAPI {
 public:
  // Both must outlive this object.
  gatedMasterAPI(apiGate& gate, server::MasterAPI& local) : gate_(gate), local_(local) {}

  corvanesync::Status Health(const Context& ctx) override;
  corvanesync::Status GetDirectMQMessagesRaw(const Context& ctx, const std::string& channelName,
                                             const syncapi::RawAnswerSink& pass) override;
  corvanesync::Status CommitDirectMQMessage(const Context& ctx, const std::string& channelName,
                                            int64_t offset) override;
  Result<std::vector<syncapi::DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                    const std::string& channelName) override;
  corvanesync::Status CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                                    const driver::ServerMode& serverMode) override;
  corvanesync::Status CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) override;
  corvanesync::Status CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                     const std::string& dbName, const std::string& colName,
                                                     int64_t shardIndex) override;
  Result<syncapi::CancelSynchronizationResponse> CancelSynchronization(
      const Context& ctx, const syncapi::CancelSynchronizationRequest& input) override;
  corvanesync::Status CancelSynchronizationBarrier(const Context& ctx) override;
  corvanesync::Status CancelSynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                             int64_t shardIndex) override;
  Result<std::string> ChannelPrefix(const Context& ctx) override;
  Result<syncapi::SyncCompatibility> CheckCompatibility(const Context& ctx,
                                                        const syncapi::SynchronizationRequest& input) override;
  Result<syncapi::DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& token) override;
  Result<syncapi::WorkerConfiguration> ConfigureWorker(const Context& ctx, const std::string& endpoint) override;
  Result<syncapi::MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) override;
  corvanesync::Status CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) override;
  corvanesync::Status CreateSynchronizationBarrier(const Context& ctx) override;
  Result<syncapi::ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName,
      const syncapi::ChecksumSynchronizationRequestOptions& options) override;
  Result<syncapi::ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName, int64_t shardIndex,
      const syncapi::ChecksumSynchronizationRequestOptions& options) override;
  Result<syncapi::ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& viewName,
      const syncapi::ChecksumSynchronizationRequestOptions& options) override;
  Result<syncapi::ClusterConfiguration> GetClusterConfiguration(const Context& ctx) override;
  Result<syncapi::DataCentersResponse> GetDataCentersInfo(const Context& ctx) override;
  Result<syncapi::DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx, const std::string& channelName,
                                                                  const std::string& db, const std::string& col,
                                                                  uint64_t shard) override;
  Result<syncapi::Endpoint> GetEndpoints(const Context& ctx, bool internal) override;
  Result<syncapi::Endpoint> GetLeaderEndpoint(const Context& ctx) override;
  Result<syncapi::MessageTimeoutInfo> GetMessageTimeout(const Context& ctx) override;
  Result<syncapi::SynchronizationBarrierStatus> GetSynchronizationBarrierStatus(const Context& ctx) override;
  Result<bool> IsChannelRelevant(const Context& ctx, const std::string& channelName) override;
  Result<std::vector<syncapi::MasterInfo>> Masters(const Context& ctx) override;
  corvanesync::Status OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                        const std::string& dbName, const std::string& colName,
                                                        int64_t shardIndex, const std::string& newControlChannel,
                                                        const std::string& newDataChannel) override;
  Result<syncapi::OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context& ctx, const syncapi::OutgoingSynchronizationRequest& input) override;
  corvanesync::Status OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                               const std::string& dbName, const std::string& colName,
                                               int64_t shardIndex,
                                               const syncapi::OutgoingSynchronizeShardRequest& input) override;
  corvanesync::Status OutgoingSynchronizeShardStatus(const Context& ctx,
                                                     const syncapi::ShardStatusEntries& entries) override;
  Result<syncapi::WorkerRegistrationResponse> RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                             const std::string& token, const std::string& hostID,
                                                             const std::string& dbServerAffinity) override;
  Result<syncapi::WorkerRegistration> RegisteredWorker(const Context& ctx, const std::string& id) override;
  Result<std::vector<syncapi::WorkerRegistration>> RegisteredWorkers(const Context& ctx) override;
  Result<syncapi::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) override;
  corvanesync::Status ResetShardSynchronization(const Context& ctx, const std::string& dbName,
                                                const std::string& colName, int64_t shardIndex) override;
  corvanesync::Status SetMessageTimeout(const Context& ctx, Duration timeout) override;
  Result<syncapi::SyncInfo> Status(const Context& ctx, const syncapi::GetSyncStatusDetails& details) override;
  corvanesync::Status Synchronize(const Context& ctx, const syncapi::SynchronizationRequest& input) override;
  corvanesync::Status SynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                       int64_t shardIndex) override;
  corvanesync::Status SynchronizeShardStatus(const Context& ctx, const syncapi::ShardStatusEntries& entries) override;
  Result<syncapi::TaskInfo> Task(const Context& ctx, const std::string& taskID) override;
  corvanesync::Status TaskCompleted(const Context& ctx, const std::string& taskID,
                                    const syncapi::TaskCompletedRequest& info) override;
  Result<std::vector<syncapi::TaskInfo>> Tasks(const Context& ctx) override;
  Result<std::vector<syncapi::TaskInfo>> TasksByChannel(const Context& ctx, const std::string& channelName) override;
  corvanesync::Status UnregisterWorker(const Context& ctx, const std::string& id) override;
  corvanesync::Status UpdateIncomingSynchronizationStatus(
      const Context& ctx, const syncapi::UpdateIncomingSynchronizationStatusRequest& updateReq) override;
  corvanesync::Status UpdateMessageQueue(const Context& ctx, const syncapi::UpdateMQConfigRequest& input) override;

 private:
  // The forwarding gate: local, forwarded under `action`, or the gate's
  // error.
  template <class T, class Local, class Remote>
  Result<T> gated(const Context& ctx, std::string_view action, const Local& local, const Remote& remote);
  // The same after the direct-queue credentials were checked.
  template <class T, class Local, class Remote>
  Result<T> gatedWithAuthentication(const Context& ctx, std::string_view action, bool allowClientCertificate,
                                    const Local& local, const Remote& remote);

  apiGate& gate_;
  server::MasterAPI& local_;
};

}  // namespace corvanesync::syncmaster

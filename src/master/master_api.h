// The sync master's side of the sync REST API (server::MasterAPI), as the
// running leader answers it locally; api_gate.h decides whether a request
// gets here, is forwarded to the leader or is refused.
//
// Holds only what it was given, unchanged: safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cluster/service/config.h"
#include "master/checksum_operations.h"
#include "master/sync_master.h"
#include "master/worker_service.h"
#include "syncapi/server/api.h"
#include "syncapi/worker_records.h"

namespace corvanesync::syncmaster {

// Meant for designated initialisers. The three references have no default, so leaving one out does
// not compile, while a forgotten master compiles and stays null. Whoever builds the struct has to
// set it if more is to be served than the worker operations and the direct-queue fetches and
// commits.
struct masterAPIDependencies {
  // The references must outlive the API.
  workerService& workers;
  // The source of the cluster's current JWT secret.
  cluster::ConfigurationCreator& clusterConfig;
  // Passes direct-queue fetches and commits on to the channel's worker
  // (direct_mq_proxy.h).
  syncapi::InternalDirectMQAPI& directMQProxy;
  // What every worker is configured with, besides the secret and its own
  // server certificate.
  syncapi::WorkerConfiguration workerConfiguration = {};
  // The core with the leader's other services; the operations other than
  // the workers' need it.
  SyncMaster* master = nullptr;
};

// Implements the server's interface, which is all the HTTP layer needs to know, so a changed
// signature has to change in server::MasterAPI too or override stops the build. A shard is named
// by database, collection and index together; remoteID is added where the shard or synchronization
// is an outgoing one. Methods without a remoteID that speak of a synchronization concern the
// incoming side.
class masterAPI : public server::MasterAPI {
 public:
  // Takes the struct by value and moves it in, so the caller may pass a temporary. The services it
  // refers to are not taken over: they stay the caller's and are neither stopped nor freed with
  // this object.
  explicit masterAPI(masterAPIDependencies deps) : deps_(std::move(deps)) {}

  // Return types say corvanesync::Status in full because the class has a method named Status,
  // which hides the type's short name in here.
  corvanesync::Status Health(const Context& ctx) override;
  corvanesync::Status CommitDirectMQMessage(const Context& ctx, const std::string& channelName,
                                            int64_t offset) override;
  // Holds the whole answer in memory, since it is decoded in one go. A failed fetch, or an answer
  // that does not decode, comes back as an error instead of a partial list.
  Result<std::vector<syncapi::DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                    const std::string& channelName) override;
  // serverMode goes to the synchronization service as given; no value is refused or replaced at
  // this level.
  corvanesync::Status CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                                    const driver::ServerMode& serverMode) override;
  corvanesync::Status CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) override;
  corvanesync::Status CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                     const std::string& dbName, const std::string& colName,
                                                     int64_t shardIndex) override;
  // Unlike its outgoing counterpart, this one answers with a response and not just a status, so
  // success alone does not tell the caller everything.
  Result<syncapi::CancelSynchronizationResponse> CancelSynchronization(
      const Context& ctx, const syncapi::CancelSynchronizationRequest& input) override;
  corvanesync::Status CancelSynchronizationBarrier(const Context& ctx) override;
  corvanesync::Status CancelSynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                             int64_t shardIndex) override;
  Result<std::string> ChannelPrefix(const Context& ctx) override;
  // Takes the same request as Synchronize, so a caller can try a request out before starting it.
  // Synchronize does not call this method itself.
  Result<syncapi::SyncCompatibility> CheckCompatibility(const Context& ctx,
                                                        const syncapi::SynchronizationRequest& input) override;
  Result<syncapi::DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& token) override;
  // The secret is read and a certificate asked for on each call, so a later call for the same
  // endpoint may give a different configuration.
  Result<syncapi::WorkerConfiguration> ConfigureWorker(const Context& ctx, const std::string& endpoint) override;
  Result<syncapi::MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) override;
  corvanesync::Status CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) override;
  corvanesync::Status CreateSynchronizationBarrier(const Context& ctx) override;
  Result<syncapi::ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName,
      const syncapi::ChecksumSynchronizationRequestOptions& options) override;
  // shardIndex matters to this checksum operation alone; the index and view requests leave it out.
  Result<syncapi::ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName, int64_t shardIndex,
      const syncapi::ChecksumSynchronizationRequestOptions& options) override;
  Result<syncapi::ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& viewName,
      const syncapi::ChecksumSynchronizationRequestOptions& options) override;
  // Draws on a master client created for the call and on the cluster's own client; if the first
  // cannot be created, the second is not used.
  Result<syncapi::ClusterConfiguration> GetClusterConfiguration(const Context& ctx) override;
  // May call out to the source cluster, so the time it takes can depend on that cluster as well.
  // The caller's context goes along with the remote call.
  Result<syncapi::DataCentersResponse> GetDataCentersInfo(const Context& ctx) override;
  // shard is unsigned here, while the other operations take a signed index; the implementation
  // converts it.
  Result<syncapi::DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx, const std::string& channelName,
                                                                  const std::string& db, const std::string& col,
                                                                  uint64_t shard) override;
  Result<syncapi::Endpoint> GetEndpoints(const Context& ctx, bool internal) override;
  // While no leader is known the answer is an empty list, not an error, so callers have to check
  // before using the first entry.
  Result<syncapi::Endpoint> GetLeaderEndpoint(const Context& ctx) override;
  Result<syncapi::MessageTimeoutInfo> GetMessageTimeout(const Context& ctx) override;
  Result<syncapi::SynchronizationBarrierStatus> GetSynchronizationBarrierStatus(const Context& ctx) override;
  Result<bool> IsChannelRelevant(const Context& ctx, const std::string& channelName) override;
  // Marks the answering master itself as leader, which is right only because requests are answered
  // here on the leader.
  Result<std::vector<syncapi::MasterInfo>> Masters(const Context& ctx) override;
  // Both new channel names are handed over in one call, control before data, so the service gets
  // them together.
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
  // Does more than renew: the synchronization service is told about the token's root as well. A
  // failed renewal leaves that step out.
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
  // This cluster's checksum for the request, and the source's too on the
  // target of a synchronization with incoming shards.
  Result<syncapi::ChecksumSynchronizationResponse> checksums(const Context& ctx, const checksumRequest& request);

  // Constant because calls may arrive on several threads and there is no lock here. The const does
  // not reach through the references and the pointer, so the services themselves can still change.
  // It also rules out assigning one API object to another.
  const masterAPIDependencies deps_;
};

}  // namespace corvanesync::syncmaster

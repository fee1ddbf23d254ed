// What a peer can ask of a remote sync master and a remote sync worker
// through the REST client: the client's `MasterAPI` and `WorkerAPI`. One
// client object implements both, and `API` (rest_client.h) hands out either
// view of it.
//
// Every operation takes the caller's context first and sends one request
// per endpoint through the client's failover (rest_client.h); it fails with
// the client's error unchanged: a transport error, a `StatusError` of the
// answer (4xx marked permanent), or the 503 of all endpoints failing
// temporarily. Nothing is retried over time; callers do that. A failed
// operation returns no result. Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The records hold JSON values; their destructors need the whole type.
#include <nlohmann/json.hpp>

#include "syncapi/checksums.h"
#include "syncapi/cluster_configuration.h"
#include "syncapi/datacenter.h"
#include "syncapi/direct_mq.h"
#include "syncapi/endpoint.h"
#include "syncapi/handshake.h"
#include "syncapi/mq_config.h"
#include "syncapi/shard_status.h"
#include "syncapi/sync_info.h"
#include "syncapi/sync_status.h"
#include "syncapi/synchronization.h"
#include "syncapi/task_records.h"
#include "syncapi/worker_records.h"
#include "driver/v1/server_info.h"
#include "base/errors/error.h"
#include "base/runtime/context.h"

namespace corvanesync::syncapi {

using ShardStatusEntries = std::vector<SynchronizationShardStatusRequestEntry>;

// The direct-queue operations that masters and workers both offer.
class DirectMQClientAPI {
 public:
  virtual ~DirectMQClientAPI() = default;
  virtual corvanesync::Status CommitDirectMQMessage(const Context& ctx, const std::string& channelName,
                                                    int64_t offset) = 0;
  virtual Result<std::vector<DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                   const std::string& channelName) = 0;
};

// `Status` names an operation here, so the status type is spelled in full.
class MasterAPI : public virtual DirectMQClientAPI {
 public:
  virtual corvanesync::Status CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                                            const driver::ServerMode& serverMode) = 0;
  virtual corvanesync::Status CancelOutgoingSynchronizationBarrier(const Context& ctx,
                                                                   const std::string& remoteID) = 0;
  virtual corvanesync::Status CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                             const std::string& dbName, const std::string& colName,
                                                             int64_t shardIndex) = 0;
  virtual Result<CancelSynchronizationResponse> CancelSynchronization(const Context& ctx,
                                                                      const CancelSynchronizationRequest& input) = 0;
  virtual corvanesync::Status CancelSynchronizationBarrier(const Context& ctx) = 0;
  virtual corvanesync::Status CancelSynchronizeShard(const Context& ctx, const std::string& dbName,
                                                     const std::string& colName, int64_t shardIndex) = 0;
  virtual Result<std::string> ChannelPrefix(const Context& ctx) = 0;
  virtual Result<SyncCompatibility> CheckCompatibility(const Context& ctx, const SynchronizationRequest& input) = 0;
  virtual Result<DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& token) = 0;
  virtual Result<WorkerConfiguration> ConfigureWorker(const Context& ctx, const std::string& endpoint) = 0;
  // With fixed endpoints, the answer's endpoints are this client's own.
  virtual Result<MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) = 0;
  virtual corvanesync::Status CreateOutgoingSynchronizationBarrier(const Context& ctx,
                                                                   const std::string& remoteID) = 0;
  virtual corvanesync::Status CreateSynchronizationBarrier(const Context& ctx) = 0;
  virtual Result<ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName,
      const ChecksumSynchronizationRequestOptions& options) = 0;
  virtual Result<ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName, int64_t shardIndex,
      const ChecksumSynchronizationRequestOptions& options) = 0;
  virtual Result<ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& viewName,
      const ChecksumSynchronizationRequestOptions& options) = 0;
  virtual Result<ClusterConfiguration> GetClusterConfiguration(const Context& ctx) = 0;
  virtual Result<DataCentersResponse> GetDataCentersInfo(const Context& ctx) = 0;
  // Sends database, collection and shard only when db and col are both
  // non-empty. With fixed endpoints, the answer's endpoints are this
  // client's own.
  virtual Result<DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx, const std::string& channelName,
                                                                 const std::string& db, const std::string& col,
                                                                 uint64_t shard) = 0;
  // Asks all endpoints at once and takes the first answer that is not a
  // temporary failure.
  virtual Result<syncapi::Endpoint> GetEndpoints(const Context& ctx, bool internal) = 0;
  virtual Result<syncapi::Endpoint> GetLeaderEndpoint(const Context& ctx) = 0;
  virtual Result<MessageTimeoutInfo> GetMessageTimeout(const Context& ctx) = 0;
  virtual Result<SynchronizationBarrierStatus> GetSynchronizationBarrierStatus(const Context& ctx) = 0;
  virtual Result<bool> IsChannelRelevant(const Context& ctx, const std::string& channelName) = 0;
  virtual Result<std::vector<MasterInfo>> Masters(const Context& ctx) = 0;
  virtual corvanesync::Status OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                                const std::string& dbName,
                                                                const std::string& colName, int64_t shardIndex,
                                                                const std::string& newControlChannel,
                                                                const std::string& newDataChannel) = 0;
  virtual Result<OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context& ctx, const OutgoingSynchronizationRequest& input) = 0;
  virtual corvanesync::Status OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                       const std::string& dbName, const std::string& colName,
                                                       int64_t shardIndex,
                                                       const OutgoingSynchronizeShardRequest& input) = 0;
  virtual corvanesync::Status OutgoingSynchronizeShardStatus(const Context& ctx,
                                                             const ShardStatusEntries& entries) = 0;
  virtual Result<WorkerRegistrationResponse> RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                            const std::string& token, const std::string& hostID,
                                                            const std::string& dbServerAffinity) = 0;
  virtual Result<WorkerRegistration> RegisteredWorker(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<WorkerRegistration>> RegisteredWorkers(const Context& ctx) = 0;
  virtual Result<DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) = 0;
  virtual corvanesync::Status ResetShardSynchronization(const Context& ctx, const std::string& dbName,
                                                        const std::string& colName, int64_t shardIndex) = 0;
  virtual corvanesync::Status SetMessageTimeout(const Context& ctx, Duration timeout) = 0;
  // Always sends "details", also when empty.
  virtual Result<SyncInfo> Status(const Context& ctx, const GetSyncStatusDetails& details) = 0;
  virtual corvanesync::Status Synchronize(const Context& ctx, const SynchronizationRequest& input) = 0;
  virtual corvanesync::Status SynchronizeShard(const Context& ctx, const std::string& dbName,
                                               const std::string& colName, int64_t shardIndex) = 0;
  virtual corvanesync::Status SynchronizeShardStatus(const Context& ctx, const ShardStatusEntries& entries) = 0;
  virtual Result<TaskInfo> Task(const Context& ctx, const std::string& taskID) = 0;
  virtual corvanesync::Status TaskCompleted(const Context& ctx, const std::string& taskID,
                                            const TaskCompletedRequest& info) = 0;
  virtual Result<std::vector<TaskInfo>> Tasks(const Context& ctx) = 0;
  virtual Result<std::vector<TaskInfo>> TasksByChannel(const Context& ctx, const std::string& channelName) = 0;
  virtual corvanesync::Status UnregisterWorker(const Context& ctx, const std::string& id) = 0;
  // Failures read "failed to create a request: ..." or "failed to perform
  // a request: ...".
  virtual corvanesync::Status UpdateIncomingSynchronizationStatus(
      const Context& ctx, const UpdateIncomingSynchronizationStatusRequest& updateReq) = 0;
  // Failures as for UpdateIncomingSynchronizationStatus.
  virtual corvanesync::Status UpdateMessageQueue(const Context& ctx, const UpdateMQConfigRequest& input) = 0;
};

class WorkerAPI : public virtual DirectMQClientAPI {
 public:
  virtual Status Configure(const Context& ctx, const std::string& jwtSecret) = 0;
  virtual Status SetDirectMQTopicToken(const Context& ctx, const std::string& channelName, const std::string& token,
                                       Duration tokenTTL) = 0;
  virtual Status StartTask(const Context& ctx, const StartTaskRequest& data) = 0;
  virtual Status StopTask(const Context& ctx, const std::string& taskID) = 0;
};

}  // namespace corvanesync::syncapi

// The operation sets that the sync REST server exposes: what a sync master
// (`MasterAPI`) and a sync worker (`WorkerAPI`) do for their peers, and the
// two direct-queue operations both offer (`InternalDirectMQAPI`), so that
// one pair of handlers serves master and worker alike. `StatusAPI` is how a
// worker reports shard status to its master.
//
// Every operation that reaches a peer takes the request's context first and
// returns its failure as an Error; a `syncapi::StatusError` cause keeps its
// HTTP status in the answer (400, 404, 412, 503, ...). Implementations must
// accept concurrent calls: the server calls them from one thread per
// request. The server never owns them.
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

namespace corvanesync::server {

using ShardStatusEntries = std::vector<syncapi::SynchronizationShardStatusRequestEntry>;

class InternalDirectMQAPI {
 public:
  virtual ~InternalDirectMQAPI() = default;
  virtual Status CommitDirectMQMessage(const Context& ctx, const std::string& channelName, int64_t offset) = 0;
  virtual Result<std::vector<syncapi::DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                           const std::string& channelName) = 0;
};

// `Status` names an operation here, so the status type is spelled in full.
class MasterAPI : public InternalDirectMQAPI {
 public:
  virtual corvanesync::Status CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                               const driver::ServerMode& serverMode) = 0;
  virtual corvanesync::Status CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) = 0;
  virtual corvanesync::Status CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                const std::string& dbName, const std::string& colName,
                                                int64_t shardIndex) = 0;
  virtual Result<syncapi::CancelSynchronizationResponse> CancelSynchronization(
      const Context& ctx, const syncapi::CancelSynchronizationRequest& input) = 0;
  virtual corvanesync::Status CancelSynchronizationBarrier(const Context& ctx) = 0;
  virtual corvanesync::Status CancelSynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                        int64_t shardIndex) = 0;
  virtual Result<std::string> ChannelPrefix(const Context& ctx) = 0;
  virtual Result<syncapi::SyncCompatibility> CheckCompatibility(const Context& ctx,
                                                               const syncapi::SynchronizationRequest& input) = 0;
  virtual Result<syncapi::DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& token) = 0;
  virtual Result<syncapi::WorkerConfiguration> ConfigureWorker(const Context& ctx, const std::string& endpoint) = 0;
  virtual Result<syncapi::MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) = 0;
  virtual corvanesync::Status CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) = 0;
  virtual corvanesync::Status CreateSynchronizationBarrier(const Context& ctx) = 0;
  virtual Result<syncapi::ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName,
      const syncapi::ChecksumSynchronizationRequestOptions& options) = 0;
  virtual Result<syncapi::ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName, int64_t shardIndex,
      const syncapi::ChecksumSynchronizationRequestOptions& options) = 0;
  virtual Result<syncapi::ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& viewName,
      const syncapi::ChecksumSynchronizationRequestOptions& options) = 0;
  virtual Result<syncapi::ClusterConfiguration> GetClusterConfiguration(const Context& ctx) = 0;
  virtual Result<syncapi::DataCentersResponse> GetDataCentersInfo(const Context& ctx) = 0;
  virtual Result<syncapi::DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx,
                                                                         const std::string& channelName,
                                                                         const std::string& db,
                                                                         const std::string& col, uint64_t shard) = 0;
  virtual Result<syncapi::Endpoint> GetEndpoints(const Context& ctx, bool internal) = 0;
  virtual Result<syncapi::Endpoint> GetLeaderEndpoint(const Context& ctx) = 0;
  virtual Result<syncapi::MessageTimeoutInfo> GetMessageTimeout(const Context& ctx) = 0;
  virtual Result<syncapi::SynchronizationBarrierStatus> GetSynchronizationBarrierStatus(const Context& ctx) = 0;
  virtual corvanesync::Status Health(const Context& ctx) = 0;
  virtual Result<bool> IsChannelRelevant(const Context& ctx, const std::string& channelName) = 0;
  virtual Result<std::vector<syncapi::MasterInfo>> Masters(const Context& ctx) = 0;
  virtual corvanesync::Status OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                   const std::string& dbName, const std::string& colName,
                                                   int64_t shardIndex, const std::string& newControlChannel,
                                                   const std::string& newDataChannel) = 0;
  virtual Result<syncapi::OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context& ctx, const syncapi::OutgoingSynchronizationRequest& input) = 0;
  virtual corvanesync::Status OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID, const std::string& dbName,
                                          const std::string& colName, int64_t shardIndex,
                                          const syncapi::OutgoingSynchronizeShardRequest& input) = 0;
  virtual corvanesync::Status OutgoingSynchronizeShardStatus(const Context& ctx, const ShardStatusEntries& entries) = 0;
  virtual Result<syncapi::WorkerRegistrationResponse> RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                                    const std::string& token,
                                                                    const std::string& hostID,
                                                                    const std::string& dbServerAffinity) = 0;
  virtual Result<syncapi::WorkerRegistration> RegisteredWorker(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<syncapi::WorkerRegistration>> RegisteredWorkers(const Context& ctx) = 0;
  virtual Result<syncapi::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) = 0;
  virtual corvanesync::Status ResetShardSynchronization(const Context& ctx, const std::string& dbName, const std::string& colName,
                                           int64_t shardIndex) = 0;
  virtual corvanesync::Status SetMessageTimeout(const Context& ctx, Duration timeout) = 0;
  virtual Result<syncapi::SyncInfo> Status(const Context& ctx, const syncapi::GetSyncStatusDetails& details) = 0;
  virtual corvanesync::Status Synchronize(const Context& ctx, const syncapi::SynchronizationRequest& input) = 0;
  virtual corvanesync::Status SynchronizeShard(const Context& ctx, const std::string& dbName,
                                               const std::string& colName, int64_t shardIndex) = 0;
  virtual corvanesync::Status SynchronizeShardStatus(const Context& ctx, const ShardStatusEntries& entries) = 0;
  virtual Result<syncapi::TaskInfo> Task(const Context& ctx, const std::string& taskID) = 0;
  virtual corvanesync::Status TaskCompleted(const Context& ctx, const std::string& taskID,
                                            const syncapi::TaskCompletedRequest& info) = 0;
  virtual Result<std::vector<syncapi::TaskInfo>> Tasks(const Context& ctx) = 0;
  virtual Result<std::vector<syncapi::TaskInfo>> TasksByChannel(const Context& ctx,
                                                               const std::string& channelName) = 0;
  virtual corvanesync::Status UnregisterWorker(const Context& ctx, const std::string& id) = 0;
  virtual corvanesync::Status UpdateIncomingSynchronizationStatus(
      const Context& ctx, const syncapi::UpdateIncomingSynchronizationStatusRequest& updateReq) = 0;
  virtual corvanesync::Status UpdateMessageQueue(const Context& ctx, const syncapi::UpdateMQConfigRequest& input) = 0;
};

class WorkerAPI : public InternalDirectMQAPI {
 public:
  virtual Status Configure(const Context& ctx, const std::string& jwtSecret) = 0;
  virtual Status Health(const Context& ctx) = 0;
  // Whether `token` is the unexpired token the master issued for the
  // channel; the direct-queue authenticator's only question. Must not block.
  virtual bool IsDirectMQTokenValid(const std::string& channelName, const std::string& token) = 0;
  virtual Status SetDirectMQTopicToken(const Context& ctx, const std::string& channelName, const std::string& token,
                                       Duration tokenTTL) = 0;
  virtual Status StartTask(const Context& ctx, const syncapi::StartTaskRequest& data) = 0;
  virtual Status StopTask(const Context& ctx, const std::string& taskID) = 0;
};

// The two send operations choose the delivery by their context: with none
// (null) the entry is held for the next batch, the latest entry of a shard
// replacing an earlier one; with a context it goes to the master now.
class StatusAPI {
 public:
  virtual ~StatusAPI() = default;
  virtual Status SendIncomingStatus(const Context* ctx, const syncapi::SynchronizationShardStatusRequestEntry& entry) = 0;
  virtual Status SendOutgoingStatus(const Context* ctx, const syncapi::SynchronizationShardStatusRequestEntry& entry) = 0;
  virtual Status UpdateSynchronizationStatus(const Context& ctx,
                                             const syncapi::UpdateIncomingSynchronizationStatusRequest& request) = 0;
};

}  // namespace corvanesync::server

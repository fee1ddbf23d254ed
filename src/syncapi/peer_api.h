// The operation sets of the sync REST API, declared once: what a peer can
// ask of a sync master (`MasterAPI`) and of a sync worker (`WorkerAPI`),
// and the two direct-queue operations both offer (`InternalDirectMQAPI`).
// The REST client implements them towards a remote peer (`API`,
// rest_client.h, hands out either view of one client); the server's sets
// (server/api.h) add what only a serving peer answers.
//
// Every operation takes the caller's context first. Through the REST client
// it sends one request per endpoint through the client's failover and fails
// with the client's error unchanged: a transport error, a `StatusError` of
// the answer (4xx marked permanent), or the 503 of all endpoints failing
// temporarily; nothing is retried over time, callers do that. A failed
// operation returns no result. Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The records hold JSON values; their destructors need the whole type.
#include <nlohmann/json.hpp>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "driver/v1/server_info.h"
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

namespace corvanesync::syncapi {

using ShardStatusEntries = std::vector<SynchronizationShardStatusRequestEntry>;

// The direct-queue operations that masters and workers both offer, so that
// one pair of handlers serves either.
class InternalDirectMQAPI {
 public:
  virtual ~InternalDirectMQAPI() = default;
  // Marks the messages of a channel up to `offset` as read.
  virtual corvanesync::Status CommitDirectMQMessage(const Context& ctx, const std::string& channelName,
                                                    int64_t offset) = 0;
  // The channel's messages not committed yet.
  virtual Result<std::vector<DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                   const std::string& channelName) = 0;
};

// `Status` names an operation here, so the status type is spelled in full.
// "Outgoing" operations are the source side's, towards the target `remoteID`;
// the others without it are the target side's.
class MasterAPI : public virtual InternalDirectMQAPI {
 public:
  // Ends the outgoing synchronization and leaves the local cluster in `serverMode`.
  virtual corvanesync::Status CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                                            const driver::ServerMode& serverMode) = 0;
  // Lifts the barrier of the outgoing synchronization.
  virtual corvanesync::Status CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) = 0;
  // Stops sending one shard.
  virtual corvanesync::Status CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                             const std::string& dbName, const std::string& colName,
                                                             int64_t shardIndex) = 0;
  // Ends the incoming synchronization; answers what it ended.
  virtual Result<CancelSynchronizationResponse> CancelSynchronization(const Context& ctx,
                                                                      const CancelSynchronizationRequest& input) = 0;
  // Lifts the barrier of the incoming synchronization.
  virtual corvanesync::Status CancelSynchronizationBarrier(const Context& ctx) = 0;
  // Stops receiving one shard.
  virtual corvanesync::Status CancelSynchronizeShard(const Context& ctx, const std::string& dbName,
                                                     const std::string& colName, int64_t shardIndex) = 0;
  // The prefix of the master's message-queue channel names.
  virtual Result<std::string> ChannelPrefix(const Context& ctx) = 0;
  // Whether an incoming synchronization as requested can run against this cluster.
  virtual Result<SyncCompatibility> CheckCompatibility(const Context& ctx, const SynchronizationRequest& input) = 0;
  // A new direct-queue token for the topic of `token`.
  virtual Result<DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& token) = 0;
  // The configuration the worker at `endpoint` runs with.
  virtual Result<WorkerConfiguration> ConfigureWorker(const Context& ctx, const std::string& endpoint) = 0;
  // A message-queue configuration for a peer; through a client with fixed
  // endpoints, the answer's endpoints are the client's own.
  virtual Result<MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) = 0;
  // Sets the barrier of the outgoing synchronization.
  virtual corvanesync::Status CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) = 0;
  // Sets the barrier of the incoming synchronization.
  virtual corvanesync::Status CreateSynchronizationBarrier(const Context& ctx) = 0;
  // The checksum of a collection's indexes, for source and target to compare.
  virtual Result<ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName,
      const ChecksumSynchronizationRequestOptions& options) = 0;
  // The checksum of one shard, for source and target to compare.
  virtual Result<ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName, int64_t shardIndex,
      const ChecksumSynchronizationRequestOptions& options) = 0;
  // The checksum of a view, for source and target to compare.
  virtual Result<ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& viewName,
      const ChecksumSynchronizationRequestOptions& options) = 0;
  // The local cluster's configuration, as the peers compare it.
  virtual Result<ClusterConfiguration> GetClusterConfiguration(const Context& ctx) = 0;
  // The data centers the master knows.
  virtual Result<DataCentersResponse> GetDataCentersInfo(const Context& ctx) = 0;
  // Where, and with which token, a reader reaches the topic of a channel
  // directly. Database, collection and shard count only when db and col are
  // both non-empty; through a client with fixed endpoints, the answer's
  // endpoints are the client's own.
  virtual Result<DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx, const std::string& channelName,
                                                                 const std::string& db, const std::string& col,
                                                                 uint64_t shard) = 0;
  // The masters' endpoints, internal (for the workers) or external (for the
  // peers); the client asks all endpoints at once and takes the first
  // answer that is not a temporary failure.
  virtual Result<syncapi::Endpoint> GetEndpoints(const Context& ctx, bool internal) = 0;
  // The leading master's endpoint.
  virtual Result<syncapi::Endpoint> GetLeaderEndpoint(const Context& ctx) = 0;
  // How long a message may wait for its reader.
  virtual Result<MessageTimeoutInfo> GetMessageTimeout(const Context& ctx) = 0;
  // Where the barrier of the incoming synchronization stands.
  virtual Result<SynchronizationBarrierStatus> GetSynchronizationBarrierStatus(const Context& ctx) = 0;
  // Whether a channel still belongs to a task, so its messages are kept.
  virtual Result<bool> IsChannelRelevant(const Context& ctx, const std::string& channelName) = 0;
  // Every sync master of the cluster.
  virtual Result<std::vector<MasterInfo>> Masters(const Context& ctx) = 0;
  // Sends one shard again from the start, on new channels.
  virtual corvanesync::Status OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                                const std::string& dbName, const std::string& colName,
                                                                int64_t shardIndex,
                                                                const std::string& newControlChannel,
                                                                const std::string& newDataChannel) = 0;
  // Starts (or joins) the outgoing synchronization to a target.
  virtual Result<OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context& ctx, const OutgoingSynchronizationRequest& input) = 0;
  // Starts sending one shard.
  virtual corvanesync::Status OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                       const std::string& dbName, const std::string& colName,
                                                       int64_t shardIndex,
                                                       const OutgoingSynchronizeShardRequest& input) = 0;
  // A worker's reports on the shards it sends.
  virtual corvanesync::Status OutgoingSynchronizeShardStatus(const Context& ctx, const ShardStatusEntries& entries) = 0;
  // A worker joins; the answer holds its registration.
  virtual Result<WorkerRegistrationResponse> RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                            const std::string& token, const std::string& hostID,
                                                            const std::string& dbServerAffinity) = 0;
  // One registered worker.
  virtual Result<WorkerRegistration> RegisteredWorker(const Context& ctx, const std::string& id) = 0;
  // Every registered worker.
  virtual Result<std::vector<WorkerRegistration>> RegisteredWorkers(const Context& ctx) = 0;
  // Extends the life of a direct-queue token.
  virtual Result<DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) = 0;
  // Receives one shard again from the start.
  virtual corvanesync::Status ResetShardSynchronization(const Context& ctx, const std::string& dbName,
                                                        const std::string& colName, int64_t shardIndex) = 0;
  // Sets how long a message may wait for its reader.
  virtual corvanesync::Status SetMessageTimeout(const Context& ctx, Duration timeout) = 0;
  // The state of the synchronization, to the detail asked; the client
  // always sends "details", also when empty.
  virtual Result<SyncInfo> Status(const Context& ctx, const GetSyncStatusDetails& details) = 0;
  // Starts (or joins) the incoming synchronization from a source.
  virtual corvanesync::Status Synchronize(const Context& ctx, const SynchronizationRequest& input) = 0;
  // Starts receiving one shard.
  virtual corvanesync::Status SynchronizeShard(const Context& ctx, const std::string& dbName,
                                               const std::string& colName, int64_t shardIndex) = 0;
  // A worker's reports on the shards it receives.
  virtual corvanesync::Status SynchronizeShardStatus(const Context& ctx, const ShardStatusEntries& entries) = 0;
  // One task.
  virtual Result<TaskInfo> Task(const Context& ctx, const std::string& taskID) = 0;
  // A worker reports a task finished.
  virtual corvanesync::Status TaskCompleted(const Context& ctx, const std::string& taskID,
                                            const TaskCompletedRequest& info) = 0;
  // Every task.
  virtual Result<std::vector<TaskInfo>> Tasks(const Context& ctx) = 0;
  // The tasks that use a channel.
  virtual Result<std::vector<TaskInfo>> TasksByChannel(const Context& ctx, const std::string& channelName) = 0;
  // A worker leaves.
  virtual corvanesync::Status UnregisterWorker(const Context& ctx, const std::string& id) = 0;
  // A worker's report on the incoming synchronization as a whole. Through
  // the client, failures read "failed to create a request: ..." or "failed
  // to perform a request: ...".
  virtual corvanesync::Status UpdateIncomingSynchronizationStatus(
      const Context& ctx, const UpdateIncomingSynchronizationStatusRequest& updateReq) = 0;
  // Replaces the message-queue configuration the peers use; failures as for
  // UpdateIncomingSynchronizationStatus.
  virtual corvanesync::Status UpdateMessageQueue(const Context& ctx, const UpdateMQConfigRequest& input) = 0;
};

class WorkerAPI : public virtual InternalDirectMQAPI {
 public:
  // The master hands the worker the local cluster's JWT secret.
  virtual Status Configure(const Context& ctx, const std::string& jwtSecret) = 0;
  // The token that readers of a channel's topic must show, and how long it holds.
  virtual Status SetDirectMQTopicToken(const Context& ctx, const std::string& channelName, const std::string& token,
                                       Duration tokenTTL) = 0;
  // Starts a task on the worker.
  virtual Status StartTask(const Context& ctx, const StartTaskRequest& data) = 0;
  // Stops a task on the worker.
  virtual Status StopTask(const Context& ctx, const std::string& taskID) = 0;
};

}  // namespace corvanesync::syncapi

// The operations of the REST client: each sends the route of the operation
// of the same name that the sync servers register.
#include <string>

#include "syncapi/client/rest_client_impl.h"

namespace corvanesync::syncapi {
namespace {

// The answer of an operation that reads and drops it.
struct EmptyAnswer {};
// Declares a record with no fields, which lets UpdateMessageQueue name it as the answer type of
// Get. No member of the answer is kept.
CS_RECORD(EmptyAnswer)

Query ShardQuery(const std::string& db, const std::string& col, uint64_t shard) {
  // The values go in raw and are escaped only when the request is sent: database "d b", collection
  // "col" and shard 3 leave as collection=col&database=d+b&shard=3. Escaping a name here would
  // escape it twice.
  return {{"collection", {col}}, {"database", {db}}, {"shard", {std::to_string(shard)}}};
}

// Builds the path of one shard under a prefix. "/_api/sync", "db", "col", 4 and "reset" give
// /_api/sync/database/db/collection/col/shard/4/reset. The default suffix is empty, and JoinPath
// drops an empty segment, so the path then ends in the shard index without a trailing slash.
std::string ShardPath(std::string_view prefix, const std::string& db, const std::string& col, int64_t shardIndex,
                      std::string_view suffix = {}) {
  // Lit is for fixed route text and keeps its slashes, so one literal may span several segments.
  // Name is for values from the caller and escapes them, so "a/b" stays a single segment as a%2Fb.
  // Swapping the two would either break the route or let a name add segments to it.
  return JoinPath({Lit(prefix), Lit("database"), Name(db), Lit("collection"), Name(col), Lit("shard"), Int(shardIndex),
                   Lit(suffix)});
}

// Differs from ShardPath in the remote ID, which stands before the database: "r1", "db", "col", 2
// give /_api/sync/outgoing/r1/database/db/collection/col/shard/2. The ID is escaped like the other
// names.
std::string OutgoingShardPath(const std::string& remoteID, const std::string& db, const std::string& col,
                              int64_t shardIndex, std::string_view suffix = {}) {
  return JoinPath({Lit("/_api/sync/outgoing"), Name(remoteID), Lit("database"), Name(db), Lit("collection"), Name(col),
                   Lit("shard"), Int(shardIndex), Lit(suffix)});
}

// Puts an escaped channel name between a route prefix and a suffix. Channel "ch a/b" with the
// suffix "commit" ends in /ch%20a%2Fb/commit. Passing "" as the suffix, as TasksByChannel does,
// ends the path at the channel name.
std::string ChannelPath(std::string_view prefix, const std::string& channelName, std::string_view suffix) {
  return JoinPath({Lit(prefix), Name(channelName), Lit(suffix)});
}

// The two prefixes by which the status and queue updates tell a request
// that could not be built from one that failed.
Error RequestFailure(const Error& err, bool built) {
  // Wrapping adds the prefix but keeps the kind of the cause, so a caller can still test the
  // result with IsServiceUnavailable after a 503.
  return errors::Wrap(err, built ? "failed to perform a request" : "failed to create a request");
}

}  // namespace

// The channel goes into the path and the offset into the body, as {"offset":42} for offset 42. As
// in the other operations that use CS_TRY on Marshal, a record that cannot be encoded ends the
// call before anything is sent.
corvanesync::Status RestClient::CommitDirectMQMessage(const Context& ctx, const std::string& channelName,
                                                      int64_t offset) {
  const std::string body = CS_TRY(json::Marshal(CommitDirectMQMessageRequest{.Offset = offset}));
  return Send(ctx, "POST", ChannelPath("/_api/mq/direct/channel", channelName, "commit"), nullptr, &body);
}

Result<std::vector<DirectMQMessage>> RestClient::GetDirectMQMessages(const Context& ctx,
                                                                     const std::string& channelName) {
  auto answer = CS_TRY(
      Get<GetDirectMQMessagesResponse>(ctx, "GET", ChannelPath("/_api/mq/direct/channel", channelName, "messages")));
  // Returning a member of a local is not an implicit move, so without std::move the whole vector
  // would be copied. The same holds for the other operations that return one field of their
  // answer.
  return std::move(answer.Messages);
}

// Uses the same route as GetDirectMQMessages, but the answer is handed to the sink instead of
// being decoded into records. A change to the route has to be made in both.
corvanesync::Status RestClient::GetDirectMQMessagesRaw(const Context& ctx, const std::string& channelName,
                                                       const RawAnswerSink& pass) {
  return PassOn(ctx, "GET", ChannelPath("/_api/mq/direct/channel", channelName, "messages"), pass);
}

corvanesync::Status RestClient::CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                                              const driver::ServerMode& serverMode) {
  // The parameter is sent even when the mode is empty; the query is then "server_mode=" and not
  // absent.
  const Query query{{"server_mode", {serverMode}}};
  return Send(ctx, "DELETE", JoinPath({Lit("/_api/sync/outgoing"), Name(remoteID)}), &query);
}

corvanesync::Status RestClient::CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) {
  return Send(ctx, "DELETE", JoinPath({Lit("/_api/sync/outgoing"), Name(remoteID), Lit("barrier")}));
}

corvanesync::Status RestClient::CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                               const std::string& dbName, const std::string& colName,
                                                               int64_t shardIndex) {
  return Send(ctx, "DELETE", OutgoingShardPath(remoteID, dbName, colName, shardIndex));
}

// The options travel as a JSON body on a DELETE request, and the answer is decoded as well.
// Status, Synchronize and this operation share the path /_api/sync, so only the HTTP method tells
// them apart.
Result<CancelSynchronizationResponse> RestClient::CancelSynchronization(const Context& ctx,
                                                                        const CancelSynchronizationRequest& input) {
  const std::string body = CS_TRY(json::Marshal(input));
  return Get<CancelSynchronizationResponse>(ctx, "DELETE", "/_api/sync", nullptr, &body);
}

// The barrier has one path and three methods: POST creates it, DELETE cancels it here, and GET
// reads its status.
corvanesync::Status RestClient::CancelSynchronizationBarrier(const Context& ctx) {
  return Send(ctx, "DELETE", "/_api/sync/barrier");
}

corvanesync::Status RestClient::CancelSynchronizeShard(const Context& ctx, const std::string& dbName,
                                                       const std::string& colName, int64_t shardIndex) {
  return Send(ctx, "DELETE", ShardPath("/_api/sync", dbName, colName, shardIndex));
}

Result<std::string> RestClient::ChannelPrefix(const Context& ctx) {
  auto answer = CS_TRY(Get<ChannelPrefixInfo>(ctx, "GET", "/_api/channels/prefix"));
  return std::move(answer.Prefix);
}

// Sends the same record as Synchronize, but as the body of a GET to its own route. The checksum
// operations below also send a body with GET, so Get must be given the body even though the method
// is a reading one.
Result<SyncCompatibility> RestClient::CheckCompatibility(const Context& ctx, const SynchronizationRequest& input) {
  const std::string body = CS_TRY(json::Marshal(input));
  return Get<SyncCompatibility>(ctx, "GET", "/_api/sync/compatibility", nullptr, &body);
}

Result<DirectMQToken> RestClient::CloneDirectMQToken(const Context& ctx, const std::string& token) {
  const std::string body = CS_TRY(json::Marshal(DirectMQTokenRequest{.Token = token}));
  return Get<DirectMQToken>(ctx, "POST", "/_api/mq/direct/token/clone", nullptr, &body);
}

// Shares its path with Configure further down. This one is a POST that carries an endpoint and
// reads a configuration back; Configure is a PUT that carries the secret and reads no result.
Result<WorkerConfiguration> RestClient::ConfigureWorker(const Context& ctx, const std::string& endpoint) {
  const std::string body = CS_TRY(json::Marshal(ConfigureWorkerRequest{.Endpoint = endpoint}));
  return Get<WorkerConfiguration>(ctx, "POST", "/_api/worker/configure", nullptr, &body);
}

// Despite the name, this is a GET that fetches the configuration; the only thing made on this side
// is the replaced endpoint list.
Result<MessageQueueConfigExt> RestClient::CreateMessageQueueConfig(const Context& ctx) {
  auto config = CS_TRY(Get<MessageQueueConfigExt>(ctx, "GET", "/_api/mq/config"));
  // A client with fixed endpoints must go on using the addresses it was given, so the list from
  // the server is overwritten with the client's own. The other fields stay as the server sent
  // them.
  if (useFixedEndpoints_) config.Endpoints = this->Endpoint();
  return config;
}

corvanesync::Status RestClient::CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) {
  return Send(ctx, "POST", JoinPath({Lit("/_api/sync/outgoing"), Name(remoteID), Lit("barrier")}));
}

corvanesync::Status RestClient::CreateSynchronizationBarrier(const Context& ctx) {
  return Send(ctx, "POST", "/_api/sync/barrier");
}

// Has no shard index, so it builds its path by hand instead of through ShardPath. The final
// literal holds two segments, indexes/checksum, whose slash Lit leaves alone.
Result<ChecksumSynchronizationResponse> RestClient::GetChecksumIndexesSynchronization(
    const Context& ctx, const std::string& dbName, const std::string& colName,
    const ChecksumSynchronizationRequestOptions& options) {
  const std::string body = CS_TRY(json::Marshal(options));
  return Get<ChecksumSynchronizationResponse>(
      ctx, "GET",
      JoinPath({Lit("/_api/sync/database"), Name(dbName), Lit("collection"), Name(colName), Lit("indexes/checksum")}),
      nullptr, &body);
}

Result<ChecksumSynchronizationResponse> RestClient::GetChecksumShardSynchronization(
    const Context& ctx, const std::string& dbName, const std::string& colName, int64_t shardIndex,
    const ChecksumSynchronizationRequestOptions& options) {
  const std::string body = CS_TRY(json::Marshal(options));
  return Get<ChecksumSynchronizationResponse>(
      ctx, "GET", ShardPath("/_api/sync", dbName, colName, shardIndex, "checksum"), nullptr, &body);
}

// The view name takes the place that the collection has in the two operations above, under the
// segment "view", and no shard follows it.
Result<ChecksumSynchronizationResponse> RestClient::GetChecksumViewSynchronization(
    const Context& ctx, const std::string& dbName, const std::string& viewName,
    const ChecksumSynchronizationRequestOptions& options) {
  const std::string body = CS_TRY(json::Marshal(options));
  return Get<ChecksumSynchronizationResponse>(
      ctx, "GET", JoinPath({Lit("/_api/sync/database"), Name(dbName), Lit("view"), Name(viewName), Lit("checksum")}),
      nullptr, &body);
}

Result<ClusterConfiguration> RestClient::GetClusterConfiguration(const Context& ctx) {
  return Get<ClusterConfiguration>(ctx, "GET", "/_api/sync/configuration");
}

Result<DataCentersResponse> RestClient::GetDataCentersInfo(const Context& ctx) {
  return Get<DataCentersResponse>(ctx, "GET", "/_api/sync/shards");
}

Result<DirectMQTopicEndpoint> RestClient::GetDirectMQTopicEndpoint(const Context& ctx, const std::string& channelName,
                                                                   const std::string& db, const std::string& col,
                                                                   uint64_t shard) {
  const std::string path = ChannelPath("/_api/mq/direct/channel", channelName, "endpoint");
  const Query query = ShardQuery(db, col, shard);
  // The shard means nothing without its database and collection, so the query is sent whole or not
  // at all. With db "" and col "col" the request has no query, even if shard is 3.
  const bool withQuery = !db.empty() && !col.empty();
  auto answer = CS_TRY(Get<DirectMQTopicEndpoint>(ctx, "GET", path, withQuery ? &query : nullptr));
  // The same replacement as in CreateMessageQueueConfig: only the endpoint changes, and the token
  // in the answer is passed through.
  if (useFixedEndpoints_) answer.Endpoint = this->Endpoint();
  return answer;
}

Result<syncapi::Endpoint> RestClient::GetEndpoints(const Context& ctx, bool internal) {
  return getEndpoints(ctx, internal, nullptr);
}

// Does the work of GetEndpoints and also takes a list of bases, which is passed on to Get. The
// public method passes null for it.
Result<syncapi::Endpoint> RestClient::getEndpoints(const Context& ctx, bool internal,
                                                   const std::vector<std::string>* bases) {
  // Both values are written out, so a request for external endpoints says internal=false and does
  // not leave the parameter off.
  const Query query{{"internal", {internal ? "true" : "false"}}};
  auto answer = CS_TRY(Get<EndpointsResponse>(ctx, "GET", "/_api/endpoints", &query, nullptr, true, bases));
  return std::move(answer.Endpoints);
}

Result<syncapi::Endpoint> RestClient::GetLeaderEndpoint(const Context& ctx) {
  auto answer = CS_TRY(Get<EndpointsResponse>(ctx, "GET", "/_api/leader/endpoint"));
  return std::move(answer.Endpoints);
}

Result<MessageTimeoutInfo> RestClient::GetMessageTimeout(const Context& ctx) {
  return Get<MessageTimeoutInfo>(ctx, "GET", "/_api/message-timeout");
}

Result<SynchronizationBarrierStatus> RestClient::GetSynchronizationBarrierStatus(const Context& ctx) {
  return Get<SynchronizationBarrierStatus>(ctx, "GET", "/_api/sync/barrier");
}

Result<bool> RestClient::IsChannelRelevant(const Context& ctx, const std::string& channelName) {
  auto answer =
      CS_TRY(Get<IsChannelRelevantResponse>(ctx, "GET", ChannelPath("/_api/mq/channel", channelName, "is-relevant")));
  return answer.IsRelevant;
}

Result<std::vector<MasterInfo>> RestClient::Masters(const Context& ctx) {
  auto answer = CS_TRY(Get<MastersResponse>(ctx, "GET", "/_api/masters"));
  // The list is optional in the answer. An answer without it, such as {}, counts as success and
  // gives an empty vector, so callers need not tell a missing list from an empty one.
  return std::move(answer.Masters).value_or(std::vector<MasterInfo>{});
}

corvanesync::Status RestClient::OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                                  const std::string& dbName, const std::string& colName,
                                                                  int64_t shardIndex,
                                                                  const std::string& newControlChannel,
                                                                  const std::string& newDataChannel) {
  // The two channel names are packed into the record that OutgoingSynchronizeShard takes
  // ready-made, so both operations send the same body shape. The "reset" suffix and the PUT method
  // are what set this one apart.
  const OutgoingSynchronizeShardRequest input{.Channels = {.Control = newControlChannel, .Data = newDataChannel}};
  const std::string body = CS_TRY(json::Marshal(input));
  return Send(ctx, "PUT", OutgoingShardPath(remoteID, dbName, colName, shardIndex, "reset"), nullptr, &body);
}

Result<OutgoingSynchronizationResponse> RestClient::OutgoingSynchronization(
    const Context& ctx, const OutgoingSynchronizationRequest& input) {
  const std::string body = CS_TRY(json::Marshal(input));
  return Get<OutgoingSynchronizationResponse>(ctx, "POST", "/_api/sync/outgoing", nullptr, &body);
}

corvanesync::Status RestClient::OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                         const std::string& dbName, const std::string& colName,
                                                         int64_t shardIndex,
                                                         const OutgoingSynchronizeShardRequest& input) {
  const std::string body = CS_TRY(json::Marshal(input));
  return Send(ctx, "POST", OutgoingShardPath(remoteID, dbName, colName, shardIndex), nullptr, &body);
}

// All entries go out in one request, and the path names neither a remote nor a shard.
// SynchronizeShardStatus sends the same record to the route without "outgoing".
corvanesync::Status RestClient::OutgoingSynchronizeShardStatus(const Context& ctx, const ShardStatusEntries& entries) {
  const std::string body = CS_TRY(json::Marshal(SynchronizationShardStatusRequest{.Entries = entries}));
  return Send(ctx, "PUT", "/_api/sync/multiple/outgoing/status", nullptr, &body);
}

Result<WorkerRegistrationResponse> RestClient::RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                              const std::string& token, const std::string& hostID,
                                                              const std::string& dbServerAffinity) {
  const WorkerRegistrationRequest input{
      .Endpoint = endpoint, .Token = token, .HostID = hostID, .DBServerAffinity = dbServerAffinity};
  const std::string body = CS_TRY(json::Marshal(input));
  return Get<WorkerRegistrationResponse>(ctx, "PUT", "/_api/worker", nullptr, &body);
}

// The ID must not be empty. An empty name drops out of the path, which leaves /_api/worker, the
// route that RegisteredWorkers reads as a list.
Result<WorkerRegistration> RestClient::RegisteredWorker(const Context& ctx, const std::string& id) {
  return Get<WorkerRegistration>(ctx, "GET", JoinPath({Lit("/_api/worker"), Name(id)}));
}

Result<std::vector<WorkerRegistration>> RestClient::RegisteredWorkers(const Context& ctx) {
  auto answer = CS_TRY(Get<WorkerRegistrations>(ctx, "GET", "/_api/worker"));
  // As in Masters, a missing list becomes an empty vector instead of an error.
  return std::move(answer.Workers).value_or(std::vector<WorkerRegistration>{});
}

// Takes and returns the same records as CloneDirectMQToken; only the last path segment, renew or
// clone, decides what is done with the token.
Result<DirectMQToken> RestClient::RenewDirectMQToken(const Context& ctx, const std::string& token) {
  const std::string body = CS_TRY(json::Marshal(DirectMQTokenRequest{.Token = token}));
  return Get<DirectMQToken>(ctx, "POST", "/_api/mq/direct/token/renew", nullptr, &body);
}

corvanesync::Status RestClient::ResetShardSynchronization(const Context& ctx, const std::string& dbName,
                                                          const std::string& colName, int64_t shardIndex) {
  return Send(ctx, "PUT", ShardPath("/_api/sync", dbName, colName, shardIndex, "reset"));
}

// The duration is written as a whole number of nanoseconds, so two seconds become
// {"messageTimeout":2000000000}.
corvanesync::Status RestClient::SetMessageTimeout(const Context& ctx, Duration timeout) {
  const std::string body = CS_TRY(json::Marshal(MessageTimeoutInfo{.MessageTimeout = timeout}));
  return Send(ctx, "PUT", "/_api/message-timeout", nullptr, &body);
}

Result<SyncInfo> RestClient::Status(const Context& ctx, const GetSyncStatusDetails& details) {
  // Default details give an empty string, and the parameter is still sent, as "details=".
  const Query query{{"details", {details.String()}}};
  return Get<SyncInfo>(ctx, "GET", "/_api/sync", &query);
}

corvanesync::Status RestClient::Synchronize(const Context& ctx, const SynchronizationRequest& input) {
  const std::string body = CS_TRY(json::Marshal(input));
  return Send(ctx, "POST", "/_api/sync", nullptr, &body);
}

corvanesync::Status RestClient::SynchronizeShard(const Context& ctx, const std::string& dbName,
                                                 const std::string& colName, int64_t shardIndex) {
  // The operation has no input, yet it sends an empty JSON object and not an empty body.
  // ResetShardSynchronization, by contrast, sends no body.
  const std::string body = "{}";
  return Send(ctx, "POST", ShardPath("/_api/sync", dbName, colName, shardIndex), nullptr, &body);
}

corvanesync::Status RestClient::SynchronizeShardStatus(const Context& ctx, const ShardStatusEntries& entries) {
  const std::string body = CS_TRY(json::Marshal(SynchronizationShardStatusRequest{.Entries = entries}));
  return Send(ctx, "PUT", "/_api/sync/multiple/status", nullptr, &body);
}

// Looks the task up under /_api/task/id, while TaskCompleted and StopTask put the ID right after
// /_api/task. An ID of ".." is sent as %2E%2E, so it cannot be taken as a step up in the path.
Result<TaskInfo> RestClient::Task(const Context& ctx, const std::string& taskID) {
  return Get<TaskInfo>(ctx, "GET", JoinPath({Lit("/_api/task/id"), Name(taskID)}));
}

corvanesync::Status RestClient::TaskCompleted(const Context& ctx, const std::string& taskID,
                                              const TaskCompletedRequest& info) {
  const std::string body = CS_TRY(json::Marshal(info));
  return Send(ctx, "PUT", JoinPath({Lit("/_api/task"), Name(taskID), Lit("completed")}), nullptr, &body);
}

Result<std::vector<TaskInfo>> RestClient::Tasks(const Context& ctx) {
  auto answer = CS_TRY(Get<TasksResponse>(ctx, "GET", "/_api/task"));
  return std::move(answer.Tasks);
}

Result<std::vector<TaskInfo>> RestClient::TasksByChannel(const Context& ctx, const std::string& channelName) {
  auto answer = CS_TRY(Get<TasksResponse>(ctx, "GET", ChannelPath("/_api/task/channel", channelName, "")));
  return std::move(answer.Tasks);
}

corvanesync::Status RestClient::UnregisterWorker(const Context& ctx, const std::string& id) {
  return Send(ctx, "DELETE", JoinPath({Lit("/_api/worker"), Name(id)}));
}

// Checks its two steps by hand instead of with CS_TRY, because each failure needs its own prefix:
// an encoding error is reported as a request that could not be created, a failed Send as one that
// could not be performed.
corvanesync::Status RestClient::UpdateIncomingSynchronizationStatus(
    const Context& ctx, const UpdateIncomingSynchronizationStatusRequest& updateReq) {
  auto body = json::Marshal(updateReq);
  if (!body) return Fail(RequestFailure(body.error(), false));
  if (auto sent = Send(ctx, "PUT", "/_api/sync/status", nullptr, &*body); !sent) {
    return Fail(RequestFailure(sent.error(), true));
  }
  return Ok();
}

// Reports errors in the same two ways as UpdateIncomingSynchronizationStatus, but goes through Get
// so that the answer is read.
corvanesync::Status RestClient::UpdateMessageQueue(const Context& ctx, const UpdateMQConfigRequest& input) {
  auto body = json::Marshal(input);
  if (!body) return Fail(RequestFailure(body.error(), false));
  // The answer is an empty object, read and dropped.
  if (auto sent = Get<EmptyAnswer>(ctx, "PUT", "/_api/mq/config", nullptr, &*body); !sent) {
    return Fail(RequestFailure(sent.error(), true));
  }
  return Ok();
}

corvanesync::Status RestClient::Configure(const Context& ctx, const std::string& jwtSecret) {
  const std::string body = CS_TRY(json::Marshal(ConfigurationRequest{.JWTSecret = jwtSecret}));
  return Send(ctx, "PUT", "/_api/worker/configure", nullptr, &body);
}

// The lifetime goes along with the token in the body, while the channel is named only in the path.
corvanesync::Status RestClient::SetDirectMQTopicToken(const Context& ctx, const std::string& channelName,
                                                      const std::string& token, Duration tokenTTL) {
  const std::string body = CS_TRY(json::Marshal(SetDirectMQTopicTokenRequest{.Token = token, .TokenTTL = tokenTTL}));
  return Send(ctx, "POST", ChannelPath("/_api/mq/direct/channel", channelName, "token"), nullptr, &body);
}

corvanesync::Status RestClient::StartTask(const Context& ctx, const StartTaskRequest& data) {
  const std::string body = CS_TRY(json::Marshal(data));
  return Send(ctx, "POST", "/_api/task", nullptr, &body);
}

corvanesync::Status RestClient::StopTask(const Context& ctx, const std::string& taskID) {
  return Send(ctx, "DELETE", JoinPath({Lit("/_api/task"), Name(taskID)}));
}

}  // namespace corvanesync::syncapi

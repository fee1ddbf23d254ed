// Every operation of the master API behind the gate (api_gate.h).
#include "master/api_gate.h"

namespace corvanesync::syncmaster {

// Runs one operation in the right place. The gate has three answers: an error, which ends the
// call; an empty client, which means this master does the work through local; or a client for the
// leader, through which remote runs. Exactly one of the two callables runs, or neither on an
// error. Methods that return corvanesync::Status use it with T = void.
template <class T, class Local, class Remote>
Result<T> gatedMasterAPI::gated(const Context& ctx, std::string_view action, const Local& local, const Remote& remote) {
  // An error from the gate returns here, before local or remote has had any effect.
  auto client = CS_TRY(gate_.assertRunning(ctx, true));
  if (!client) return local();
  // The leader is called with the context made by forwardContext, not with the caller's ctx; a
  // remote callable must therefore use the context it is handed.
  Result<T> answer = remote(*client->Master(), apiGate::forwardContext(ctx));
  // Called after every forward, also a successful one, which passes an empty Error. Logging does
  // not change the answer: the caller gets the leader's result or error as it came.
  gate_.logForwardError(answer ? Error{} : answer.error(), *client, action);
  return answer;
}

// Same routing as gated, with a check of the caller's credentials put between the gate's answer
// and everything that follows from it. Used by the operations that hand out or renew tokens.
template <class T, class Local, class Remote>
Result<T> gatedMasterAPI::gatedWithAuthentication(const Context& ctx, std::string_view action,
                                                  bool allowClientCertificate, const Local& local,
                                                  const Remote& remote) {
  // The gate's answer decides whose check the token gets; the credentials
  // are refused before any forwarding or refusal.
  auto client = gate_.assertRunning(ctx, true);
  // The second argument is true only if the gate succeeded and gave no client, so this master
  // serves the call itself. It is false both when the call will be forwarded and when the gate
  // failed. Because the check has to run in the failure case too, the gate's result is kept whole
  // above instead of being unwrapped at once.
  CS_CHECK(gate_.checkAuthentication(ctx, client && !*client, allowClientCertificate));
  // The gate's error, held back until now: a caller with bad credentials gets the authentication
  // error and does not learn of this one.
  if (!client) return Fail(client.error());
  if (!*client) return local();
  // Here client is still the Result around the pointer, so it takes one more dereference than in
  // gated.
  Result<T> answer = remote(*(*client)->Master(), apiGate::forwardContext(ctx));
  gate_.logForwardError(answer ? Error{} : answer.error(), **client, action);
  return answer;
}

// The same operation locally or on the leader, with the same arguments.
#define CS_GATED(T, Op, ...)                                               \
  return gated<T>(                                                         \
      ctx, #Op, [&] { return local_.Op(ctx __VA_OPT__(, ) __VA_ARGS__); }, \
      [&](syncapi::MasterAPI& leader, const Context& c) { return leader.Op(c __VA_OPT__(, ) __VA_ARGS__); })

// Follows the same three ways as gated but is written out, because the forwarded call goes to the
// client itself and not to its Master() interface, which is all a remote callable receives.
corvanesync::Status gatedMasterAPI::Health(const Context& ctx) {
  auto client = CS_TRY(gate_.assertRunning(ctx, true));
  if (!client) return local_.Health(ctx);
  corvanesync::Status answer = client->Health(apiGate::forwardContext(ctx));
  gate_.logForwardError(answer ? Error{} : answer.error(), *client, "Health");
  return answer;
}

// Served by every master: the proxy reaches the workers itself.
corvanesync::Status gatedMasterAPI::CommitDirectMQMessage(const Context& ctx, const std::string& channelName,
                                                          int64_t offset) {
  // The gate is not asked at all, so neither the leader's whereabouts nor an error from
  // assertRunning has a say in this call.
  return local_.CommitDirectMQMessage(ctx, channelName, offset);
}

// Reads through local_ like the commit above; both have to stay on the same side of the gate, or a
// reader's messages and its offsets would be handled by different masters.
Result<std::vector<syncapi::DirectMQMessage>> gatedMasterAPI::GetDirectMQMessages(const Context& ctx,
                                                                                  const std::string& channelName) {
  return local_.GetDirectMQMessages(ctx, channelName);
}

// The sink goes straight to the local implementation. Forwarding would need the leader's client to
// feed the same sink.
corvanesync::Status gatedMasterAPI::GetDirectMQMessagesRaw(const Context& ctx, const std::string& channelName,
                                                           const syncapi::RawAnswerSink& pass) {
  return local_.GetDirectMQMessagesRaw(ctx, channelName, pass);
}

// Every master knows all masters.
Result<syncapi::Endpoint> gatedMasterAPI::GetEndpoints(const Context& ctx, bool internal) {
  return local_.GetEndpoints(ctx, internal);
}

corvanesync::Status gatedMasterAPI::CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                                                  const driver::ServerMode& serverMode) {
  // The macro contains the return statement and refers to a parameter named ctx, so a method using
  // it needs that name and no return of its own. The operation's name also becomes the action text
  // for the log, here "CancelOutgoingSynchronization".
  CS_GATED(void, CancelOutgoingSynchronization, remoteID, serverMode);
}

corvanesync::Status gatedMasterAPI::CancelOutgoingSynchronizationBarrier(const Context& ctx,
                                                                         const std::string& remoteID) {
  CS_GATED(void, CancelOutgoingSynchronizationBarrier, remoteID);
}

corvanesync::Status gatedMasterAPI::CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                                   const std::string& dbName,
                                                                   const std::string& colName, int64_t shardIndex) {
  // The arguments are written once and used for both calls, so the local and the forwarded
  // operation cannot drift apart. The compiler checks their types but not the order of neighbours
  // of the same type, such as dbName and colName.
  CS_GATED(void, CancelOutgoingSynchronizeShard, remoteID, dbName, colName, shardIndex);
}

Result<syncapi::CancelSynchronizationResponse> gatedMasterAPI::CancelSynchronization(
    const Context& ctx, const syncapi::CancelSynchronizationRequest& input) {
  CS_GATED(syncapi::CancelSynchronizationResponse, CancelSynchronization, input);
}

corvanesync::Status gatedMasterAPI::CancelSynchronizationBarrier(const Context& ctx) {
  // With no arguments after the name, __VA_OPT__ drops the comma as well, and the calls become
  // CancelSynchronizationBarrier(ctx) here and CancelSynchronizationBarrier(c) on the leader.
  CS_GATED(void, CancelSynchronizationBarrier);
}

corvanesync::Status gatedMasterAPI::CancelSynchronizeShard(const Context& ctx, const std::string& dbName,
                                                           const std::string& colName, int64_t shardIndex) {
  CS_GATED(void, CancelSynchronizeShard, dbName, colName, shardIndex);
}

Result<std::string> gatedMasterAPI::ChannelPrefix(const Context& ctx) { CS_GATED(std::string, ChannelPrefix); }

Result<syncapi::SyncCompatibility> gatedMasterAPI::CheckCompatibility(const Context& ctx,
                                                                      const syncapi::SynchronizationRequest& input) {
  CS_GATED(syncapi::SyncCompatibility, CheckCompatibility, input);
}

// Passes false for allowClientCertificate, as the renewal does, while the topic endpoint passes
// true. The lambdas capture by reference, which holds because one of them runs at most once,
// before this method returns.
Result<syncapi::DirectMQToken> gatedMasterAPI::CloneDirectMQToken(const Context& ctx, const std::string& token) {
  return gatedWithAuthentication<syncapi::DirectMQToken>(
      ctx, "CloneDirectMQToken", false, [&] { return local_.CloneDirectMQToken(ctx, token); },
      [&](syncapi::MasterAPI& leader, const Context& c) { return leader.CloneDirectMQToken(c, token); });
}

Result<syncapi::WorkerConfiguration> gatedMasterAPI::ConfigureWorker(const Context& ctx, const std::string& endpoint) {
  CS_GATED(syncapi::WorkerConfiguration, ConfigureWorker, endpoint);
}

Result<syncapi::MessageQueueConfigExt> gatedMasterAPI::CreateMessageQueueConfig(const Context& ctx) {
  CS_GATED(syncapi::MessageQueueConfigExt, CreateMessageQueueConfig);
}

corvanesync::Status gatedMasterAPI::CreateOutgoingSynchronizationBarrier(const Context& ctx,
                                                                         const std::string& remoteID) {
  CS_GATED(void, CreateOutgoingSynchronizationBarrier, remoteID);
}

corvanesync::Status gatedMasterAPI::CreateSynchronizationBarrier(const Context& ctx) {
  CS_GATED(void, CreateSynchronizationBarrier);
}

Result<syncapi::ChecksumSynchronizationResponse> gatedMasterAPI::GetChecksumIndexesSynchronization(
    const Context& ctx, const std::string& dbName, const std::string& colName,
    const syncapi::ChecksumSynchronizationRequestOptions& options) {
  CS_GATED(syncapi::ChecksumSynchronizationResponse, GetChecksumIndexesSynchronization, dbName, colName, options);
}

Result<syncapi::ChecksumSynchronizationResponse> gatedMasterAPI::GetChecksumShardSynchronization(
    const Context& ctx, const std::string& dbName, const std::string& colName, int64_t shardIndex,
    const syncapi::ChecksumSynchronizationRequestOptions& options) {
  // The shard index stands between the collection and the options; the index and view variants
  // have no such argument.
  CS_GATED(syncapi::ChecksumSynchronizationResponse, GetChecksumShardSynchronization, dbName, colName, shardIndex,
           options);
}

Result<syncapi::ChecksumSynchronizationResponse> gatedMasterAPI::GetChecksumViewSynchronization(
    const Context& ctx, const std::string& dbName, const std::string& viewName,
    const syncapi::ChecksumSynchronizationRequestOptions& options) {
  CS_GATED(syncapi::ChecksumSynchronizationResponse, GetChecksumViewSynchronization, dbName, viewName, options);
}

Result<syncapi::ClusterConfiguration> gatedMasterAPI::GetClusterConfiguration(const Context& ctx) {
  CS_GATED(syncapi::ClusterConfiguration, GetClusterConfiguration);
}

Result<syncapi::DataCentersResponse> gatedMasterAPI::GetDataCentersInfo(const Context& ctx) {
  CS_GATED(syncapi::DataCentersResponse, GetDataCentersInfo);
}

// Goes through the authentication variant because the answer carries a token. It is the one caller
// here that passes true for allowClientCertificate, so that flag must not be copied to the token
// methods without thought.
Result<syncapi::DirectMQTopicEndpoint> gatedMasterAPI::GetDirectMQTopicEndpoint(
    const Context& ctx, const std::string& channelName, const std::string& db, const std::string& col, uint64_t shard) {
  return gatedWithAuthentication<syncapi::DirectMQTopicEndpoint>(
      ctx, "GetDirectMQTopicEndpoint", true,
      [&] { return local_.GetDirectMQTopicEndpoint(ctx, channelName, db, col, shard); },
      [&](syncapi::MasterAPI& leader, const Context& c) {
        return leader.GetDirectMQTopicEndpoint(c, channelName, db, col, shard);
      });
}

// Also gated: a master that is given a client asks the leader for the endpoint instead of
// answering from its own state.
Result<syncapi::Endpoint> gatedMasterAPI::GetLeaderEndpoint(const Context& ctx) {
  CS_GATED(syncapi::Endpoint, GetLeaderEndpoint);
}

Result<syncapi::MessageTimeoutInfo> gatedMasterAPI::GetMessageTimeout(const Context& ctx) {
  CS_GATED(syncapi::MessageTimeoutInfo, GetMessageTimeout);
}

Result<syncapi::SynchronizationBarrierStatus> gatedMasterAPI::GetSynchronizationBarrierStatus(const Context& ctx) {
  CS_GATED(syncapi::SynchronizationBarrierStatus, GetSynchronizationBarrierStatus);
}

Result<bool> gatedMasterAPI::IsChannelRelevant(const Context& ctx, const std::string& channelName) {
  // The tests on the result inside gated ask whether the call succeeded, not what the bool says. A
  // leader that answers false has succeeded, so an empty Error goes to the log call and false
  // reaches the caller.
  CS_GATED(bool, IsChannelRelevant, channelName);
}

Result<std::vector<syncapi::MasterInfo>> gatedMasterAPI::Masters(const Context& ctx) {
  // The type is a macro argument, so it may not contain a comma outside parentheses. std::vector
  // with one parameter is fine; something like std::map<K, V> would be split in two and needs an
  // alias first.
  CS_GATED(std::vector<syncapi::MasterInfo>, Masters);
}

corvanesync::Status gatedMasterAPI::OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                                      const std::string& dbName,
                                                                      const std::string& colName, int64_t shardIndex,
                                                                      const std::string& newControlChannel,
                                                                      const std::string& newDataChannel) {
  // The control channel comes before the data channel. Both are strings, so swapping them would
  // compile and go unnoticed.
  CS_GATED(void, OutgoingResetShardSynchronization, remoteID, dbName, colName, shardIndex, newControlChannel,
           newDataChannel);
}

Result<syncapi::OutgoingSynchronizationResponse> gatedMasterAPI::OutgoingSynchronization(
    const Context& ctx, const syncapi::OutgoingSynchronizationRequest& input) {
  CS_GATED(syncapi::OutgoingSynchronizationResponse, OutgoingSynchronization, input);
}

corvanesync::Status gatedMasterAPI::OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                             const std::string& dbName, const std::string& colName,
                                                             int64_t shardIndex,
                                                             const syncapi::OutgoingSynchronizeShardRequest& input) {
  CS_GATED(void, OutgoingSynchronizeShard, remoteID, dbName, colName, shardIndex, input);
}

corvanesync::Status gatedMasterAPI::OutgoingSynchronizeShardStatus(const Context& ctx,
                                                                   const syncapi::ShardStatusEntries& entries) {
  CS_GATED(void, OutgoingSynchronizeShardStatus, entries);
}

Result<syncapi::WorkerRegistrationResponse> gatedMasterAPI::RegisterWorker(const Context& ctx,
                                                                           const std::string& endpoint,
                                                                           const std::string& token,
                                                                           const std::string& hostID,
                                                                           const std::string& dbServerAffinity) {
  // Four strings in a row: endpoint, token, hostID, dbServerAffinity. Only their order tells them
  // apart, and it has to match the declaration in the API.
  CS_GATED(syncapi::WorkerRegistrationResponse, RegisterWorker, endpoint, token, hostID, dbServerAffinity);
}

Result<syncapi::WorkerRegistration> gatedMasterAPI::RegisteredWorker(const Context& ctx, const std::string& id) {
  CS_GATED(syncapi::WorkerRegistration, RegisteredWorker, id);
}

Result<std::vector<syncapi::WorkerRegistration>> gatedMasterAPI::RegisteredWorkers(const Context& ctx) {
  CS_GATED(std::vector<syncapi::WorkerRegistration>, RegisteredWorkers);
}

// Routed and checked like CloneDirectMQToken. The token to renew is an argument of the operation;
// the caller's own credentials are checked from ctx first.
Result<syncapi::DirectMQToken> gatedMasterAPI::RenewDirectMQToken(const Context& ctx, const std::string& token) {
  return gatedWithAuthentication<syncapi::DirectMQToken>(
      ctx, "RenewDirectMQToken", false, [&] { return local_.RenewDirectMQToken(ctx, token); },
      [&](syncapi::MasterAPI& leader, const Context& c) { return leader.RenewDirectMQToken(c, token); });
}

corvanesync::Status gatedMasterAPI::ResetShardSynchronization(const Context& ctx, const std::string& dbName,
                                                              const std::string& colName, int64_t shardIndex) {
  CS_GATED(void, ResetShardSynchronization, dbName, colName, shardIndex);
}

// Takes the same route as GetMessageTimeout, so setting and reading the value meet at the same
// master as long as the leader does not change.
corvanesync::Status gatedMasterAPI::SetMessageTimeout(const Context& ctx, Duration timeout) {
  CS_GATED(void, SetMessageTimeout, timeout);
}

// Inside this class the bare name Status means this method, which is why the bodies that need the
// type spell it corvanesync::Status.
Result<syncapi::SyncInfo> gatedMasterAPI::Status(const Context& ctx, const syncapi::GetSyncStatusDetails& details) {
  CS_GATED(syncapi::SyncInfo, Status, details);
}

corvanesync::Status gatedMasterAPI::Synchronize(const Context& ctx, const syncapi::SynchronizationRequest& input) {
  CS_GATED(void, Synchronize, input);
}

corvanesync::Status gatedMasterAPI::SynchronizeShard(const Context& ctx, const std::string& dbName,
                                                     const std::string& colName, int64_t shardIndex) {
  CS_GATED(void, SynchronizeShard, dbName, colName, shardIndex);
}

corvanesync::Status gatedMasterAPI::SynchronizeShardStatus(const Context& ctx,
                                                           const syncapi::ShardStatusEntries& entries) {
  CS_GATED(void, SynchronizeShardStatus, entries);
}

Result<syncapi::TaskInfo> gatedMasterAPI::Task(const Context& ctx, const std::string& taskID) {
  CS_GATED(syncapi::TaskInfo, Task, taskID);
}

// If forwarding fails, the caller sees that error and nothing is recorded through local_ instead;
// there is no fallback from the leader to this master.
corvanesync::Status gatedMasterAPI::TaskCompleted(const Context& ctx, const std::string& taskID,
                                                  const syncapi::TaskCompletedRequest& info) {
  CS_GATED(void, TaskCompleted, taskID, info);
}

Result<std::vector<syncapi::TaskInfo>> gatedMasterAPI::Tasks(const Context& ctx) {
  CS_GATED(std::vector<syncapi::TaskInfo>, Tasks);
}

Result<std::vector<syncapi::TaskInfo>> gatedMasterAPI::TasksByChannel(const Context& ctx,
                                                                      const std::string& channelName) {
  CS_GATED(std::vector<syncapi::TaskInfo>, TasksByChannel, channelName);
}

corvanesync::Status gatedMasterAPI::UnregisterWorker(const Context& ctx, const std::string& id) {
  CS_GATED(void, UnregisterWorker, id);
}

// Written out instead of using CS_GATED because each way to fail gets its own text: no answer from
// the gate, a failure of the local update, or a failure of the forwarded one. The order of steps
// is that of gated.
corvanesync::Status gatedMasterAPI::UpdateIncomingSynchronizationStatus(
    const Context& ctx, const syncapi::UpdateIncomingSynchronizationStatusRequest& updateReq) {
  auto client = gate_.assertRunning(ctx, true);
  if (!client) return Fail(errors::Wrap(client.error(), "could not get leader client"));
  // An empty client inside a successful result: this master applies the update itself.
  if (!*client) {
    CS_CHECK_WRAP(local_.UpdateIncomingSynchronizationStatus(ctx, updateReq),
                  "UpdateIncomingSynchronizationStatus failed");
    return Ok();
  }
  corvanesync::Status answer =
      (*client)->Master()->UpdateIncomingSynchronizationStatus(apiGate::forwardContext(ctx), updateReq);
  // Logs the leader's error as it came, before the wrapping below adds its text for the caller.
  gate_.logForwardError(answer ? Error{} : answer.error(), **client, "UpdateIncomingSynchronizationStatus");
  if (!answer)
    return Fail(errors::Wrap(answer.error(), "failed to forward UpdateIncomingSynchronizationStatus to leader"));
  return Ok();
}

corvanesync::Status gatedMasterAPI::UpdateMessageQueue(const Context& ctx,
                                                       const syncapi::UpdateMQConfigRequest& input) {
  CS_GATED(void, UpdateMessageQueue, input);
}

#undef CS_GATED

}  // namespace corvanesync::syncmaster

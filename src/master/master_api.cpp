/*
 * Hands sync API operations to the services that do the work: synchronization, tasks and queues
 * through deps_.master, workers through deps_.workers, direct-queue traffic through
 * deps_.directMQProxy. The methods themselves check input, create clients for the length of a
 * call, decide whether the source cluster is asked as well, and shape the answer. The three
 * checksum operations only fill in a request and meet in checksums(). Nothing is kept here between
 * calls, so lasting effects live in the services. CS_TRY and CS_CHECK leave the enclosing
 * function, or lambda, with the error as soon as a step fails.
 */
#include "master/master_api.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "cluster/access/digest.h"
#include "json/codec.h"
#include "master/checksum_operations.h"
#include "master/cluster_configuration.h"
#include "master/data_centers.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

// Builds one callback for the local checksum and, if shards come in, one for the source's, then
// leaves the rest to runChecksumOperation. The callbacks hold references, local even to this
// call's variable excludeRootUser, so they must not be run after the method returns.
Result<syncapi::ChecksumSynchronizationResponse> masterAPI::checksums(const Context& ctx,
                                                                      const checksumRequest& request) {
  SyncMaster& master = *deps_.master;
  synchronizationService& sync = master.synchronization();
  // Taken from the master's own configuration, a separate object from deps_.workerConfiguration,
  // which ConfigureWorker hands out; a change to one does not reach the other.
  const bool excludeRootUser = master.Config().WorkerConfiguration.Cluster.ExcludeRootUser;
  const localChecksumFunc local = [&](const Context& c, const checksumRequest& r) {
    return localChecksum(c, master.cluster(), excludeRootUser, r);
  };
  // Only the target of a synchronization with shards has a source to ask.
  sourceChecksumsFunc source;
  if (sync.incomingShardCount() > 0) {
    // A maker is passed instead of a client, so fetchSourceChecksums decides when a client is
    // created, and an operation that never calls source creates none.
    source = [&](const Context& c, const checksumRequest& r) {
      return fetchSourceChecksums(
          c, master.clock(), [&] { return sync.createIncomingMasterClient(); }, r);
    };
  }
  // With an incoming shard count of 0, source is still empty here, and runChecksumOperation has to
  // test for that before calling it; with 1 or more it is set.
  return runChecksumOperation(ctx, master.masterLog(), master.clock(), request, local, source);
}

// Only the synchronization service is asked; the worker and task services are not consulted here.
corvanesync::Status masterAPI::Health(const Context& ctx) { return deps_.master->synchronization().Health(ctx); }

// The offset goes to the proxy, not to the master's directMQ() service, which this class uses for
// tokens and topic endpoints.
corvanesync::Status masterAPI::CommitDirectMQMessage(const Context& ctx, const std::string& channelName,
                                                     int64_t offset) {
  return deps_.directMQProxy.CommitDirectMQMessage(ctx, channelName, offset);
}

corvanesync::Status masterAPI::GetDirectMQMessagesRaw(const Context& ctx, const std::string& channelName,
                                                      const syncapi::RawAnswerSink& pass) {
  return deps_.directMQProxy.GetDirectMQMessagesRaw(ctx, channelName, pass);
}

// The fetch route passes the worker's answer on unread; a caller that wants
// the messages reads them from the same answer.
Result<std::vector<syncapi::DirectMQMessage>> masterAPI::GetDirectMQMessages(const Context& ctx,
                                                                             const std::string& channelName) {
  std::string body;
  // The reader is only lent to the sink, so the body is drained into the outer string while the
  // proxy's call is still running, and parsed after it. The return type is written as
  // corvanesync::Status because within this class plain Status is the method of that name.
  const syncapi::RawAnswerSink read = [&body](const syncapi::RawAnswer&, http::BodyReader& in) -> corvanesync::Status {
    body = CS_TRY(http::ReadAll(in));
    return Ok();
  };
  // Checked before parsing: after a failed fetch, body may be empty or cut short.
  CS_CHECK(deps_.directMQProxy.GetDirectMQMessagesRaw(ctx, channelName, read));
  syncapi::GetDirectMQMessagesResponse answer;
  // The text moves into a shared string, so the decoder can hold on to it without a copy. Nothing
  // may rely on the content of body afterwards.
  CS_CHECK(json::Unmarshal(std::make_shared<const std::string>(std::move(body)), answer));
  // A member of a local is not moved by a plain return, so without std::move the whole message
  // list would be copied.
  return std::move(answer.Messages);
}

corvanesync::Status masterAPI::CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                                             const driver::ServerMode& serverMode) {
  return deps_.master->synchronization().CancelOutgoingSynchronization(ctx, remoteID, serverMode);
}

// The outgoing barrier is addressed by remoteID; the incoming one, in
// CancelSynchronizationBarrier, takes no ID.
corvanesync::Status masterAPI::CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) {
  return deps_.master->synchronization().CancelOutgoingSynchronizationBarrier(ctx, remoteID);
}

// The shard is named by database, collection and index together with remoteID. Whether such a
// shard exists is for the synchronization service to decide; the values reach it as they came.
corvanesync::Status masterAPI::CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                              const std::string& dbName, const std::string& colName,
                                                              int64_t shardIndex) {
  return deps_.master->synchronization().CancelOutgoingSynchronizeShard(ctx, remoteID, dbName, colName, shardIndex);
}

Result<syncapi::CancelSynchronizationResponse> masterAPI::CancelSynchronization(
    const Context& ctx, const syncapi::CancelSynchronizationRequest& input) {
  return deps_.master->synchronization().CancelSynchronization(ctx, input);
}

corvanesync::Status masterAPI::CancelSynchronizationBarrier(const Context& ctx) {
  return deps_.master->synchronization().CancelSynchronizationBarrier(ctx);
}

corvanesync::Status masterAPI::CancelSynchronizeShard(const Context& ctx, const std::string& dbName,
                                                      const std::string& colName, int64_t shardIndex) {
  return deps_.master->synchronization().CancelSynchronizeShard(ctx, dbName, colName, shardIndex);
}

// Answered straight from the configuration, so there is no failure path and the context is not
// used.
Result<std::string> masterAPI::ChannelPrefix(const Context&) { return deps_.master->Config().ChannelPrefix; }

// The client is created for this call and held in target until the check is done. The service gets
// a reference borrowed from it, so it must not rely on that reference after returning.
Result<syncapi::SyncCompatibility> masterAPI::CheckCompatibility(const Context& ctx,
                                                                 const syncapi::SynchronizationRequest& input) {
  auto target = CS_TRY(deps_.master->CreateMasterClient());
  return deps_.master->synchronization().CheckCompatibility(ctx, *target->Master(), input);
}

// Unlike a renewal, a clone tells the synchronization service nothing about who holds the token.
Result<syncapi::DirectMQToken> masterAPI::CloneDirectMQToken(const Context& ctx, const std::string& token) {
  return deps_.master->directMQ().CloneDirectMQToken(ctx, token);
}

// Starts from the shared worker configuration and fills in the secret, certificate and key. The
// endpoint has to be an absolute URI with a host and a port; anything else gets a 400 before a
// certificate is made. The text worker1:9000, for instance, parses with worker1 as the scheme and
// 9000 as the path, so its host is empty and it is refused.
Result<syncapi::WorkerConfiguration> masterAPI::ConfigureWorker(const Context&, const std::string& endpoint) {
  auto url = boost::urls::parse_absolute_uri(endpoint);
  // has_port() looks at the text alone, so the default port of a scheme does not count: an https
  // endpoint without a written port is refused too.
  if (!url || url->host_address().empty() || !url->has_port()) {
    return Fail(syncapi::NewStatusError(400, fmt::format("Invalid endpoint: {}", endpoint)));
  }
  // Work on a copy: deps_ is shared by concurrent calls, and one worker's certificate and key must
  // not end up in the next worker's answer.
  syncapi::WorkerConfiguration config = deps_.workerConfiguration;
  // Read anew for every worker: the secret may have changed since start.
  config.Cluster.JWTSecret = deps_.clusterConfig.GetJWTSecret();
  // The certificate is made for the host part alone. For an IPv6 endpoint host_address() leaves
  // out the square brackets, which belong to the URL syntax and not to the address. On failure the
  // partly filled copy is dropped and the worker gets no configuration.
  auto pem = CS_TRY_WRAP(deps_.workers.CreateWorkerTLSCertificate(std::string(url->host_address())),
                         "CreateWorkerTLSCertificate failed");
  config.HTTPServer.Certificate = std::move(pem.Certificate);
  config.HTTPServer.Key = std::move(pem.Key);
  return config;
}

Result<syncapi::MessageQueueConfigExt> masterAPI::CreateMessageQueueConfig(const Context& ctx) {
  return deps_.master->mq().CreateMessageQueueConfig(ctx);
}

corvanesync::Status masterAPI::CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) {
  return deps_.master->synchronization().CreateOutgoingSynchronizationBarrier(ctx, remoteID);
}

corvanesync::Status masterAPI::CreateSynchronizationBarrier(const Context& ctx) {
  return deps_.master->synchronization().CreateSynchronizationBarrier(ctx);
}

// The request covers the collection's indexes without naming a shard, so shardIndex keeps the
// default that checksumRequest gives it.
Result<syncapi::ChecksumSynchronizationResponse> masterAPI::GetChecksumIndexesSynchronization(
    const Context& ctx, const std::string& dbName, const std::string& colName,
    const syncapi::ChecksumSynchronizationRequestOptions& options) {
  return checksums(ctx, {.kind = checksumKind::kIndexes, .database = dbName, .name = colName, .options = options});
}

Result<syncapi::ChecksumSynchronizationResponse> masterAPI::GetChecksumShardSynchronization(
    const Context& ctx, const std::string& dbName, const std::string& colName, int64_t shardIndex,
    const syncapi::ChecksumSynchronizationRequestOptions& options) {
  // Designated initialisers must follow the order in which checksumRequest declares its fields, so
  // shardIndex has to stay between name and options.
  return checksums(ctx, {.kind = checksumKind::kShard,
                         .database = dbName,
                         .name = colName,
                         .shardIndex = shardIndex,
                         .options = options});
}

Result<syncapi::ChecksumSynchronizationResponse> masterAPI::GetChecksumViewSynchronization(
    const Context& ctx, const std::string& dbName, const std::string& viewName,
    const syncapi::ChecksumSynchronizationRequestOptions& options) {
  // The view's name travels in the same field as the collection's name in the other two requests;
  // only kind tells them apart.
  return checksums(ctx, {.kind = checksumKind::kView, .database = dbName, .name = viewName, .options = options});
}

// Failures are logged here as well as returned: a client that cannot be created as an error, a
// configuration that cannot be had as a warning.
Result<syncapi::ClusterConfiguration> masterAPI::GetClusterConfiguration(const Context& ctx) {
  SyncMaster& master = *deps_.master;
  auto masters = master.CreateMasterClient();
  if (!masters) {
    master.masterLog().Error().Err(masters.error()).Msg("failed to create target CorvaneSync master client");
    return Fail(masters.error());
  }
  // The namespace is spelled out because inside this method the bare name finds the member itself,
  // not the free function. Of the stars in the second argument, the inner one unwraps the Result
  // and the outer one follows the pointer that Master() returns.
  auto config = syncmaster::GetClusterConfiguration(ctx, *(*masters)->Master(), *master.cluster().Client());
  if (!config) master.masterLog().Warn().Err(config.error()).Msg("failed to get configuration");
  return config;
}

// Settles what the free function of the same name needs: the ID for this cluster, and whether and
// how a source is asked. The ID depends on whether shards come in, whether anything outgoing is
// configured, and the server ID.
Result<syncapi::DataCentersResponse> masterAPI::GetDataCentersInfo(const Context& ctx) {
  SyncMaster& master = *deps_.master;
  const bool incoming = master.synchronization().incomingShardCount() > 0;
  const std::string id = localDataCenterID(incoming, master.synchronization().outgoingConfigured(), master.ServerID());
  // Only the target of a synchronization with shards has a source to ask.
  sourceDataCentersFunc source;
  if (incoming) {
    // Puts the same question to the source's master, so a source that is itself a target asks on
    // in turn: with data flowing from A to B to C, a request at C reaches B, and B's own answer
    // brings in A.
    source = [&master](const Context& c) -> Result<std::vector<syncapi::DataCenterResponse>> {
      std::vector<syncapi::DataCenterResponse> fromSource;
      // The callback can report only a status, so the list leaves it through fromSource. It is
      // assigned, not appended: should the callback run more than once, no entries are doubled.
      CS_CHECK(master.synchronization().runIncomingOperation(c, [&](syncapi::API& s) -> corvanesync::Status {
        fromSource = CS_TRY(s.Master()->GetDataCentersInfo(c)).DataCenters;
        return Ok();
      }));
      return fromSource;
    };
  }
  // source is passed even when empty, which is how the free function learns that there is nobody
  // else to ask.
  auto all =
      CS_TRY(syncmaster::GetDataCentersInfo(ctx, *master.cluster().Client(), master.cluster().Mode(), id, source));
  return syncapi::DataCentersResponse{.DataCenters = std::move(all)};
}

Result<syncapi::DirectMQTopicEndpoint> masterAPI::GetDirectMQTopicEndpoint(const Context& ctx,
                                                                           const std::string& channelName,
                                                                           const std::string& db,
                                                                           const std::string& col, uint64_t shard) {
  // The interface has an unsigned shard here, the queue service a signed one. The cast keeps the
  // value for indexes up to 2^63 - 1.
  return deps_.master->directMQ().GetDirectMQTopicEndpoint(ctx, channelName, db, col, static_cast<int64_t>(shard));
}

// The flag is handed on to choose the set of endpoints; Masters() passes true for its list.
Result<syncapi::Endpoint> masterAPI::GetEndpoints(const Context&, bool internal) {
  return deps_.master->LocalMasterEndpoints(internal);
}

Result<syncapi::Endpoint> masterAPI::GetLeaderEndpoint(const Context&) {
  std::string leader = deps_.master->getLeaderEndpoint();
  // Not knowing a leader is a normal answer. Without this branch the empty string itself would be
  // put into the answer as an endpoint.
  if (leader.empty()) return syncapi::Endpoint(std::vector<std::string>{});
  return syncapi::Endpoint{std::move(leader)};
}

// The task service is behind both this getter and SetMessageTimeout; no second value is kept here.
Result<syncapi::MessageTimeoutInfo> masterAPI::GetMessageTimeout(const Context&) {
  return syncapi::MessageTimeoutInfo{.MessageTimeout = deps_.master->tasks().MessageTimeout()};
}

Result<syncapi::SynchronizationBarrierStatus> masterAPI::GetSynchronizationBarrierStatus(const Context& ctx) {
  return deps_.master->synchronization().GetSynchronizationBarrierStatus(ctx);
}

// Channel and topic names are one and the same here: the channel's name is looked up as a topic.
Result<bool> masterAPI::IsChannelRelevant(const Context&, const std::string& channelName) {
  return deps_.master->IsTopicInUse(channelName);
}

// Builds one entry for each endpoint in the local list. If hashing one endpoint fails, the whole
// call fails and no shortened list is returned.
Result<std::vector<syncapi::MasterInfo>> masterAPI::Masters(const Context&) {
  const SyncMasterConfig& config = deps_.master->Config();
  std::vector<syncapi::MasterInfo> out;
  for (const std::string& endpoint : deps_.master->LocalMasterEndpoints(true)) {
    // The same short ID for the same endpoint on every master.
    const std::string id = CS_TRY(access::Sha1Hex(endpoint)).substr(0, 8);
    // Eight hex digits are 32 bits of the hash, enough to tell a few masters apart; a changed
    // endpoint text gives a new ID. Leader is an exact text comparison, so ServerEndpoint must be
    // spelled as it is in the list.
    out.push_back({.ID = id,
                   .Endpoint = endpoint,
                   .Leader = endpoint == config.ServerEndpoint,
                   .Version = config.ProgramVersion});
  }
  return out;
}

corvanesync::Status masterAPI::OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                                 const std::string& dbName, const std::string& colName,
                                                                 int64_t shardIndex, const std::string& control,
                                                                 const std::string& data) {
  // Naming the fields keeps two strings of the same type from being swapped unnoticed on the way
  // to the service.
  return deps_.master->synchronization().OutgoingResetShardSynchronization(ctx, remoteID, dbName, colName, shardIndex,
                                                                           {.Control = control, .Data = data});
}

Result<syncapi::OutgoingSynchronizationResponse> masterAPI::OutgoingSynchronization(
    const Context& ctx, const syncapi::OutgoingSynchronizationRequest& input) {
  return deps_.master->synchronization().OutgoingSynchronization(ctx, input);
}

corvanesync::Status masterAPI::OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                        const std::string& dbName, const std::string& colName,
                                                        int64_t shardIndex,
                                                        const syncapi::OutgoingSynchronizeShardRequest& input) {
  // Only the request's Channels are handed on; a field added to the request has to be passed here
  // to take effect.
  return deps_.master->synchronization().OutgoingSynchronizeShard(ctx, remoteID, dbName, colName, shardIndex,
                                                                  input.Channels);
}

corvanesync::Status masterAPI::OutgoingSynchronizeShardStatus(const Context& ctx,
                                                              const syncapi::ShardStatusEntries& entries) {
  return deps_.master->synchronization().OutgoingSynchronizeShardStatus(ctx, entries);
}

// Registrations are the worker service's business, so this method and the two lookups below do not
// use deps_.master.
Result<syncapi::WorkerRegistrationResponse> masterAPI::RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                                      const std::string& token,
                                                                      const std::string& hostID,
                                                                      const std::string& dbServerAffinity) {
  return deps_.workers.RegisterWorker(ctx, endpoint, token, hostID, dbServerAffinity);
}

Result<syncapi::WorkerRegistration> masterAPI::RegisteredWorker(const Context&, const std::string& id) {
  return deps_.workers.RegisteredWorker(id);
}

Result<std::vector<syncapi::WorkerRegistration>> masterAPI::RegisteredWorkers(const Context&) {
  // With true, registrations that have run out stay in the answer, so being listed does not mean
  // that a worker is still alive.
  return deps_.workers.RegisteredWorkers(/*includeExpired=*/true);
}

Result<syncapi::DirectMQToken> masterAPI::RenewDirectMQToken(const Context& ctx, const std::string& token) {
  SyncMaster& master = *deps_.master;
  // The renewal comes first: if it fails, CS_TRY returns here and the token is not reported as
  // held. The root is then looked up from the token the caller presented, not from the renewed
  // answer.
  auto renewed = CS_TRY(master.directMQ().RenewDirectMQToken(ctx, token));
  // Only a holder renews a token: this tells which token the source holds,
  // which a new leader does not know otherwise.
  master.synchronization().LocalTokenRenewed(ctx, master.directMQ().RootToken(token));
  return renewed;
}

corvanesync::Status masterAPI::ResetShardSynchronization(const Context& ctx, const std::string& dbName,
                                                         const std::string& colName, int64_t shardIndex) {
  return deps_.master->synchronization().ResetShardSynchronization(ctx, dbName, colName, shardIndex);
}

// Any limits on the timeout are up to the task service, which gets the duration as it came.
corvanesync::Status masterAPI::SetMessageTimeout(const Context& ctx, Duration timeout) {
  return deps_.master->tasks().SetMessageTimeout(ctx, timeout);
}

Result<syncapi::SyncInfo> masterAPI::Status(const Context&, const syncapi::GetSyncStatusDetails& details) {
  return deps_.master->synchronization().Status(details);
}

// The client comes first: if it cannot be created, the service is not asked to start anything. As
// in CheckCompatibility, it is held only for this call.
corvanesync::Status masterAPI::Synchronize(const Context& ctx, const syncapi::SynchronizationRequest& input) {
  auto target = CS_TRY(deps_.master->CreateMasterClient());
  return deps_.master->synchronization().Synchronize(ctx, *target->Master(), input);
}

corvanesync::Status masterAPI::SynchronizeShard(const Context& ctx, const std::string& dbName,
                                                const std::string& colName, int64_t shardIndex) {
  return deps_.master->synchronization().SynchronizeShard(ctx, dbName, colName, shardIndex);
}

corvanesync::Status masterAPI::SynchronizeShardStatus(const Context& ctx, const syncapi::ShardStatusEntries& entries) {
  return deps_.master->synchronization().SynchronizeShardStatus(ctx, entries);
}

Result<syncapi::TaskInfo> masterAPI::Task(const Context&, const std::string& taskID) {
  auto [task, found] = deps_.master->tasks().TasksByID(taskID);
  // The flag, not the content of the record, tells a missing task. NotFoundError is wrapped, not
  // replaced, so that the kind of error is kept while the message names the task.
  if (!found) return Fail(errors::Wrapf(syncapi::NotFoundError(), "task '{}' not found", taskID));
  return task;
}

corvanesync::Status masterAPI::TaskCompleted(const Context& ctx, const std::string& taskID,
                                             const syncapi::TaskCompletedRequest& info) {
  return deps_.master->tasks().TaskCompleted(ctx, taskID, info);
}

Result<std::vector<syncapi::TaskInfo>> masterAPI::Tasks(const Context&) { return deps_.master->tasks().Tasks(); }

// An unknown channel is not turned into an error here, unlike an unknown ID in Task.
Result<std::vector<syncapi::TaskInfo>> masterAPI::TasksByChannel(const Context&, const std::string& channelName) {
  return deps_.master->tasks().TasksByChannel(channelName);
}

corvanesync::Status masterAPI::UnregisterWorker(const Context& ctx, const std::string& id) {
  // The false marks a worker that signs off, as opposed to a registration that ran out.
  return deps_.workers.UnregisterWorker(ctx, id, /*expired=*/false);
}

corvanesync::Status masterAPI::UpdateIncomingSynchronizationStatus(
    const Context& ctx, const syncapi::UpdateIncomingSynchronizationStatusRequest& input) {
  return deps_.master->synchronization().UpdateIncomingSynchronizationStatus(ctx, input);
}

// Goes to the synchronization service, although CreateMessageQueueConfig is answered by the
// master's mq() service; a change to one path does not affect the other.
corvanesync::Status masterAPI::UpdateMessageQueue(const Context& ctx, const syncapi::UpdateMQConfigRequest& input) {
  return deps_.master->synchronization().UpdateMessageQueue(ctx, input);
}

}  // namespace corvanesync::syncmaster

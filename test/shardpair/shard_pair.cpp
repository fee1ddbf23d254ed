#include "shardpair/shard_pair.h"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "tasks/shard/receive_shard_worker.h"
#include "tasks/shard/send_shard_worker.h"

namespace corvanesync::shardpair {

namespace {

constexpr int64_t kMaxDocumentSize = int64_t{16} << 20;

}  // namespace

ShardTaskConstructors RealShardTasks() {
  return {.send =
              [](syncapi::CommonConfig c, std::shared_ptr<cluster::Cluster> cluster,
                 syncworker::MessageQueuePtr remoteMQ, server::StatusAPI& status, syncworker::PublisherPtr publisher) {
                return shard::NewSendShardWorker(std::move(c), *cluster, std::move(remoteMQ), status,
                                                 std::move(publisher));
              },
          .receive = shard::NewReceiveShardWorker};
}

PairSide::PairSide(fakemaster::FakeMaster& master, const std::string& workerID, int64_t serverID,
                   ShardTaskConstructors tasks, int dbservers)
    : workerID_(workerID), logs_(logging::NewService("info", {.Stderr = std::getenv("PAIR_LOGS") != nullptr}).value()) {
  fakecluster::ClusterOptions opts;
  opts.coordinators = 1;
  opts.agents = 1;
  opts.dbservers = dbservers;
  opts.jwt_secret = workerID + "-cluster-secret";
  opts.agency_poll_wait = std::chrono::milliseconds(200);
  auto started = fakecluster::Cluster::Start(opts);
  if (!started) throw std::runtime_error("simulated cluster: " + started.error().Message());
  cluster_ = std::move(*started);

  // The master must know the worker before it starts.
  const std::string myEndpoint = FreeWorkerEndpoint();
  syncapi::WorkerConfiguration config;
  config.Cluster.Endpoints = cluster_->endpoints();
  config.Cluster.JWTSecret = opts.jwt_secret;
  config.Cluster.MaxDocumentSize = kMaxDocumentSize;
  config.MessageQueue.Endpoints = syncapi::Endpoint{master.Endpoint()};
  config.MessageQueue.Authentication.ClientToken = workerID + "-queue-token";
  master.AddClientToken(config.MessageQueue.Authentication.ClientToken, std::chrono::hours(6));
  master.Workers().SetConfigurationFor(myEndpoint, config);
  master.Workers().SetIdentityFor(myEndpoint, workerID, serverID);

  // Both shard task types are made the same way, from the side's service.
  auto adapt = [](ShardTaskConstructor make) {
    return [make = std::move(make)](syncapi::CommonConfig c, syncworker::ClusterPtr cluster,
                                    syncworker::MessageQueuePtr remoteMQ, server::StatusAPI& statuses,
                                    syncworker::PublisherPtr publisher) {
      return make(std::move(c), ServiceOf(cluster), std::move(remoteMQ), statuses, std::move(publisher));
    };
  };
  worker_ = std::make_unique<ClusterWorker>(
      ClusterWorkerOptions{.name = workerID,
                           .masterEndpoint = syncapi::Endpoint{master.Endpoint()},
                           .masterJWTSecret = fakemaster::FakeMaster::kJWTSecret,
                           .myEndpoint = myEndpoint,
                           .logs = logs_,
                           .tasks = {.NewSendShardWorker = adapt(std::move(tasks.send)),
                                     .NewReceiveShardWorker = adapt(std::move(tasks.receive))}});
}

ShardPair::ShardPair(ShardTaskConstructors tasks)
    : source_(std::make_unique<PairSide>(master_, "worker-source", 1, tasks)),
      target_(std::make_unique<PairSide>(master_, "worker-target", 2, tasks)) {}

Status ShardPair::AwaitShardLeaders(const std::string& database, const std::string& collection, int shardIndex,
                                    Duration bound) {
  CS_CHECK(source_->AwaitShardLeader(database, collection, shardIndex, bound));
  return target_->AwaitShardLeader(database, collection, shardIndex, bound);
}

Status ShardPair::StartShardTasks(const std::string& database, const std::string& collection, int shardIndex) {
  const syncapi::TaskChannels channels{.Data = fmt::format("data-{}-{}-{}", database, collection, shardIndex),
                                       .Control = fmt::format("control-{}-{}-{}", database, collection, shardIndex)};
  auto task = [&](const char* id, const syncapi::TaskType& type, const PairSide& side) {
    return syncapi::TaskInfo{.ID = id,
                             .Task = {.Type = type,
                                      .Channels = channels,
                                      .TargetID = kTargetID,
                                      .Database = database,
                                      .Collection = collection,
                                      .ShardIndex = shardIndex},
                             .Assignment = {.WorkerID = side.WorkerID(), .CreatedAt = {}, .Counter = 1}};
  };
  return master_.AssignTasks(Background(), {task(kReceiveTaskID, syncapi::TaskTypeReceiveShard, *target_),
                                            task(kSendTaskID, syncapi::TaskTypeSendShard, *source_)});
}

}  // namespace corvanesync::shardpair

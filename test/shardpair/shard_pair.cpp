/*
 * Builds the two sides of a shard pair, each a simulated cluster with a sync worker, and starts
 * one shard's receive and send tasks on them. With the fake master, both sides share one master,
 * which is told the workers' identities up front and is handed both tasks directly. With real
 * masters, each side has its own, and the tasks come about by asking the target's master to
 * synchronize and then polling both masters and workers. Constructors throw when a part cannot
 * start; later steps return a Status. Reports are read from whichever master the side's worker
 * reports to.
 */
#include "shardpair/shard_pair.h"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "base/runtime/eventually.h"
#include "base/trigger/trigger.h"
#include "master/worker_cluster.h"
#include "tasks/shard/receive_shard_worker.h"
#include "tasks/shard/send_shard_worker.h"

namespace corvanesync::shardpair {

namespace {

using namespace std::chrono_literals;

// 16 << 20 is 16,777,216. Both kinds of side use the same limit: through the worker configuration
// with the fake master, through the side master's options otherwise.
constexpr int64_t kMaxDocumentSize = int64_t{16} << 20;
// Bounds StartShardTasks with real masters: under the sanitizers on two
// cores each of its steps takes a few seconds.
constexpr Duration kRealMastersStartBound = 120s;
// How often it asks the masters how far they are.
constexpr Duration kRealMastersPace = 20ms;

// The inventory tasks' stand-in on a pair with real masters: the pair's
// inventory names one shard, which StartShardTasks announces itself.
class idleInventoryTask final : public syncapi::TaskWorker {
 public:
  // Blocks until Stop cancels root_, so the worker sees a task that keeps running rather than one
  // that ends at once. Setting finished_ last is what releases a waiting Stop.
  Status Run() override {
    WaitAny({root_.ctx().Done()});
    finished_.Set();
    return Ok();
  }
  // Cancelling comes before waiting, since Run sets finished_ only after the cancellation; the
  // other order would block forever.
  void Stop(bool waitUntilFinished) override {
    root_.cancel()();
    if (waitUntilFinished) finished_.Wait();
  }
  Status RenewTokens(const Context&) override { return Ok(); }
  Status CleanUp(const Context&) override { return Ok(); }

 private:
  ScopedContext root_{WithCancel(Background())};
  trigger::Condition finished_;
};

// Both shard task types are made the same way, from the side's service.
syncworker::TaskWorkerConstructors SideTasks(ShardTaskConstructors tasks) {
  // Wraps a constructor that takes the cluster service into one that takes the worker's
  // ClusterPtr. The wrapper owns its copy of make and does not move from it, so it can build more
  // than one task.
  auto adapt = [](ShardTaskConstructor make) {
    return [make = std::move(make)](syncapi::CommonConfig c, syncworker::ClusterPtr cluster,
                                    syncworker::MessageQueuePtr remoteMQ, server::StatusAPI& statuses,
                                    syncworker::PublisherPtr publisher) {
      // The callback borrows this call's arguments by reference and moves them on, so it may run
      // only during the call and only once.
      return syncmaster::WithWorkerClusterService(cluster, [&](auto service) {
        return make(std::move(c), std::move(service), std::move(remoteMQ), statuses, std::move(publisher));
      });
    };
  };
  // The inventory constructors stay null for a side of the fake master, which is assigned only the
  // two shard tasks. The constructor for real masters fills them in.
  return {.NewSendShardWorker = adapt(std::move(tasks.send)),
          .NewReceiveShardWorker = adapt(std::move(tasks.receive)),
          .NewSendInventoryWorker = nullptr,
          .NewReceiveInventoryWorker = nullptr};
}

// The ID of the master's task of `type` for the shard; empty for none.
std::string ShardTaskOf(syncapi::MasterAPI& master, const Context& ctx, const syncapi::TaskType& type,
                        const std::string& database, const std::string& collection, int shardIndex) {
  // A failed listing counts as no task yet, so a polling caller simply asks again until its own
  // bound ends the wait.
  auto tasks = master.Tasks(ctx);
  if (!tasks) return {};
  for (const auto& t : *tasks) {
    // Type and shard must all match, because a master may list tasks of other types and other
    // shards as well.
    if (t.Task.Type == type && t.Task.Database == database && t.Task.Collection == collection &&
        t.Task.ShardIndex == shardIndex) {
      return t.ID;
    }
  }
  return {};
}

// Whether the worker runs the task.
bool Runs(syncworker::SyncWorker& worker, const std::string& taskID) {
  // Asks the worker itself: a task registered with the master may not have started on its worker
  // yet.
  const auto ids = worker.Tasks().TaskIDs();
  return std::find(ids.begin(), ids.end(), taskID) != ids.end();
}

}  // namespace

// The names hold letters only, as GoogleTest accepts no spaces or dashes in the parameter names
// the tests build from them.
std::string PairMastersName(PairMasters masters) {
  return masters == PairMasters::kFake ? "FakeMaster" : "RealMasters";
}

ShardTaskConstructors RealShardTasks() {
  return {.send =
              [](syncapi::CommonConfig c, std::shared_ptr<cluster::Cluster> cluster,
                 syncworker::MessageQueuePtr remoteMQ, server::StatusAPI& status, syncworker::PublisherPtr publisher) {
                // This constructor takes the service by reference, while the receive task's fits
                // the shared pointer signature as it is. The lambda's own share ends on return, so
                // the service's lifetime rests on its other owners, such as the ClusterWorker.
                return shard::NewSendShardWorker(std::move(c), *cluster, std::move(remoteMQ), status,
                                                 std::move(publisher));
              },
          .receive = shard::NewReceiveShardWorker};
}

// Starts the side's cluster with one coordinator and one agent and returns its JWT secret, which
// the caller must pass on to whatever logs in to the cluster. The secret derives from the name, so
// the two sides differ. It throws because it runs inside constructors, and cluster_ is set only
// after a successful start.
std::string PairSide::startCluster(const std::string& name, int dbservers) {
  fakecluster::ClusterOptions opts;
  opts.coordinators = 1;
  opts.agents = 1;
  opts.dbservers = dbservers;
  opts.jwt_secret = name + "-cluster-secret";
  opts.agency_poll_wait = std::chrono::milliseconds(200);
  auto started = fakecluster::Cluster::Start(opts);
  if (!started) throw std::runtime_error("simulated cluster: " + started.error().Message());
  cluster_ = std::move(*started);
  return opts.jwt_secret;
}

// The side of a fake master: the cluster starts first, because its endpoints go into the
// configuration that the worker fetches. Logs reach standard error when PAIR_LOGS is set at all,
// even to an empty value.
PairSide::PairSide(fakemaster::FakeMaster& master, const std::string& workerID, int64_t serverID,
                   ShardTaskConstructors tasks, int dbservers)
    : workerID_(workerID), logs_(logging::NewService("info", {.Stderr = std::getenv("PAIR_LOGS") != nullptr}).value()) {
  const std::string clusterSecret = startCluster(workerID, dbservers);

  // The master must know the worker before it starts.
  const std::string myEndpoint = FreeWorkerEndpoint();
  syncapi::WorkerConfiguration config;
  config.Cluster.Endpoints = cluster_->endpoints();
  config.Cluster.JWTSecret = clusterSecret;
  config.Cluster.MaxDocumentSize = kMaxDocumentSize;
  // Both sides' workers get the shared master as their message queue, which is where the sender's
  // and the receiver's channels meet.
  config.MessageQueue.Endpoints = syncapi::Endpoint{master.Endpoint()};
  config.MessageQueue.Authentication.ClientToken = workerID + "-queue-token";
  // The queue must know the very token that the configuration hands to the worker, so it is added
  // before the worker starts.
  master.AddClientToken(config.MessageQueue.Authentication.ClientToken, std::chrono::hours(6));
  // Configuration and identity are both filed under the worker's endpoint, so the same string must
  // go into the worker's options below.
  master.Workers().SetConfigurationFor(myEndpoint, config);
  master.Workers().SetIdentityFor(myEndpoint, workerID, serverID);
  worker_ = std::make_unique<ClusterWorker>(ClusterWorkerOptions{.name = workerID,
                                                                 .masterEndpoint = syncapi::Endpoint{master.Endpoint()},
                                                                 .masterJWTSecret = fakemaster::FakeMaster::kJWTSecret,
                                                                 .myEndpoint = myEndpoint,
                                                                 .logs = logs_,
                                                                 .tasks = SideTasks(std::move(tasks))});
}

// The side with a real master of its own. The order is fixed by need: the master takes a pointer
// to the running cluster, and the worker takes the master's endpoint and secret. Only the target's
// master allows incoming synchronization.
PairSide::PairSide(const std::string& name, bool target, ShardTaskConstructors tasks, int dbservers)
    : logs_(logging::NewService("info", {.Stderr = std::getenv("PAIR_LOGS") != nullptr}).value()) {
  const std::string clusterSecret = startCluster(name, dbservers);
  master_ = std::make_unique<SideMaster>(SideMasterOptions{.name = name,
                                                           .cluster = cluster_.get(),
                                                           .clusterJWTSecret = clusterSecret,
                                                           .maxDocumentSize = kMaxDocumentSize,
                                                           .incomingSyncAllowed = target,
                                                           .logs = logs_});
  syncworker::TaskWorkerConstructors sideTasks = SideTasks(std::move(tasks));
  // Real masters may start inventory tasks too, so both constructors must yield a task; the idle
  // one does no work and leaves announcing the shard to StartShardTasks.
  sideTasks.NewSendInventoryWorker = [](syncapi::CommonConfig, syncworker::ClusterPtr, std::shared_ptr<syncapi::API>,
                                        syncworker::PublisherPtr) -> syncworker::TaskWorkerPtr {
    return std::make_shared<idleInventoryTask>();
  };
  sideTasks.NewReceiveInventoryWorker = [](syncapi::CommonConfig, syncworker::ClusterPtr, server::StatusAPI&,
                                           syncworker::MessageQueuePtr, std::shared_ptr<syncapi::API>, int64_t,
                                           int64_t) -> syncworker::TaskWorkerPtr {
    return std::make_shared<idleInventoryTask>();
  };
  worker_ =
      std::make_unique<ClusterWorker>(ClusterWorkerOptions{.name = name + "-worker",
                                                           .masterEndpoint = syncapi::Endpoint{master_->Endpoint()},
                                                           .masterJWTSecret = master_->JWTSecret(),
                                                           .myEndpoint = FreeWorkerEndpoint(),
                                                           .logs = logs_,
                                                           .tasks = std::move(sideTasks)});
  // No identity was set beforehand here, so the ID is read from the worker, whose constructor
  // returns only after it has registered.
  workerID_ = worker_->Worker().WorkerID();
}

// The fake master is made before the sides, as each registers its worker with it while being
// built. The tasks are copied, not moved, because both sides need them. master_ stays null with
// real masters, and the other methods tell the two kinds of pair apart by that.
ShardPair::ShardPair(ShardTaskConstructors tasks, PairMasters masters, int dbservers) {
  if (masters == PairMasters::kFake) {
    master_ = std::make_unique<fakemaster::FakeMaster>();
    source_ = std::make_unique<PairSide>(*master_, "worker-source", 1, tasks, dbservers);
    target_ = std::make_unique<PairSide>(*master_, "worker-target", 2, tasks, dbservers);
  } else {
    source_ = std::make_unique<PairSide>("source", false, tasks, dbservers);
    target_ = std::make_unique<PairSide>("target", true, tasks, dbservers);
  }
}

fakemaster::FakeMaster& ShardPair::Master() {
  if (!master_) throw std::logic_error("a pair with real masters has no fake master");
  return *master_;
}

// The fake master collects both directions in one place. With real masters, incoming reports are
// at the target's master and outgoing ones at the source's.
syncapi::ShardStatusEntries ShardPair::IncomingReports() {
  if (master_) return master_->Statuses().Incoming();
  return target_->RealMaster()->Reports().Incoming();
}

syncapi::ShardStatusEntries ShardPair::OutgoingReports() {
  if (master_) return master_->Statuses().Outgoing();
  return source_->RealMaster()->Reports().Outgoing();
}

Status ShardPair::AwaitShardLeaders(const std::string& database, const std::string& collection, int shardIndex,
                                    Duration bound) {
  // The sides are awaited one after the other, each with the full bound: with 30 s the call can
  // take up to 60 s. The target is not looked at when the source fails.
  CS_CHECK(source_->AwaitShardLeader(database, collection, shardIndex, bound));
  return target_->AwaitShardLeader(database, collection, shardIndex, bound);
}

Status ShardPair::StartShardTasks(const std::string& database, const std::string& collection, int shardIndex) {
  if (!master_) return startThroughRealMasters(database, collection, shardIndex);
  receiveTaskID_ = kReceiveTaskID;
  // Both tasks get the same channel names, which is how sender and receiver find each other. Shard
  // 0 of shop/orders gives "data-shop-orders-0" and "control-shop-orders-0".
  const syncapi::TaskChannels channels{.Data = fmt::format("data-{}-{}-{}", database, collection, shardIndex),
                                       .Control = fmt::format("control-{}-{}-{}", database, collection, shardIndex)};
  auto task = [&](const char* id, const syncapi::TaskType& type, const PairSide& side) {
    // The assignment's WorkerID is what routes a task to its side: receiving to the target's
    // worker, sending to the source's.
    return syncapi::TaskInfo{.ID = id,
                             .Task = {.Type = type,
                                      .Channels = channels,
                                      .TargetID = kTargetID,
                                      .Database = database,
                                      .Collection = collection,
                                      .ShardIndex = shardIndex},
                             .Assignment = {.WorkerID = side.WorkerID(), .CreatedAt = {}, .Counter = 1}};
  };
  return master_->AssignTasks(Background(), {task(kReceiveTaskID, syncapi::TaskTypeReceiveShard, *target_),
                                             task(kSendTaskID, syncapi::TaskTypeSendShard, *source_)});
}

Status ShardPair::startThroughRealMasters(const std::string& database, const std::string& collection, int shardIndex) {
  // One deadline covers the whole call: if initializing takes 50 s, 70 s remain for the tasks to
  // be registered and started.
  const ScopedContext call{WithTimeout(Background(), kRealMastersStartBound)};
  const Context& ctx = call.ctx();
  const auto target = target_->RealMaster()->Client()->Master();
  const auto source = source_->RealMaster()->Client()->Master();
  // Looks every `pace` until `done` holds or the call's bound passes.
  const auto await = [&](const std::function<bool()>& done, Duration pace, std::string_view what) -> Status {
    // The condition is checked before the first wait, so a step already done costs no delay. The
    // message names the full bound, "not within 120 s", even when earlier steps used up part of
    // it.
    while (!done()) {
      if (trigger::WaitWithContext(ctx, pace) == trigger::Action::ContextDone) {
        return Fail(errors::New(fmt::format("{}: not within {} s", what, kRealMastersStartBound / 1s)));
      }
    }
    return Ok();
  };
  // The synchronization is set up once per pair; later calls for other shards skip to
  // SynchronizeShard. The flag is set only after the status was seen, so a call that failed before
  // that leaves the setup to be tried again.
  if (!synchronizing_) {
    syncapi::SynchronizationRequest request;
    request.Source = syncapi::Endpoint{source_->RealMaster()->Endpoint()};
    request.Authentication = AccessPackage("target");
    CS_CHECK_WRAP(target->Synchronize(ctx, request), "Synchronize");
    // Until then the target's master has no queue of the source's to give
    // a receiving task.
    CS_CHECK(await(
        [&] {
          // A failed status request counts as not ready and is repeated at the next look.
          auto info = target->Status(ctx, "short");
          return info && info->Status == syncapi::SyncStatusInitialSync;
        },
        kRealMastersPace, "the incoming synchronization did not initialize"));
    synchronizing_ = true;
  }
  // Only the target's master is asked. The send task on the source's master follows from that and
  // is awaited below.
  CS_CHECK_WRAP(target->SynchronizeShard(ctx, database, collection, shardIndex), "SynchronizeShard");
  std::string sendTaskID;
  CS_CHECK(await(
      [&] {
        // Both IDs are looked up afresh in each round, and the wait ends once neither is empty.
        // receiveTaskID_ is a member because ReceiveTaskID() serves it to tests; the send task's
        // ID is needed only here.
        receiveTaskID_ = ShardTaskOf(*target, ctx, syncapi::TaskTypeReceiveShard, database, collection, shardIndex);
        sendTaskID = ShardTaskOf(*source, ctx, syncapi::TaskTypeSendShard, database, collection, shardIndex);
        return !receiveTaskID_.empty() && !sendTaskID.empty();
      },
      kRealMastersPace, "the masters did not register the shard's tasks"));
  // Looked at closely: a benchmark takes the return for the moment both
  // tasks run.
  return await([&] { return Runs(target_->Worker(), receiveTaskID_) && Runs(source_->Worker(), sendTaskID); }, 1ms,
               "the workers did not start the shard's tasks");
}

}  // namespace corvanesync::shardpair

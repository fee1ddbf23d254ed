// The whole synchronization between two simulated clusters through real
// sync masters and workers while A takes a steady write load (inserts,
// replaces and removes of the same keys) and the synchronization meets a
// fault: B's worker restarted during the initial copy, one of three
// coordinators stopped with the agency's leader moved, B's leading master
// ended with a standby beside it, A's write-ahead logs dropped while its
// shards are followed. Each run ends as a migration does: A read-only,
// every shard in sync, and B equal to A key by key, body by body and by
// B's checksum routes.
//
// CI runs them small; test/faults/run-larger runs them with more documents
// and a longer load (fixtures/fault_scale.h).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/fault_scale.h"
#include "master/agency_keys.h"
#include "master/synchronization_service.h"
#include "shardpair/steady_load.h"
#include "syncapi/task_data.h"
#include "twoclusters/two_clusters.h"

namespace corvanesync::twoclusters {
namespace {

using namespace std::chrono_literals;
using fakecluster::Fault;
using fakecluster::Role;

// Every wait is bounded by one of these; under the sanitizers on two cores
// a step takes a few seconds.
constexpr auto kFaultStepBound = 90s;
constexpr auto kFaultCallBound = 60s;
// The databases of the sample, each a prefix of the shards' request paths.
const std::vector<std::string> kFaultDatabases = {"shop", "crm", "_system"};
// Documents of each ordinary sample collection.
const int kFaultDocuments = testutil::FaultDocuments(40);

class TwoClustersUnderFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    loads_.clear();
    if (HasFailure() && two_) {
      for (const auto& line : two_->LogTail()) std::cerr << line;
    }
  }

  // Starts both sides, and the steady load on two collections of A (five
  // shards on both DB servers), which writes through the whole run.
  void Start(TwoClustersOptions options) {
    two_ = std::make_unique<TwoClusters>(options);
    loads_.push_back(std::make_unique<shardpair::SteadyLoad>(A(), "shop", "orders"));
    loads_.push_back(std::make_unique<shardpair::SteadyLoad>(A(), "crm", "contacts"));
  }
  fakecluster::Cluster& A() { return two_->A().Cluster(); }
  fakecluster::Cluster& B() { return two_->B().Cluster(); }
  std::shared_ptr<syncapi::MasterAPI> BMaster() { return two_->B().Client()->Master(); }
  static ScopedContext Call() { return ScopedContext{WithTimeout(Background(), kFaultCallBound)}; }

  Progress Observe() {
    auto p = two_->Observe(Call().ctx());
    if (!p) {
      last_ = p.error().Message();
      return {};
    }
    last_ = p->Line();
    return *p;
  }
  bool AwaitAllRunning() {
    return WaitUntil([&] { return Observe().AllRunning(SampleShardCount()); }, kFaultStepBound);
  }
  // Waits until every load made `more` writes (at the CI size; a larger
  // run scales them) after those made so far.
  bool LoadGoesOn(int more) {
    for (auto& load : loads_) {
      if (!load->AwaitMore(testutil::FaultLoad(more))) return false;
    }
    return true;
  }

  // Whether a request to A's DB servers whose path ends with `suffix` came
  // since the journal was last cleared.
  bool SourceDBServersGot(const std::string& method, const std::string& suffix) {
    return !A().journal()
                .Entries([&](const fakecluster::JournalEntry& e) {
                  return e.endpoint.starts_with("dbserver-") && e.method == method && e.path.ends_with(suffix);
                })
                .empty();
  }

  // The end of a migration: the load stops, the barrier makes A read-only,
  // every shard reaches sync and B holds what A holds. The figures of the
  // run go to the test's report.
  void FinishAndCompare() {
    int writes = 0;
    for (auto& load : loads_) {
      EXPECT_EQ(load->Stop(), "");
      writes += load->writes();
    }
    const int shards = SampleShardCount();
    ASSERT_TRUE(BMaster()->CreateSynchronizationBarrier(Call().ctx()));
    EXPECT_EQ(A().admin().Mode(), "readonly");
    ASSERT_TRUE(WaitUntil(
        [&] {
          const Progress p = Observe();
          return p.shards == shards && p.inSync == shards;
        },
        kFaultStepBound))
        << last_;
    const bool excluded = two_->Options().excludeRootUser;
    ASSERT_TRUE(WaitUntil([&] { return DocumentDifferences(A(), B(), excluded).empty(); }, kFaultStepBound))
        << testing::PrintToString(DocumentDifferences(A(), B(), excluded));
    EXPECT_EQ(ChecksumDifferences(Call().ctx(), *BMaster()), std::vector<std::string>{});
    RecordProperty("documents", std::to_string(CountDocuments(A(), B(), excluded).source));
    RecordProperty("writes", std::to_string(writes));
  }

  std::unique_ptr<TwoClusters> two_;
  std::vector<std::unique_ptr<shardpair::SteadyLoad>> loads_;
  std::string last_;
};

TEST_F(TwoClustersUnderFaults, TheTargetsWorkerRestartedDuringTheInitialCopyGetsItsTasksBack) {
  Start({.documents = kFaultDocuments});
  // One shard's initial copy stalls: the first batch A's first DB server
  // is asked to make for "shop" hangs until the worker has restarted.
  fakecluster::Endpoint& held = A().server(Role::kDBServer, 0);
  held.InjectFault(Fault::Hang().OnPath("/_db/shop/_api/replication/batch").Times(1));
  ASSERT_TRUE(BMaster()->Synchronize(Call().ctx(), two_->SyncRequest()));
  ASSERT_TRUE(WaitUntil([&] { return held.pending_faults() == 0; }, kFaultStepBound)) << "no batch was asked for";
  EXPECT_FALSE(Observe().AllRunning(SampleShardCount())) << last_;

  const std::string before = two_->B().Worker().Worker().WorkerID();
  two_->B().RestartWorker();
  const std::string after = two_->B().Worker().Worker().WorkerID();
  ASSERT_NE(after, before);
  ASSERT_TRUE(held.ClearFaults());
  ASSERT_TRUE(LoadGoesOn(20));

  // Every receiving task runs on the restarted worker, none is left with
  // the registration that ended, and every shard finishes its copy. A
  // sender whose receiver was replaced ignores the new one's start request
  // (its counter is behind the old one's) and takes it once it pings,
  // after a minute of silence.
  const auto onRestartedWorker = [&] {
    auto tasks = BMaster()->Tasks(Call().ctx());
    if (!tasks) return false;
    int receiving = 0;
    for (const auto& t : *tasks) {
      if (t.Task.Type != syncapi::TaskTypeReceiveShard) continue;
      ++receiving;
      if (t.Assignment.WorkerID != after) return false;
    }
    return receiving == SampleShardCount();
  };
  ASSERT_TRUE(
      WaitUntil([&] { return onRestartedWorker() && Observe().AllRunning(SampleShardCount()); }, 60s + kFaultStepBound))
      << last_;
  ASSERT_TRUE(LoadGoesOn(20));
  ASSERT_NO_FATAL_FAILURE(FinishAndCompare());
}

// Stops one of three coordinators of a side and the agent that led its
// agency, whose leadership moves to another agent.
class TwoClustersLosingACoordinator : public TwoClustersUnderFaults,
                                      public ::testing::WithParamInterface<std::string> {};

TEST_P(TwoClustersLosingACoordinator, TheMasterKeepsItsLeadershipAndTheSynchronizationGoesOn) {
  Start({.documents = kFaultDocuments, .coordinators = 3, .agents = 3});
  ASSERT_TRUE(BMaster()->Synchronize(Call().ctx(), two_->SyncRequest()));
  ASSERT_TRUE(AwaitAllRunning()) << last_;
  ASSERT_TRUE(LoadGoesOn(10));

  ClusterSide& side = GetParam() == "a" ? two_->A() : two_->B();
  fakecluster::Cluster& cluster = side.Cluster();
  cluster.coordinator(0).InjectFault(Fault::Refuse());
  cluster.agent(0).InjectFault(Fault::Refuse());
  cluster.SetAgencyLeader(1);

  // The master's election reaches the agency's new leader: it renews its
  // cell there and leads on for longer than a cell lives (a master whose
  // renewals fail steps down once its cell lapses).
  const auto until = std::chrono::steady_clock::now() + syncmaster::leaderTTL + 5s;
  bool led = true;
  WaitUntil(
      [&] {
        led = led && side.Master().IsLeaderRunning();
        return !led || std::chrono::steady_clock::now() > until;
      },
      syncmaster::leaderTTL + kFaultStepBound);
  ASSERT_TRUE(led) << "the master stepped down";
  ASSERT_TRUE(LoadGoesOn(30));
  // The coordinator comes back (the agent stays down): the calls of a
  // database whose requests go to it alone, by the coordinators' fixed
  // hashing, work again, and every shard runs.
  ASSERT_TRUE(cluster.coordinator(0).ClearFaults());
  ASSERT_TRUE(AwaitAllRunning()) << last_;
  ASSERT_TRUE(LoadGoesOn(20));
  ASSERT_NO_FATAL_FAILURE(FinishAndCompare());
}

INSTANTIATE_TEST_SUITE_P(EitherSide, TwoClustersLosingACoordinator, ::testing::Values("a", "b"),
                         [](const auto& info) { return info.param; });

TEST_F(TwoClustersUnderFaults, TheTargetsStandbyMasterTakesOverWhenTheLeaderEnds) {
  Start({.documents = kFaultDocuments, .targetMasters = 2});
  ASSERT_TRUE(BMaster()->Synchronize(Call().ctx(), two_->SyncRequest()));
  ASSERT_TRUE(AwaitAllRunning()) << last_;
  ASSERT_TRUE(LoadGoesOn(10));

  ClusterSide& b = two_->B();
  const size_t leader = b.Master(0).IsLeaderRunning() ? 0 : 1;
  const size_t standby = 1 - leader;
  ASSERT_TRUE(b.Master(leader).IsLeaderRunning());
  ASSERT_FALSE(b.Master(standby).IsLeaderRunning());
  b.StopMaster(leader);
  // The leader gave its cell up as it ended: the other master is elected,
  // takes the synchronization over, and B's client reaches it.
  ASSERT_TRUE(WaitUntil([&] { return b.Master(standby).IsLeaderRunning(); }, kFaultStepBound));
  ASSERT_TRUE(LoadGoesOn(30));
  ASSERT_TRUE(AwaitAllRunning()) << last_;
  ASSERT_NO_FATAL_FAILURE(FinishAndCompare());
}

// A's leader holds no token of B's queue, as a leader does whose secret
// does not open the stored one, and A's worker restarts, so that every
// send task needs a token anew. A's next token pass asks B for one, B
// hands A the token it lost (still valid), and the shards carry A's
// writes again.
TEST_F(TwoClustersUnderFaults, ASourceThatLostTheTargetsTokenGetsItBackAndSendsAgain) {
  Start({.documents = kFaultDocuments});
  ASSERT_TRUE(BMaster()->Synchronize(Call().ctx(), two_->SyncRequest()));
  ASSERT_TRUE(AwaitAllRunning()) << last_;
  ASSERT_TRUE(LoadGoesOn(10));

  syncmaster::synchronizationService& atA = two_->A().Master().synchronization();
  const auto targets = atA.cloneState().Outgoing.Targets;
  ASSERT_TRUE(targets && targets->size() == 1);
  const std::string targetID = targets->begin()->first;
  const auto tokenAtA = [&] {
    const auto target = atA.cloneOutgoingTarget(targetID);
    return target ? target->MessageQueueConfig.Authentication.ClientToken : "";
  };
  const std::string lost = tokenAtA();
  ASSERT_NE(lost, "");
  ASSERT_TRUE(atA.updateStateOutgoing(Call().ctx(),
                                      [&](syncmaster::SynchronizationState& s) -> Result<syncmaster::ShardChanges> {
                                        s.UpdateTarget(targetID, [](syncmaster::OutgoingSynchronizationState& t) {
                                          t.MessageQueueConfig.Authentication.ClientToken.clear();
                                        });
                                        return syncmaster::ShardChanges{};
                                      }));
  two_->A().RestartWorker();

  // The first pass of a token loop works at once.
  auto pass = atA.outgoingTokenLoop(targetID);
  EXPECT_EQ(pass(Call().ctx(), 1ms), std::make_pair(true, Duration(300s)));
  ASSERT_TRUE(WaitUntil([&] { return !tokenAtA().empty(); }, kFaultStepBound));
  EXPECT_EQ(tokenAtA(), lost);
  ASSERT_TRUE(LoadGoesOn(20));
  ASSERT_NO_FATAL_FAILURE(FinishAndCompare());
}

TEST_F(TwoClustersUnderFaults, ShardsThatLostTheirPlaceInTheLogStartOverAndEndEqual) {
  Start({.documents = kFaultDocuments});
  ASSERT_TRUE(BMaster()->Synchronize(Call().ctx(), two_->SyncRequest()));
  ASSERT_TRUE(AwaitAllRunning()) << last_;

  // Following A's logs: every tail request to A's DB servers hangs, so the
  // followers' places stay behind while the load writes on; then each log
  // drops all but its newest entry.
  const int dbservers = 2;
  for (int i = 0; i < dbservers; ++i) {
    for (const auto& db : kFaultDatabases) {
      A().server(Role::kDBServer, i).InjectFault(Fault::Hang().OnPath("/_db/" + db + "/_api/wal/tail"));
    }
  }
  A().journal().Clear();
  ASSERT_TRUE(WaitUntil([&] { return SourceDBServersGot("GET", "/_api/wal/tail"); }, kFaultStepBound));
  std::vector<uint64_t> places;
  for (int i = 0; i < dbservers; ++i) {
    places.push_back(A().documents().Log(A().server(Role::kDBServer, i).server_id()).LastIndex());
  }
  ASSERT_TRUE(LoadGoesOn(30));
  A().journal().Clear();
  for (int i = 0; i < dbservers; ++i) {
    fakecluster::Endpoint& db = A().server(Role::kDBServer, i);
    auto& log = A().documents().Log(db.server_id());
    ASSERT_GT(log.LastIndex(), places[i] + 1) << db.name();
    log.DropAllButNewest();
  }
  for (int i = 0; i < dbservers; ++i) ASSERT_TRUE(A().server(Role::kDBServer, i).ClearFaults());

  // The senders start over: new batches, and the key comparison on them.
  EXPECT_TRUE(WaitUntil([&] { return SourceDBServersGot("POST", "/_api/replication/keys"); }, kFaultStepBound))
      << "no shard started over";
  ASSERT_TRUE(LoadGoesOn(30));
  ASSERT_TRUE(AwaitAllRunning()) << last_;
  ASSERT_NO_FATAL_FAILURE(FinishAndCompare());
}

}  // namespace
}  // namespace corvanesync::twoclusters

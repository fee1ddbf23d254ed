// The whole migration through faults of the agent and its tunnel: the agent
// killed with SIGKILL and restored by a second `start`, the tunnel cut by
// the forwarder with FIN or by silence, all while a steady write load of
// inserts, replacements and removals of the same keys runs on the source.
// Whatever happened in between, the target ends equal to the source key by
// key, body by body and by the target master's checksum routes.
//
// CI runs them small; test/faults/run-larger runs them with more
// documents, a longer load and each fault repeated (fixtures/fault_scale.h).
#include <algorithm>
#include <array>
#include <atomic>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/commands/child_run_testing.h"
#include "app/commands/migration_command.h"
#include "app/migration/agent.h"
#include "base/runtime/context.h"
#include "base/runtime/event.h"
#include "base/runtime/eventually.h"
#include "fakecluster/fakecluster.h"
#include "fakeplatform/fakeplatform.h"
#include "fixtures/collection_contents.h"
#include "fixtures/fault_scale.h"
#include "twoclusters/comparison.h"

namespace corvanesync::cmd {
namespace {

// A whole migration with a fault in its course, however busy the machine.
// A restored agent takes over only after its killed predecessor's master
// lease and worker registration lapse (a minute and a half), and the
// target's shards then restart their handshakes with it.
constexpr Duration kFaultedMigrationBound = std::chrono::minutes(5);

using FaultedCollection = twoclusters::SampleCollection;
const std::vector<FaultedCollection> kFaultedCollections = {{"shop", "orders", 2}, {"crm", "contacts", 1}};
// Documents each collection starts with (at the CI size), and the filler of
// each body, so that the initial copy has something to move.
constexpr int kFaultedInitialDocuments = 1000;
constexpr size_t kFaultedFiller = 512;
// The keys the write load inserts, replaces and removes over and over, in
// groups that each go through this cycle.
constexpr int kChurnedKeys = 4;
constexpr int kChurnedGroups = 3;
constexpr std::array kChurnCycle = {fakecluster::WriteOp::kInsert, fakecluster::WriteOp::kReplace,
                                    fakecluster::WriteOp::kRemove};

std::string FaultedDocuments(const FaultedCollection& c, std::string_view prefix, int from, int to, int generation) {
  nlohmann::json docs = nlohmann::json::array();
  for (int i = from; i < to; ++i) {
    docs.push_back({{"_key", fmt::format("{}{}", prefix, i)},
                    {"db", c.database},
                    {"generation", generation},
                    {"filler", std::string(kFaultedFiller, 'x')}});
  }
  return docs.dump();
}

// The churned keys of `group` ("w<group>-<i>") at the load's `turn`.
std::string ChurnedDocuments(const FaultedCollection& c, int group, int turn) {
  return FaultedDocuments(c, fmt::format("w{}-", group), 0, kChurnedKeys, turn);
}

// Key -> body of one of the test's collections.
std::map<std::string, nlohmann::json> FaultedContents(fakecluster::Cluster& cluster, const FaultedCollection& c) {
  return testing::CollectionContents(cluster, c.database, c.name);
}

// A source cluster with data, a platform that plays the deployment and a
// write load on the source that runs until it is stopped.
class FaultedMigration {
 public:
  FaultedMigration() {
    source = fakecluster::Cluster::Start({.coordinators = 1, .agents = 1, .dbservers = 2}).value();
    for (const auto& c : kFaultedCollections) {
      if (!source->databases().Has(c.database)) {
        EXPECT_TRUE(source->databases().Create(c.database));
      }
      EXPECT_TRUE(source->documents().CreateCollection(c.database, {{"name", c.name}, {"numberOfShards", c.shards}}));
      EXPECT_TRUE(Write(c, fakecluster::WriteOp::kInsert, FaultedDocuments(c, "k", 0, documents, 0)));
      // The groups whose cycle begins with a replacement or a removal.
      for (int group = 1; group < kChurnedGroups; ++group) {
        EXPECT_TRUE(Write(c, fakecluster::WriteOp::kInsert, ChurnedDocuments(c, group, -1)));
      }
    }
    fakeplatform::Scenario scenario;
    scenario.record.set_deployment_id(scenario.deploymentID);
    scenario.deployment = fakeplatform::ReadyDeployment("target", 2, "3.11.4", int64_t{1} << 40);
    scenario.forwarderAfterReads = 0;
    scenario.target = fakeplatform::TargetSideScenario{.dbservers = 2, .logFile = dir.File("target.log")};
    platform = std::move(fakeplatform::FakePlatform::Start(std::move(scenario)).value());
    EXPECT_TRUE(os::WriteFile(dir.File("platform-ca.pem"), platform->CACertificate(), 0644));
    EXPECT_TRUE(os::WriteFile(dir.File("source-jwt"), source->jwt_secret() + "\n", 0600));
    EXPECT_TRUE(os::MkdirAll(dir.File("tmp"), 0700));
    writes_ = 0;
  }
  ~FaultedMigration() {
    StopLoad();
    if (::testing::Test::HasFailure()) {
      for (const char* log : {"agent.log", "target.log"}) {
        std::cerr << "---- " << log << "\n" << os::ReadFile(dir.File(log)).value_or("<none>") << "\n";
      }
    }
    // Only the agent itself: a PID file left by one that ended may name
    // another process by now.
    if (const os::Pid pid = Agent(); pid > 0 && migration::isMigrationAgent(pid, dir.File("agent.pid"))) {
      (void)os::SendSignal(pid, os::Signal::kKill);
    }
  }

  std::vector<std::string> Env() const {
    return {"CORVANE_GRAPH_API_KEY=test-key",
            "CORVANE_GRAPH_API_SECRET=test-secret",
            "CORVANE_GRAPH_DEPLOYMENT_ID=test-deployment",
            "CORVANE_GRAPH_API_ENDPOINT=" + platform->Endpoint(),
            std::string(kExtraCAFileVariable) + "=" + dir.File("platform-ca.pem"),
            "CORVANESYNC_AGENT_PID_FILE=" + dir.File("agent.pid"),
            "CORVANESYNC_SOURCE_ENDPOINT=" + source->endpoints().front(),
            "CORVANESYNC_SOURCE_JWT_SECRET=" + dir.File("source-jwt"),
            "TMPDIR=" + dir.File("tmp")};
  }
  testing::ChildRun Run(const std::vector<std::string>& args) const {
    return testing::ChildRun(dir, testing::kExe, args, Env());
  }
  // Each start (a restoring one too) listens on ports of its own, so that
  // one of a killed agent's lingering sockets cannot stand in its way.
  testing::ChildRun Start() const {
    return Run({"start", "--watch=false", "--agent.master-port", std::to_string(os::testing::UnusedLoopbackPort()),
                "--agent.worker-port", std::to_string(os::testing::UnusedLoopbackPort()), "--agent.log-file",
                dir.File("agent.log"), "--agent.log-level", "debug"});
  }
  os::Pid Agent() const {
    const auto text = os::ReadFile(dir.File("agent.pid"));
    return text ? static_cast<os::Pid>(std::atoi(text->c_str())) : 0;
  }
  std::string TargetState() const {
    const auto status = platform->TargetStatus();
    return status ? status->Status.String() : "<not read yet>";
  }

  // Rounds of the write load, each on one collection: every group of
  // churned keys is inserted, replaced and removed in turn, the groups a
  // step apart, so that whenever the load stops each of the three was the
  // last write of some keys; and one of the first documents is replaced.
  void StartLoad() {
    load_ = std::jthread([this] {
      for (int round = 0; !stopLoad_.Signaled(); ++round) {
        const auto& c = kFaultedCollections[round % kFaultedCollections.size()];
        const int turn = round / static_cast<int>(kFaultedCollections.size());
        for (int group = 0; group < kChurnedGroups; ++group) {
          const auto op = kChurnCycle[(turn + group) % kChurnCycle.size()];
          EXPECT_TRUE(Write(c, op, ChurnedDocuments(c, group, turn))) << "round " << round << " group " << group;
        }
        const int replaced = turn % documents;
        EXPECT_TRUE(
            Write(c, fakecluster::WriteOp::kReplace, FaultedDocuments(c, "k", replaced, replaced + 1, turn + 1)))
            << "round " << round;
        loadRounds_.fetch_add(1);
        // Paced, so that the synchronization has turns of its own on a
        // busy machine.
        (void)WaitAny({stopLoad_}, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      }
    });
  }
  // Waits for `rounds` more rounds of the load (at the CI size; a larger
  // run scales them).
  bool LoadGoesOn(int rounds) const {
    const int from = loadRounds_.load();
    const int more = testutil::FaultLoad(rounds);
    return testutil::Eventually([&] { return loadRounds_.load() >= from + more; }, kFaultedMigrationBound);
  }
  void StopLoad() {
    stopLoad_.Signal();
    load_ = {};
  }

  // Inserts the document "<marker>0" at the source and waits until the
  // target holds it: the synchronization carries writes over again, not
  // only reports that it runs (a status read before a fault may say so).
  bool CarriesWritesOver(const std::string& marker) {
    const auto& c = kFaultedCollections.front();
    if (!Write(c, fakecluster::WriteOp::kInsert, FaultedDocuments(c, marker, 0, 1, 0))) return false;
    return testutil::Eventually(
        [&] { return platform->TargetCluster()->documents().Read(c.database, c.name, marker + "0").has_value(); },
        kFaultedMigrationBound);
  }

  // The source made read-only, every shard in sync, both sides equal by the
  // target master's checksum routes (which ask the agent's master for the
  // source's), the migration stopped, and both sides equal key by key and
  // body by body. The figures of the run go to the test's report.
  void FinishAndCompare() {
    StopLoad();
    auto readOnly = Run({"set-server-mode", "--source.server-mode", "readonly"});
    ASSERT_EQ(readOnly.ExitCode(), 0) << readOnly.Output();
    std::string last;
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          auto inSync = Run({"status", "--return-all-in-sync"});
          const int code = inSync.ExitCode();
          last = inSync.Output();
          return code == 0;
        },
        kFaultedMigrationBound))
        << last;
    const auto master = platform->TargetMaster();
    ASSERT_NE(master, nullptr);
    const ScopedContext call(WithTimeout(Background(), kFaultedMigrationBound));
    EXPECT_EQ(twoclusters::ChecksumDifferences(call.ctx(), *master, kFaultedCollections, {}),
              std::vector<std::string>{});
    const os::Pid agent = Agent();
    auto stop = Run({"stop"});
    ASSERT_EQ(stop.ExitCode(), 0) << stop.Output();
    EXPECT_TRUE(testing::Contains(stop.Output(), "Done.")) << stop.Output();
    // An agent that outlived the termination time was sent the kill
    // signal; it is gone once the system has taken it down.
    EXPECT_TRUE(testing::EventuallyFromChild([&] { return !os::ProcessExists(agent).value_or(true); }));
    EXPECT_EQ(platform->Record().status().phase(), "Completed");
    size_t moved = 0;
    for (const auto& c : kFaultedCollections) {
      const auto want = FaultedContents(*source, c);
      EXPECT_GE(want.size(), static_cast<size_t>(documents)) << c.database << "/" << c.name;
      EXPECT_EQ(testing::ContentDifferences(want, FaultedContents(*platform->TargetCluster(), c)),
                std::vector<std::string>{})
          << c.database << "/" << c.name;
      moved += want.size();
    }
    ::testing::Test::RecordProperty("documents", std::to_string(moved));
    ::testing::Test::RecordProperty("writes", std::to_string(writes_.load()));
    ::testing::Test::RecordProperty("rounds", std::to_string(testutil::FaultRounds()));
  }

  const int documents = testutil::FaultDocuments(kFaultedInitialDocuments);
  testing::TempDir dir;
  std::unique_ptr<fakecluster::Cluster> source;
  std::unique_ptr<fakeplatform::FakePlatform> platform;

 private:
  // Whether the write and each of its documents succeeded.
  bool Write(const FaultedCollection& c, fakecluster::WriteOp op, const std::string& body) {
    auto parsed = fakecluster::ParseDocuments(body, false);
    if (!parsed) return false;
    auto written = source->documents().Write(c.database, c.name, op, *parsed, {});
    if (written) writes_.fetch_add(static_cast<int64_t>(written->size()));
    return written && std::ranges::all_of(*written, [](const auto& one) { return one.has_value(); });
  }

  // Documents the load wrote (the initial ones are not counted).
  std::atomic<int64_t> writes_ = 0;
  Event stopLoad_;
  std::atomic<int> loadRounds_ = 0;
  std::jthread load_;
};

// When the agent is killed: while a shard of the target reports its initial
// synchronization (the kill lands before or while its documents are
// copied), or once the target follows the write-ahead logs and some rounds
// of the load went that way. A larger run kills each restored agent again
// once it carries writes over to the target.
struct AgentKill {
  std::string name;
  // Whether the target's status, as the platform last read it, is where
  // the kill should come.
  bool (*due)(const syncapi::SyncInfo& target);
  int roundsBeforeKill;
};

// Failures name the case, not the bytes of the parameter.
void PrintTo(const AgentKill& kill, std::ostream* os) { *os << kill.name; }

bool AShardCopiesForTheFirstTime(const syncapi::SyncInfo& target) {
  return std::ranges::any_of(target.Shards, [](const auto& shard) { return shard.Status.String() == "initial-sync"; });
}
bool TheTargetFollowsTheLogs(const syncapi::SyncInfo& target) { return target.Status.String() == "running"; }

class MigrationAgentKilled : public ::testing::TestWithParam<AgentKill> {};

TEST_P(MigrationAgentKilled, StartRestoresTheMigrationWithANewAgentAndTheTargetEndsEqualToTheSource) {
  FaultedMigration e;
  auto start = e.Start();
  ASSERT_EQ(start.ExitCode(), 0) << start.Output();
  ASSERT_TRUE(testing::EventuallyFromChild([&] { return e.Agent() > 0; }));
  e.StartLoad();

  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const auto target = e.platform->TargetStatus();
        return target && GetParam().due(*target);
      },
      kFaultedMigrationBound))
      << e.TargetState();
  for (int round = 0; round < testutil::FaultRounds(); ++round) {
    SCOPED_TRACE(::testing::Message() << "kill " << round + 1);
    ASSERT_TRUE(e.LoadGoesOn(round == 0 ? GetParam().roundsBeforeKill : 3));
    const os::Pid killed = e.Agent();
    ASSERT_TRUE(os::SendSignal(killed, os::Signal::kKill));
    // A killed process always ends; on a machine short of memory and CPU
    // its teardown, and its reaping as an orphan, have been seen to take
    // over a minute. What it was doing meanwhile is kept for the failure.
    ASSERT_TRUE(testutil::Eventually([&] { return !os::ProcessExists(killed).value_or(true); }, kFaultedMigrationBound))
        << os::ReadFile(fmt::format("/proc/{}/status", killed)).value_or("");

    // The platform still runs the replication: another start launches a
    // new agent beside it, with a master secret of its own, which must
    // open what the killed one stored in the source's agency.
    auto again = e.Start();
    ASSERT_EQ(again.ExitCode(), 0) << again.Output();
    ASSERT_TRUE(testing::EventuallyFromChild([&] { return e.Agent() > 0 && e.Agent() != killed; })) << again.Output();
    ASSERT_TRUE(testutil::Eventually([&] { return e.TargetState() == "running"; }, kFaultedMigrationBound))
        << e.TargetState();
    ASSERT_TRUE(e.CarriesWritesOver(fmt::format("restored{}-", round)));
  }
  ASSERT_TRUE(e.LoadGoesOn(6));
  e.FinishAndCompare();
}

INSTANTIATE_TEST_SUITE_P(Faults, MigrationAgentKilled,
                         ::testing::Values(AgentKill{"DuringTheInitialCopy", AShardCopiesForTheFirstTime, 0},
                                           AgentKill{"WhileFollowingTheLogs", TheTargetFollowsTheLogs, 3}),
                         [](const auto& info) { return info.param.name; });

// How the forwarder cuts the tunnel: closing the connection, or going
// silent so that only the agent's unanswered pings tell.
struct TunnelCut {
  std::string name;
  bool fin;
};

void PrintTo(const TunnelCut& cut, std::ostream* os) { *os << cut.name; }

class MigrationTunnelCut : public ::testing::TestWithParam<TunnelCut> {};

TEST_P(MigrationTunnelCut, TheAgentReconnectsAndTheSynchronizationResumesWithNothingLost) {
  FaultedMigration e;
  auto start = e.Start();
  ASSERT_EQ(start.ExitCode(), 0) << start.Output();
  ASSERT_TRUE(testing::EventuallyFromChild([&] { return e.Agent() > 0; }));
  const os::Pid agent = e.Agent();
  e.StartLoad();
  ASSERT_TRUE(testutil::Eventually([&] { return e.TargetState() == "running"; }, kFaultedMigrationBound))
      << e.TargetState();
  ASSERT_TRUE(e.LoadGoesOn(3));

  // The outage lasts a while: the agent's first attempts to dial again are
  // refused, and the load goes on meanwhile. A larger run cuts it again
  // once the synchronization runs on.
  auto& forwarder = e.platform->Forwarder();
  for (int round = 0; round < testutil::FaultRounds(); ++round) {
    SCOPED_TRACE(::testing::Message() << "cut " << round + 1);
    if (round > 0) {
      ASSERT_TRUE(e.LoadGoesOn(3));
    }
    const int upgrades = forwarder.Upgrades();
    const int requests = static_cast<int>(forwarder.UpgradeRequests().size());
    forwarder.RefuseNext(503, "forwarder unavailable");
    forwarder.RefuseNext(503, "forwarder unavailable");
    forwarder.DropTunnels(GetParam().fin);
    ASSERT_TRUE(testutil::Eventually([&] { return forwarder.Upgrades() > upgrades; }, kFaultedMigrationBound));
    EXPECT_GE(static_cast<int>(forwarder.UpgradeRequests().size()), requests + 3);
    EXPECT_EQ(e.Agent(), agent);
    ASSERT_TRUE(e.CarriesWritesOver(fmt::format("reconnected{}-", round)));
  }
  ASSERT_TRUE(e.LoadGoesOn(6));
  e.FinishAndCompare();
}

INSTANTIATE_TEST_SUITE_P(Faults, MigrationTunnelCut,
                         ::testing::Values(TunnelCut{"WithFin", true}, TunnelCut{"Silently", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvanesync::cmd

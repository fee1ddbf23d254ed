// The whole migration against the two-master synchronization of the same
// data: 100,000 documents of about 1 KB in one collection of 8 shards, the
// source set read-only before the synchronization starts (a shard is in
// sync only once nothing more can change at the source).
// - BM_Migration: `start` launches the real agent (the program, a process
//   of its own) on a simulated source cluster; the agent opens its tunnel
//   to the simulated platform, whose target side (this project's sync
//   master and worker on the deployment's simulated cluster) synchronizes
//   from the agent's master through the forwarder and the tunnel.
// - BM_TwoMasters: the two-cluster fixture, the agent's master and worker
//   and a target's beside each simulated cluster in this process, B's
//   master synchronizing straight from A's over loopback.
// Each run builds its clusters and loads the documents untimed, and is
// timed from the target master's first synchronize request until its
// status shows every shard in sync (both targets' statuses read every 50
// ms). Each side's first run is followed by a comparison of its target
// with its source, before any timed run. Reported besides: when the
// target's status first listed all 8 shards (shards_known_s) and when the
// target first held every document (copied_s), from the same start. The
// target's worker sends its shards' statuses to its master in batches
// every 5 s, so the time until every shard shows in sync is the copy's
// end rounded up to one of those batches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/migration_command.h"
#include "base/os/platform.h"
#include "base/os/test_util.h"
#include "base/runtime/eventually.h"
#include "fakecluster/fakecluster.h"
#include "fakeplatform/fakeplatform.h"
#include "shardpair/pair_data.h"
#include "twoclusters/comparison.h"
#include "twoclusters/two_clusters.h"

namespace bench {
namespace {

using namespace corvanesync;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kDB = "bench";
const std::string kCol = "docs";
constexpr int kShards = 8;
constexpr int kDocs = 100'000;
constexpr size_t kPadding = 1000;  // about 1 KB per document
constexpr int kWriteChunk = 10'000;
// How often each side's target master is asked for its status.
constexpr Duration kStatusPoll = 50ms;
constexpr Duration kRunBound = 10min;

// The collection of 8 shards with every document, on a source that is then
// made read-only.
Status Load(fakecluster::Cluster& source) {
  if (auto made = source.databases().Create(kDB); !made) return Fail(errors::New(made.error().errorMessage));
  auto made = source.documents().CreateCollection(kDB, {{"name", kCol}, {"numberOfShards", kShards}});
  if (!made) return Fail(errors::New(made.error().errorMessage));
  for (int from = 0; from < kDocs; from += kWriteChunk) {
    CS_CHECK(shardpair::WriteDocuments(source, kDB, kCol, fakecluster::WriteOp::kInsert, "doc-", from,
                                       std::min(kDocs, from + kWriteChunk), kPadding));
  }
  shardpair::SwitchToReadOnly(source);
  return Ok();
}

bool AllInSync(const syncapi::SyncInfo& status) {
  return status.Shards.size() == kShards &&
         std::ranges::all_of(status.Shards, [](const syncapi::ShardSyncInfo& s) { return s.InSync; });
}

// Whether the target holds the source's collection, key, body and
// revision alike.
Status Compare(fakecluster::Cluster& source, fakecluster::Cluster& target) {
  const auto differences = twoclusters::DocumentDifferences(source, target, true, {{kDB, kCol, kShards}});
  if (differences.empty()) return Ok();
  return Fail(errors::New(fmt::format("the target differs from the source: {}", differences.front())));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Timed {
  // From the first synchronize request until every shard was in sync.
  double seconds = 0;
  // Until the target's status first listed every shard: the inventory
  // synchronized and the shards' tasks under way.
  double known = 0;
  // Until the target first held every document.
  double copied = 0;
};

// Looks every 5 ms at the target's collection and at `status` (the target
// master's status as last read) until every shard is in sync; the times
// since `start`.
Result<Timed> AwaitInSync(Clock::time_point start, fakecluster::Cluster& target,
                          const std::function<std::optional<syncapi::SyncInfo>()>& status) {
  std::optional<double> known;
  std::optional<double> copied;
  const bool inSync = twoclusters::WaitUntil(
      [&] {
        if (!copied && target.documents().Count(kDB, kCol).value_or(0) == kDocs) copied = Seconds(Clock::now() - start);
        const auto s = status();
        if (!known && s && s->Shards.size() == kShards) known = Seconds(Clock::now() - start);
        return s && AllInSync(*s);
      },
      kRunBound, 5ms);
  if (!inSync) return Fail(errors::New("the target's shards did not all come in sync"));
  const double seconds = Seconds(Clock::now() - start);
  return Timed{.seconds = seconds, .known = known.value_or(seconds), .copied = copied.value_or(seconds)};
}

// The migration: a source cluster shaped as the two-cluster fixture's
// sides, the simulated platform with a target side of two DB servers, and
// `start` with the environment the end-to-end test gives it.
class Migration {
 public:
  Migration() = default;
  ~Migration() { EndAgent(); }

  // Synchronizes and returns the timed seconds.
  Result<Timed> Run(bool compare) {
    fakecluster::ClusterOptions options;
    options.coordinators = 1;
    options.agents = 1;
    options.dbservers = 2;
    options.agency_poll_wait = 200ms;
    source_ = CS_TRY(fakecluster::Cluster::Start(options));
    CS_CHECK(Load(*source_));
    fakeplatform::Scenario scenario;
    scenario.record.set_deployment_id(scenario.deploymentID);
    scenario.deployment = fakeplatform::ReadyDeployment("target", 2, "3.11.4", int64_t{1} << 40);
    scenario.forwarderAfterReads = 0;
    scenario.steps = {{.phase = "", .progress = 0}};
    scenario.target = fakeplatform::TargetSideScenario{.dbservers = 2, .statusInterval = kStatusPoll};
    platform_ = CS_TRY(fakeplatform::FakePlatform::Start(std::move(scenario)));
    CS_CHECK(os::WriteFile(dir_.File("platform-ca.pem"), platform_->CACertificate(), 0644));
    CS_CHECK(os::WriteFile(dir_.File("source-jwt"), source_->jwt_secret() + "\n", 0600));
    CS_CHECK(os::MkdirAll(dir_.File("tmp"), 0700));

    CS_CHECK(Start());
    if (!testutil::Eventually([&] { return platform_->TargetSynchronizeRequested().has_value(); }, kRunBound)) {
      return Fail(errors::New("the platform never asked its target master to synchronize"));
    }
    auto took = CS_TRY(AwaitInSync(*platform_->TargetSynchronizeRequested(), *platform_->TargetCluster(),
                                   [&] { return platform_->TargetStatus(); }));
    if (compare) CS_CHECK(Compare(*source_, *platform_->TargetCluster()));
    return took;
  }

 private:
  // Runs `start` to its end: it launches the agent and starts the
  // replication.
  Status Start() {
    const std::vector<std::string> env = {"CORVANE_GRAPH_API_KEY=test-key",
                                          "CORVANE_GRAPH_API_SECRET=test-secret",
                                          "CORVANE_GRAPH_DEPLOYMENT_ID=test-deployment",
                                          "CORVANE_GRAPH_API_ENDPOINT=" + platform_->Endpoint(),
                                          std::string(cmd::kExtraCAFileVariable) + "=" + dir_.File("platform-ca.pem"),
                                          "CORVANESYNC_AGENT_PID_FILE=" + dir_.File("agent.pid"),
                                          "CORVANESYNC_SOURCE_ENDPOINT=" + source_->endpoints().front(),
                                          "CORVANESYNC_SOURCE_JWT_SECRET=" + dir_.File("source-jwt"),
                                          "TMPDIR=" + dir_.File("tmp")};
    std::vector<std::string> args = {dir_.File("start.out")};
    args.insert(args.end(), env.begin(), env.end());
    for (const std::string& arg :
         {std::string(CORVANESYNC_MIGRATION_BIN), std::string("start"), std::string("--watch=false"),
          std::string("--agent.master-port"), std::to_string(os::testing::UnusedLoopbackPort()),
          std::string("--agent.worker-port"), std::to_string(os::testing::UnusedLoopbackPort()),
          std::string("--agent.log-file"), dir_.File("agent.log")}) {
      args.push_back(arg);
    }
    os::testing::Child start("out=$1; shift; exec env -i \"$@\" >\"$out\" 2>&1", args);
    const auto ended = start.Wait(kRunBound);
    if (!ended || ended->code != 0) {
      return Fail(errors::New("start failed: " + os::ReadFile(dir_.File("start.out")).value_or("")));
    }
    return Ok();
  }

  // Interrupts the agent and waits for its end; killed after a bound.
  void EndAgent() {
    const auto text = os::ReadFile(dir_.File("agent.pid"));
    const auto pid = text ? static_cast<os::Pid>(std::atoi(text->c_str())) : 0;
    if (pid <= 0) return;
    (void)os::SendSignal(pid, os::Signal::kInterrupt);
    if (!testutil::Eventually([&] { return !os::ProcessExists(pid).value_or(false); }, 30s)) {
      (void)os::SendSignal(pid, os::Signal::kKill);
    }
  }

  os::testing::TempDir dir_;
  std::unique_ptr<fakecluster::Cluster> source_;
  std::unique_ptr<fakeplatform::FakePlatform> platform_;
};

Result<Timed> MigrationRun(bool compare) { return Migration().Run(compare); }

Result<Timed> TwoMastersRun(bool compare) {
  std::unique_ptr<twoclusters::TwoClusters> two;
  try {
    two = std::make_unique<twoclusters::TwoClusters>(twoclusters::TwoClustersOptions{.sampleData = false});
  } catch (const std::exception& e) {
    return Fail(errors::New(e.what()));
  }
  CS_CHECK(Load(two->A().Cluster()));
  const auto master = two->B().Client()->Master();
  const ScopedContext call(WithTimeout(Background(), kRunBound));
  const auto start = Clock::now();
  CS_CHECK(master->Synchronize(call.ctx(), two->SyncRequest()));
  // Read every kStatusPoll, as the platform reads its target's.
  Clock::time_point read;
  std::optional<syncapi::SyncInfo> status;
  auto took = CS_TRY(AwaitInSync(start, two->B().Cluster(), [&] {
    if (Clock::now() - read >= kStatusPoll) {
      read = Clock::now();
      auto answer = master->Status(call.ctx(), "full");
      status = answer ? std::optional(std::move(*answer)) : std::nullopt;
    }
    return status;
  }));
  if (compare) CS_CHECK(Compare(two->A().Cluster(), two->B().Cluster()));
  return took;
}

// One synchronization per iteration, timed by the run itself; the side's
// first run, compared and not timed, precedes them.
template <Result<Timed> (*kRun)(bool)>
void BM_Sync(benchmark::State& state) {
  static bool compared = false;
  if (!compared) {
    if (auto checked = kRun(true); !checked) return state.SkipWithError(checked.error().Message().c_str());
    compared = true;
  }
  for (auto _ : state) {
    auto took = kRun(false);
    if (!took) return state.SkipWithError(took.error().Message().c_str());
    state.SetIterationTime(took->seconds);
    state.counters["docs_per_s"] = kDocs / took->seconds;
    state.counters["shards_known_s"] = took->known;
    state.counters["copied_s"] = took->copied;
  }
}

BENCHMARK(BM_Sync<MigrationRun>)->Name("BM_Migration")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Sync<TwoMastersRun>)->Name("BM_TwoMasters")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();

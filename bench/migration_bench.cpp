// The copy of 100,000 documents of about 1 KB in one collection of 16
// shards from a simulated source cluster to an empty target of the same
// shape (one coordinator, one agent, two DB servers), five ways. The
// source is set read-only before the copy starts (a shard is in sync only
// once nothing more can change at the source).
// - BM_TwoMasters: the two-cluster fixture, the agent's master and worker
//   and a target's beside each simulated cluster in this process, B's
//   master synchronizing straight from A's over loopback, every shard at
//   once. Timed from B's synchronize request.
// - BM_Migration: `start` launches the real agent (the program, a process
//   of its own) on a simulated source cluster; the agent opens its tunnel
//   to the simulated platform, whose target side (this project's sync
//   master and worker on the deployment's simulated cluster) synchronizes
//   from the agent's master through the forwarder and the tunnel. Timed
//   from the target master's first synchronize request. The platform asks
//   for it as soon as the agent's master answers, which can be before the
//   agent's worker has fetched its configuration and registered.
// - BM_MigrationAgentUp: the same, the platform asking 2 s after the
//   agent's master first answered, by when the agent's worker has
//   registered, as the two-master side's workers have before its copy.
// - BM_ShardPairsOneAfterAnother: the same shards one after another
//   through the shard pair with real masters (shardpair/shard_pair.h):
//   each shard's tasks are started through the masters once the shard
//   before it is copied. Timed from the first shard's start.
// - BM_DirectDump: the two-cluster fixture's clusters and no
//   synchronization: every shard dumped from its source DB server and
//   imported into the target (direct_dump.h, overlapped), all 16 at once,
//   each by threads of its own. Timed from the dump's start.
// The benchmark's time is the copy: until the target first held every
// document (its shards' documents counted every 5 ms). Reported beside it
// (seconds from the same start):
// - in_sync_s (the two synchronizations): until the target master's
//   status showed every shard in sync. The target's worker sends its
//   shards' statuses to its master in batches every 5 s, so this is the
//   copy's end rounded up to one of those batches (statuses read every
//   50 ms);
// - shards_known_s: until that status first listed every shard (the
//   inventory synchronized, the shards' synchronizations registered);
// - tasks_running_s (two masters): until both workers ran every shard's
//   task and the inventory's;
// - first_doc_s, last_shard_started_s: until the target held the first
//   document of any shard, and of the shard whose first came last;
// - shard_copy_s: the median over the shards of the time from a shard's
//   first document to its last;
// - after_last_start_s: from the first document of the shard that came
//   last to the copy's end: how fast the copy ends once every shard runs,
//   whatever waits went before;
// - cpu_s, copy_cpu_s (where the whole copy runs in this process): the
//   process's CPU time until the copy's end, and from its first document
//   on, every thread's, the simulated clusters' included;
// - peak_streams (the migration): the most streams the forwarder held open
//   through the tunnel at once, one per connection it forwarded, against
//   the agent's bound on concurrent streams; streams (the migration): the
//   streams it opened in all, setting up included.
// Each side's first run is followed by a comparison of its target with
// its source, document by document, before any timed run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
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
#include "base/runtime/error_group.h"
#include "base/runtime/eventually.h"
#include "base/utils/defer.h"
#include "direct_dump.h"
#include "fakecluster/fakecluster.h"
#include "fakeplatform/fakeplatform.h"
#include "proc_status.h"
#include "shardpair/pair_data.h"
#include "shardpair/shard_pair.h"
#include "twoclusters/comparison.h"
#include "twoclusters/two_clusters.h"

namespace bench {
namespace {

using namespace corvanesync;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kDB = "bench";
const std::string kCol = "docs";
constexpr int kShards = 16;
constexpr int kDocs = 100'000;
constexpr size_t kPadding = 1000;  // about 1 KB per document
constexpr int kWriteChunk = 10'000;
// Keys per chunk, as a receiver asks for them.
constexpr int kChunkSize = 10'000;
// How often each side's target master is asked for its status.
constexpr Duration kStatusPoll = 50ms;
// How often a run looks at the target's documents.
constexpr Duration kDocumentPoll = 5ms;
constexpr Duration kRunBound = 10min;

Status CreateCollection(fakecluster::Cluster& cluster) {
  if (auto made = cluster.databases().Create(kDB); !made) return Fail(errors::New(made.error().errorMessage));
  auto made = cluster.documents().CreateCollection(kDB, {{"name", kCol}, {"numberOfShards", kShards}});
  if (!made) return Fail(errors::New(made.error().errorMessage));
  return Ok();
}

// The collection with every document, on a source that is then made
// read-only.
Status Load(fakecluster::Cluster& source) {
  CS_CHECK(CreateCollection(source));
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

// The documents of each shard of the collection, in shard order; empty
// before the collection exists.
std::vector<int64_t> ShardCounts(fakecluster::Cluster& cluster) {
  return cluster.documents().ShardCounts(kDB, kCol).value_or(std::vector<int64_t>{});
}

// Whether the target holds the source's collection, key, body and
// revision alike.
Status Compare(fakecluster::Cluster& source, fakecluster::Cluster& target) {
  const auto differences = twoclusters::DocumentDifferences(source, target, true, {{kDB, kCol, kShards}});
  if (differences.empty()) return Ok();
  return Fail(errors::New(fmt::format("the target differs from the source: {}", differences.front())));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Seconds from a run's start.
struct Timed {
  // Until the target first held every document: the benchmark's time.
  double copied = 0;
  // The process's CPU time meanwhile, every thread's, and of it the time
  // from the first document on, where the whole copy runs in this process.
  std::optional<double> cpu;
  std::optional<double> copyCPU;
  // Until the target held the first document of any shard, and of the
  // shard that came last; and the median over the shards of the time from
  // a shard's first document to its last.
  std::optional<double> firstDocument;
  std::optional<double> lastShardStarted;
  std::optional<double> shardCopy;
  std::optional<double> afterLastStart;
  // The synchronizations' stages (the header's list).
  std::optional<double> known;
  std::optional<double> tasksRunning;
  std::optional<double> inSync;
  // The migration: the most tunnel streams open at once, and all opened.
  std::optional<double> peakStreams;
  std::optional<double> streams;
};

// When the target came to hold each shard's first and last document.
class CopyWatch {
 public:
  // `expected`: each shard's documents at the source.
  CopyWatch(fakecluster::Cluster& target, std::vector<int64_t> expected, Clock::time_point start)
      : target_(target),
        expected_(std::move(expected)),
        start_(start),
        cpuStart_(ProcessCPUSeconds()),
        first_(expected_.size()),
        last_(expected_.size()) {}

  // Looks once; whether the target holds every document of the shards
  // (every shard's, or those before `upTo`).
  bool Look(size_t upTo = SIZE_MAX) {
    const std::vector<int64_t> held = ShardCounts(target_);
    const double now = Seconds(Clock::now() - start_);
    bool all = held.size() == expected_.size();
    for (size_t i = 0; i < held.size() && i < expected_.size(); ++i) {
      if (!first_[i] && held[i] > 0) first_[i] = now;
      if (!cpuAtFirst_ && held[i] > 0) cpuAtFirst_ = ProcessCPUSeconds();
      if (!last_[i] && held[i] >= expected_[i]) last_[i] = now;
      all = all && (i >= upTo || last_[i]);
    }
    if (all && upTo >= expected_.size() && !copied_) {
      copied_ = now;
      const double cpu = ProcessCPUSeconds();
      cpu_ = cpu - cpuStart_;
      copyCPU_ = cpu - cpuAtFirst_.value_or(cpu);
    }
    return all;
  }

  // Once Look saw every document: the copy's figures.
  void Report(Timed& t) const {
    t.copied = copied_.value_or(0);
    t.cpu = cpu_;
    t.copyCPU = copyCPU_;
    std::vector<double> copies;
    for (size_t i = 0; i < expected_.size(); ++i) {
      if (!first_[i] || !last_[i]) continue;
      t.firstDocument = std::min(t.firstDocument.value_or(*first_[i]), *first_[i]);
      t.lastShardStarted = std::max(t.lastShardStarted.value_or(*first_[i]), *first_[i]);
      copies.push_back(*last_[i] - *first_[i]);
    }
    t.shardCopy = Median(std::move(copies));
    if (t.lastShardStarted) t.afterLastStart = t.copied - *t.lastShardStarted;
  }

 private:
  fakecluster::Cluster& target_;
  const std::vector<int64_t> expected_;
  const Clock::time_point start_;
  const double cpuStart_;
  std::vector<std::optional<double>> first_;
  std::vector<std::optional<double>> last_;
  std::optional<double> copied_;
  std::optional<double> cpuAtFirst_;
  std::optional<double> cpu_;
  std::optional<double> copyCPU_;
};

// What a synchronization shows while it runs: the target master's status
// as last read, and whether both workers run every shard's task (empty
// where the workers cannot be seen).
struct Watched {
  std::function<std::optional<syncapi::SyncInfo>()> status;
  std::function<bool()> tasksRunning = nullptr;
};

// Looks every kDocumentPoll at the target's collection and at what `watch`
// shows until every shard is in sync; the times since `start`.
Result<Timed> AwaitInSync(Clock::time_point start, fakecluster::Cluster& source, fakecluster::Cluster& target,
                          const Watched& watch) {
  CopyWatch copy(target, ShardCounts(source), start);
  Timed t;
  const auto since = [&] { return Seconds(Clock::now() - start); };
  bool copied = false;
  const bool inSync = twoclusters::WaitUntil(
      [&] {
        if (!copied) copied = copy.Look();
        if (!t.tasksRunning && watch.tasksRunning && watch.tasksRunning()) t.tasksRunning = since();
        const auto s = watch.status();
        if (!t.known && s && s->Shards.size() == kShards) t.known = since();
        return s && AllInSync(*s);
      },
      kRunBound, kDocumentPoll);
  if (!inSync) return Fail(errors::New("the target's shards did not all come in sync"));
  t.inSync = since();
  // In sync means copied; a copy that ended between two looks ends here.
  if (!copied && !copy.Look()) return Fail(errors::New("the target is in sync without every document"));
  copy.Report(t);
  return t;
}

// The migration: a source cluster shaped as the two-cluster fixture's
// sides, the simulated platform with a target side of two DB servers, and
// `start` with the environment the end-to-end test gives it.
class Migration {
 public:
  explicit Migration(Duration synchronizeAfter) : synchronizeAfter_(synchronizeAfter) {}
  ~Migration() { EndAgent(); }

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
    scenario.target = fakeplatform::TargetSideScenario{
        .dbservers = 2, .statusInterval = kStatusPoll, .synchronizeAfter = synchronizeAfter_};
    platform_ = CS_TRY(fakeplatform::FakePlatform::Start(std::move(scenario)));
    CS_CHECK(os::WriteFile(dir_.File("platform-ca.pem"), platform_->CACertificate(), 0644));
    CS_CHECK(os::WriteFile(dir_.File("source-jwt"), source_->jwt_secret() + "\n", 0600));
    CS_CHECK(os::MkdirAll(dir_.File("tmp"), 0700));

    CS_CHECK(Start());
    if (!testutil::Eventually([&] { return platform_->TargetSynchronizeRequested().has_value(); }, kRunBound)) {
      return Fail(errors::New("the platform never asked its target master to synchronize"));
    }
    auto took = CS_TRY(AwaitInSync(*platform_->TargetSynchronizeRequested(), *source_, *platform_->TargetCluster(),
                                   {.status = [&] { return platform_->TargetStatus(); }}));
    // The agent is a process of its own.
    took.cpu.reset();
    took.copyCPU.reset();
    took.peakStreams = platform_->Forwarder().PeakStreams();
    took.streams = platform_->Forwarder().Streams();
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

  const Duration synchronizeAfter_;
  os::testing::TempDir dir_;
  std::unique_ptr<fakecluster::Cluster> source_;
  std::unique_ptr<fakeplatform::FakePlatform> platform_;
};

Result<Timed> MigrationRun(bool compare) { return Migration(Duration::zero()).Run(compare); }

Result<Timed> MigrationAgentUpRun(bool compare) { return Migration(2s).Run(compare); }

Result<std::unique_ptr<twoclusters::TwoClusters>> LoadedTwoClusters() {
  std::unique_ptr<twoclusters::TwoClusters> two;
  try {
    two = std::make_unique<twoclusters::TwoClusters>(twoclusters::TwoClustersOptions{.sampleData = false});
  } catch (const std::exception& e) {
    return Fail(errors::New(e.what()));
  }
  CS_CHECK(Load(two->A().Cluster()));
  return two;
}

// Whether the worker runs every shard's task and the inventory's.
bool RunsEveryTask(shardpair::ClusterWorker& worker) { return worker.Worker().Tasks().TaskIDs().size() >= kShards + 1; }

Result<Timed> TwoMastersRun(bool compare) {
  auto two = CS_TRY(LoadedTwoClusters());
  const auto master = two->B().Client()->Master();
  const ScopedContext call(WithTimeout(Background(), kRunBound));
  const auto start = Clock::now();
  CS_CHECK(master->Synchronize(call.ctx(), two->SyncRequest()));
  // Read every kStatusPoll, as the platform reads its target's.
  Clock::time_point read;
  std::optional<syncapi::SyncInfo> status;
  const Watched watch{
      .status =
          [&] {
            if (Clock::now() - read >= kStatusPoll) {
              read = Clock::now();
              auto answer = master->Status(call.ctx(), "full");
              status = answer ? std::optional(std::move(*answer)) : std::nullopt;
            }
            return status;
          },
      .tasksRunning = [&] { return RunsEveryTask(two->A().Worker()) && RunsEveryTask(two->B().Worker()); }};
  auto took = CS_TRY(AwaitInSync(start, two->A().Cluster(), two->B().Cluster(), watch));
  if (compare) CS_CHECK(Compare(two->A().Cluster(), two->B().Cluster()));
  return took;
}

Result<Timed> ShardPairsOneAfterAnotherRun(bool compare) {
  std::unique_ptr<shardpair::ShardPair> pair;
  try {
    pair = std::make_unique<shardpair::ShardPair>(shardpair::RealShardTasks(), shardpair::PairMasters::kReal, 2);
  } catch (const std::exception& e) {
    return Fail(errors::New(e.what()));
  }
  auto& source = pair->Source().Cluster();
  auto& target = pair->Target().Cluster();
  CS_CHECK(Load(source));
  CS_CHECK(CreateCollection(target));
  // As workers that have run for a while meet their tasks.
  for (int i = 0; i < kShards; ++i) CS_CHECK(pair->AwaitShardLeaders(kDB, kCol, i));
  CopyWatch copy(target, ShardCounts(source), Clock::now());
  for (size_t i = 0; i < kShards; ++i) {
    CS_CHECK(pair->StartShardTasks(kDB, kCol, static_cast<int>(i)));
    if (!twoclusters::WaitUntil([&] { return copy.Look(i + 1); }, kRunBound, kDocumentPoll)) {
      return Fail(errors::New(fmt::format("shard {} was not copied", i)));
    }
  }
  Timed t;
  copy.Report(t);
  if (compare) CS_CHECK(Compare(source, target));
  return t;
}

Result<Timed> DirectDumpRun(bool compare) {
  auto two = CS_TRY(LoadedTwoClusters());
  auto& target = two->B().Cluster();
  CS_CHECK(CreateCollection(target));
  auto& sourceService = *two->A().Worker().Service();
  auto& targetService = *two->B().Worker().Service();
  // As a dump tool that starts once the cluster is known.
  const ScopedContext call(WithTimeout(Background(), kRunBound));
  for (int i = 0; i < kShards; ++i) {
    if (!testutil::Eventually([&] { return sourceService.GetShardMaster(call.ctx(), kDB, kCol, i).master.has_value(); },
                              60s)) {
      return Fail(errors::New(fmt::format("no leader of shard {}", i)));
    }
  }
  CopyWatch copy(target, ShardCounts(two->A().Cluster()), Clock::now());
  std::atomic<int> running = kShards;
  ErrorGroup group(call.ctx());
  for (int i = 0; i < kShards; ++i) {
    group.Go([&, i](const Context& ctx) -> Status {
      const utils::Defer ended([&running] { running.fetch_sub(1); });
      return DirectDump({.source = sourceService,
                         .target = targetService,
                         .database = kDB,
                         .collection = kCol,
                         .shardIndex = i,
                         .chunkSize = kChunkSize},
                        ctx, true);
    });
  }
  twoclusters::WaitUntil([&] { return copy.Look() || running.load() == 0; }, kRunBound, kDocumentPoll);
  CS_CHECK(group.Wait());
  if (!copy.Look()) return Fail(errors::New("the dump did not copy every document"));
  Timed t;
  copy.Report(t);
  if (compare) CS_CHECK(Compare(two->A().Cluster(), target));
  return t;
}

// One copy per iteration, timed by the run itself; the side's first run,
// compared and not timed, precedes them.
template <Result<Timed> (*kRun)(bool)>
void BM_Copy(benchmark::State& state) {
  static bool compared = false;
  if (!compared) {
    if (auto checked = kRun(true); !checked) return state.SkipWithError(checked.error().Message().c_str());
    compared = true;
  }
  for (auto _ : state) {
    auto took = kRun(false);
    if (!took) return state.SkipWithError(took.error().Message().c_str());
    state.SetIterationTime(took->copied);
    state.counters["docs_per_s"] = kDocs / took->copied;
    const auto report = [&](const char* name, const std::optional<double>& v) {
      if (v) state.counters[name] = *v;
    };
    report("cpu_s", took->cpu);
    report("copy_cpu_s", took->copyCPU);
    report("first_doc_s", took->firstDocument);
    report("last_shard_started_s", took->lastShardStarted);
    report("shard_copy_s", took->shardCopy);
    report("after_last_start_s", took->afterLastStart);
    report("shards_known_s", took->known);
    report("tasks_running_s", took->tasksRunning);
    report("in_sync_s", took->inSync);
    report("peak_streams", took->peakStreams);
    report("streams", took->streams);
  }
}

BENCHMARK(BM_Copy<TwoMastersRun>)->Name("BM_TwoMasters")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Copy<MigrationRun>)->Name("BM_Migration")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Copy<MigrationAgentUpRun>)
    ->Name("BM_MigrationAgentUp")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_Copy<ShardPairsOneAfterAnotherRun>)
    ->Name("BM_ShardPairsOneAfterAnother")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_Copy<DirectDumpRun>)->Name("BM_DirectDump")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();

// The initial synchronization of one shard of 1 KB documents from a source
// to an empty target, three ways, between the same kind of simulated
// clusters with a sync worker beside each (shardpair/shard_pair.h), each
// started once both workers' inventory monitors know the shard's leader:
// - pair: the send-shard and receive-shard tasks (handshake, key chunks,
//   documents through the direct queues and the master's topic routing,
//   restored into the target);
// - direct: a replication dump of the shard from the source's DB server
//   (batch, key exchange, every chunk's documents) imported into the target
//   with one restore request per chunk, by the benchmark's own thread;
// - direct overlapped: the same, with the next chunk read while the last
//   is restored (the pair overlaps them too: its sender reads while its
//   receiver restores).
// All end with the target holding every document with the source's
// revision (checked after each run).
//
// BM_InitialSync_PairMasters: the pair's initial sync with the fake master
// (which names the sender's worker as the data topic's endpoint, so the
// receiver fetches from it directly) and with a real sync master beside
// each cluster (the receiver fetches through the source master's
// direct-queue proxy, the sender its control messages through the
// target's), both in each run. Reported: documents per second, the
// rise of the process's peak RSS during the runs (the process holds both
// clusters and both workers), and the estimate of what the side that moves
// the documents (the pair's workers, or the dump) held at its peak
// (AgentMemory).
//
// BM_Lag: once a pair has synchronized, a feed inserts documents into the
// source at 5,000 per second (5 every millisecond) for 10 s; the lag of a
// document is the time from its insert to its entry in the target DB
// server's write-ahead log. It is split at the moment the source's DB
// server received the write-ahead-log tail request whose answer carried
// the document: before it ("tail_wait") the document waits for the
// sender's log monitor to read again, which pauses 2 s after an answer
// that announced no more; after it ("after_tail") come the answer, the
// send-shard task, the queues, the receive-shard task and the restore.
// Reported: p50, p99 and maximum of the lag and of both parts, and the
// agent's peak memory during the feed (AgentMemory).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <ranges>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/runtime/eventually.h"
#include "base/utils/defer.h"
#include "direct_dump.h"
#include "proc_status.h"
#include "shardpair/pair_data.h"
#include "shardpair/shard_pair.h"
#include "tasks/shard/receive_shard_worker.h"
#include "tasks/shard/send_shard_worker.h"

namespace bench {
namespace {

using namespace corvanesync;
using shardpair::ShardPair;

const std::string kDB = "shop";
const std::string kCol = "orders";
constexpr size_t kPadding = 1000;  // about 1 KB per document
constexpr int kChunkSize = 10000;

// Stands in for the tasks where the direct side does the work itself.
class idleTask final : public syncapi::TaskWorker {
 public:
  Status Run() override { return Ok(); }
  void Stop(bool) override {}
  Status RenewTokens(const Context&) override { return Ok(); }
  Status CleanUp(const Context&) override { return Ok(); }
};

shardpair::ShardTaskConstructors RealTasks() {
  return {
      .send =
          [](syncapi::CommonConfig c, std::shared_ptr<cluster::Cluster> cluster, syncworker::MessageQueuePtr remoteMQ,
             server::StatusAPI& statuses, syncworker::PublisherPtr publisher) {
            return shard::NewSendShardWorker(std::move(c), *cluster, std::move(remoteMQ), statuses,
                                             std::move(publisher));
          },
      .receive = shard::NewReceiveShardWorker};
}

shardpair::ShardTaskConstructors IdleTasks() {
  auto idle = [](syncapi::CommonConfig, std::shared_ptr<cluster::Cluster>, syncworker::MessageQueuePtr,
                 server::StatusAPI&,
                 syncworker::PublisherPtr) -> syncworker::TaskWorkerPtr { return std::make_shared<idleTask>(); };
  return {.send = idle, .receive = idle};
}

// A pair whose source shard holds `docs` documents and whose target's is
// empty.
std::unique_ptr<ShardPair> Prepared(shardpair::ShardTaskConstructors tasks, int docs,
                                    shardpair::PairMasters masters = shardpair::PairMasters::kFake) {
  auto pair = std::make_unique<ShardPair>(std::move(tasks), masters);
  for (auto* side : {&pair->Source(), &pair->Target()}) {
    if (!shardpair::CreateShardCollection(side->Cluster(), kDB, kCol)) return nullptr;
  }
  for (int from = 0; from < docs; from += kChunkSize) {
    if (!shardpair::WriteDocuments(pair->Source().Cluster(), kDB, kCol, fakecluster::WriteOp::kInsert, "doc-", from,
                                   std::min(docs, from + kChunkSize), kPadding)) {
      return nullptr;
    }
  }
  return pair;
}

bool Converged(ShardPair& pair) {
  return shardpair::KeyRevisions(pair.Target().Cluster(), kDB, kCol) ==
         shardpair::KeyRevisions(pair.Source().Cluster(), kDB, kCol);
}

// Estimates the agent's own peak memory in a process that also holds both
// simulated clusters, which keep every document they are sent. It first
// writes kCalibration documents straight into the target's store, in a
// collection of their own, and takes what the process grew by as a
// document's cost to the clusters. Then it samples, every 10 ms, the
// process's usage and the documents the clusters hold; a sample's share of
// the agent is its rise above the start less the cost of the documents
// added by then, and the estimate is the largest share. Two measures: the
// resident set (what the system sees, freed memory the allocator keeps
// included) and the bytes allocated and not yet freed. Whatever else the
// process holds at that moment counts as the agent's (the simulated
// servers' request and answer buffers too), so the estimate errs high.
class AgentMemory {
 public:
  static constexpr int kCalibration = 5000;

  // Samples until Stop; `pair` must outlive it.
  explicit AgentMemory(ShardPair& pair) : pair_(pair) {
    malloc_trim(0);
    const Usage before = usage();
    auto& target = pair_.Target().Cluster();
    calibrated_ = shardpair::CreateShardCollection(target, kDB, "calibration") &&
                  shardpair::WriteDocuments(target, kDB, "calibration", fakecluster::WriteOp::kInsert, "cal-", 0,
                                            kCalibration, kPadding);
    malloc_trim(0);
    start_ = usage();
    perDocument_ = {(start_.residentKiB - before.residentKiB) / kCalibration,
                    (start_.allocatedKiB - before.allocatedKiB) / kCalibration};
    startDocuments_ = documents();
    sampler_ = std::jthread([this](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        // The target's request journal keeps whole bodies, every restore
        // among them: emptied, so that it holds one at most.
        pair_.Target().Cluster().journal().Clear();
        samples_.push_back({usage(), documents()});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }

  // Ends the sampling and reports the estimates, in MB, as "agent_peak_MB"
  // (resident set) and "agent_allocated_peak_MB" (bytes allocated and not
  // freed), and a document's cost to the clusters in KiB.
  void Stop(benchmark::State& state) {
    sampler_.request_stop();
    sampler_.join();
    if (!calibrated_) return state.SkipWithError("writing the calibration documents failed");
    Usage peak;
    for (const auto& [u, docs] : samples_) {
      const auto added = static_cast<double>(docs - startDocuments_);
      peak.residentKiB =
          std::max(peak.residentKiB, u.residentKiB - start_.residentKiB - perDocument_.residentKiB * added);
      peak.allocatedKiB =
          std::max(peak.allocatedKiB, u.allocatedKiB - start_.allocatedKiB - perDocument_.allocatedKiB * added);
    }
    state.counters["agent_peak_MB"] = peak.residentKiB / 1024;
    state.counters["agent_allocated_peak_MB"] = peak.allocatedKiB / 1024;
    state.counters["cluster_KiB_per_doc"] = perDocument_.residentKiB;
  }

 private:
  struct Usage {
    double residentKiB = 0;
    double allocatedKiB = 0;
  };

  static Usage usage() {
    const struct mallinfo2 m = mallinfo2();
    return {static_cast<double>(StatusKiB("VmRSS")), static_cast<double>(m.uordblks + m.hblkhd) / 1024};
  }

  int64_t documents() {
    return pair_.Source().Cluster().documents().Count(kDB, kCol).value_or(0) +
           pair_.Target().Cluster().documents().Count(kDB, kCol).value_or(0);
  }

  ShardPair& pair_;
  bool calibrated_ = false;
  Usage start_;
  Usage perDocument_;
  int64_t startDocuments_ = 0;
  std::vector<std::pair<Usage, int64_t>> samples_;  // usage, documents held
  std::jthread sampler_;
};

// How BM_InitialSync copies the shard.
enum class Copy { kPair, kDump, kOverlappedDump };

template <Copy kCopy>
void BM_InitialSync(benchmark::State& state) {
  constexpr bool kThroughPair = kCopy == Copy::kPair;
  const int docs = static_cast<int>(state.range(0));
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak RSS
  const long start = StatusKiB("VmRSS");
  for (auto _ : state) {
    state.PauseTiming();
    auto pair = Prepared(kThroughPair ? RealTasks() : IdleTasks(), docs);
    if (!pair) return state.SkipWithError("preparing the clusters failed");
    // The tasks meet workers that have run for a while, not ones whose
    // inventory monitors have yet to make their first scan.
    if (!pair->AwaitShardLeaders(kDB, kCol, 0)) return state.SkipWithError("no shard leaders");
    AgentMemory agent(*pair);
    state.ResumeTiming();
    if constexpr (kThroughPair) {
      if (!pair->StartShardTasks(kDB, kCol, 0)) return state.SkipWithError("starting the tasks failed");
      auto& target = pair->Target().Cluster().documents();
      if (!testutil::Eventually([&] { return target.Count(kDB, kCol).value_or(0) == docs; },
                                std::chrono::minutes(10))) {
        return state.SkipWithError("the pair did not converge");
      }
    } else {
      const DumpedShard shard{.source = *pair->Source().Service(),
                              .target = *pair->Target().Service(),
                              .database = kDB,
                              .collection = kCol,
                              .shardIndex = 0,
                              .chunkSize = kChunkSize};
      if (Status st = DirectDump(shard, Background(), kCopy == Copy::kOverlappedDump); !st) {
        return state.SkipWithError(st.error().Message().c_str());
      }
    }
    state.PauseTiming();
    agent.Stop(state);
    if (!Converged(*pair)) return state.SkipWithError("target differs from source");
    pair.reset();
    state.ResumeTiming();
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(docs) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["peak_above_start_MB"] = static_cast<double>(StatusKiB("VmHWM") - start) / 1024;
}

struct TimedSync {
  double seconds = 0;
  // Until the target held the first document: the tasks' handshake, the
  // receiver's subscription and the key chunks.
  double firstSeconds = 0;
  // The process's CPU time meanwhile: both clusters, workers and masters.
  double cpuSeconds = 0;
};

// The initial sync of one pair of `docs` documents, from the moment both
// tasks run (StartShardTasks returned: with real masters the masters'
// scheduling before that is not the copy's) until the target holds every
// document; checked against the source afterwards.
Result<TimedSync> TimedInitialSync(shardpair::PairMasters masters, int docs) {
  auto pair = Prepared(RealTasks(), docs, masters);
  if (!pair) return Fail(errors::New("preparing the clusters failed"));
  CS_CHECK(pair->AwaitShardLeaders(kDB, kCol, 0));
  CS_CHECK(pair->StartShardTasks(kDB, kCol, 0));
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = ProcessCPUSeconds();
  const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  auto& target = pair->Target().Cluster().documents();
  if (!testutil::Eventually([&] { return target.Count(kDB, kCol).value_or(0) > 0; }, std::chrono::minutes(10))) {
    return Fail(errors::New("no document arrived"));
  }
  const double first = since();
  if (!testutil::Eventually([&] { return target.Count(kDB, kCol).value_or(0) == docs; }, std::chrono::minutes(10))) {
    return Fail(errors::New("the pair did not converge"));
  }
  const TimedSync took{.seconds = since(), .firstSeconds = first, .cpuSeconds = ProcessCPUSeconds() - cpuStart};
  if (!Converged(*pair)) return Fail(errors::New("target differs from source"));
  return took;
}

// The same initial sync with the fake master and with real masters, one
// after the other in an order that alternates from run to run. The time
// is the real masters' run. Reported: both rates and their ratio; the
// time to the first document of each; the ratio of the copies after it;
// the real masters' extra time as shares of their run, split at the first
// document: before it ("start_wait_share") mostly the receiver's wait for
// the source's task (the target's master starts its receiver before the
// source's master knows the shard, and the receiver's subscription tries
// again on a growing schedule), after it ("proxy_hop_share") the proxy
// hop of every fetch and commit; and the process's CPU time during each
// run.
void BM_InitialSync_PairMasters(benchmark::State& state) {
  static int runs = 0;
  const int docs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TimedSync took[2];
    const bool realFirst = runs++ % 2 == 1;
    for (const bool real : {realFirst, !realFirst}) {
      auto one = TimedInitialSync(real ? shardpair::PairMasters::kReal : shardpair::PairMasters::kFake, docs);
      if (!one) return state.SkipWithError(one.error().Message().c_str());
      took[real] = *one;
    }
    const TimedSync& fake = took[0];
    const TimedSync& real = took[1];
    const double fakeCopy = fake.seconds - fake.firstSeconds;
    const double realCopy = real.seconds - real.firstSeconds;
    state.SetIterationTime(real.seconds);
    state.counters["fake_docs_per_s"] = docs / fake.seconds;
    state.counters["real_docs_per_s"] = docs / real.seconds;
    state.counters["real_over_fake"] = fake.seconds / real.seconds;
    state.counters["fake_first_doc_s"] = fake.firstSeconds;
    state.counters["real_first_doc_s"] = real.firstSeconds;
    state.counters["copy_real_over_fake"] = fakeCopy / realCopy;
    state.counters["start_wait_share"] = (real.firstSeconds - fake.firstSeconds) / real.seconds;
    state.counters["proxy_hop_share"] = (realCopy - fakeCopy) / real.seconds;
    state.counters["fake_cpu_s"] = fake.cpuSeconds;
    state.counters["real_cpu_s"] = real.cpuSeconds;
  }
}

// Reports the median, the 99th percentile and the maximum of `values` (ms)
// as "<name>_p50_ms", "<name>_p99_ms" and "<name>_max_ms".
void ReportSpread(benchmark::State& state, const std::string& name, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  state.counters[name + "_p50_ms"] = values[values.size() / 2];
  state.counters[name + "_p99_ms"] = values[values.size() * 99 / 100];
  state.counters[name + "_max_ms"] = values.back();
}

// A number in a raw query ("from=12&chunkSize=10"); 0 when absent.
uint64_t QueryNumber(std::string_view query, std::string_view key) {
  for (const auto part : std::views::split(query, '&')) {
    const std::string_view pair(part.begin(), part.end());
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      return std::stoull(std::string(pair.substr(key.size() + 1)));
    }
  }
  return 0;
}

// When the source's DB server received the write-ahead-log tail request
// whose answer carried each "lag-<i>" document, from the cluster's request
// journal. A request scans the log beyond the position it names (the larger
// of "from" and "lastScanned"), and the next request names at least where
// the answer stopped, so the request that carried the entry at index k is
// the last one that names a position below k.
std::vector<WallTime> TailRequestTimes(ShardPair& pair, uint64_t feedStart, size_t docs) {
  auto& source = pair.Source().Cluster();
  const auto& dbserver = source.server(fakecluster::Role::kDBServer, 0);
  std::vector<std::pair<uint64_t, WallTime>> requests;  // position, received
  for (const auto& r : source.journal().EntriesFor(dbserver.name())) {
    if (!r.path.ends_with("/_api/wal/tail")) continue;
    requests.emplace_back(std::max(QueryNumber(r.query, "from"), QueryNumber(r.query, "lastScanned")), r.received);
  }
  std::vector<WallTime> carried(docs);
  for (const auto& c : source.documents().Log(dbserver.server_id()).Since(feedStart)) {
    if (!c.data.key.starts_with("lag-")) continue;
    for (auto r = requests.rbegin(); r != requests.rend(); ++r) {
      if (r->first >= c.index) continue;
      carried[std::stoul(c.data.key.substr(4))] = r->second;
      break;
    }
  }
  return carried;
}

void BM_Lag(benchmark::State& state) {
  using Clock = std::chrono::system_clock;  // the clock of the request journal
  constexpr int kRate = 5000;
  constexpr int kPerTick = 5;  // per millisecond
  constexpr int kDocs = kRate * 10;
  for (auto _ : state) {
    auto pair = Prepared(RealTasks(), 1000);
    if (!pair || !pair->StartShardTasks(kDB, kCol, 0) ||
        !testutil::Eventually([&] { return Converged(*pair); }, std::chrono::minutes(2))) {
      return state.SkipWithError("initial synchronization failed");
    }
    std::vector<Clock::time_point> written(kDocs);
    std::vector<Clock::time_point> arrived(kDocs);
    auto& log = pair->Target().Cluster().documents().Log(
        pair->Target().Cluster().server(fakecluster::Role::kDBServer, 0).server_id());
    std::atomic<bool> allArrived{false};
    const auto [watchCtx, stopWatching] = WithCancel(Background());
    std::jthread watcher([&, ctx = watchCtx, seen = log.LastIndex()] mutable {
      int left = kDocs;
      while (left > 0 && log.WaitBeyond(ctx, seen)) {
        for (const auto& c : log.Since(seen)) {
          seen = c.index;
          if (!c.data.key.starts_with("lag-")) continue;
          const int i = std::stoi(c.data.key.substr(4));
          if (arrived[i] == Clock::time_point{}) {
            arrived[i] = Clock::now();
            --left;
          }
        }
      }
      allArrived.store(left == 0);
    });
    // Ends the watcher before it is joined, also on the way out of a failure.
    const utils::Defer stop([&stopWatching] { stopWatching(); });
    auto& source = pair->Source().Cluster();
    const auto& sourceDBServer = source.server(fakecluster::Role::kDBServer, 0);
    const uint64_t feedStart = source.documents().Log(sourceDBServer.server_id()).LastIndex();
    source.journal().Clear();
    AgentMemory agent(*pair);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kDocs; i += kPerTick) {
      std::this_thread::sleep_until(next);
      for (int j = i; j < i + kPerTick; ++j) written[j] = Clock::now();
      if (!shardpair::WriteDocuments(source, kDB, kCol, fakecluster::WriteOp::kInsert, "lag-", i, i + kPerTick,
                                     kPadding)) {
        return state.SkipWithError("feed failed");
      }
      next += std::chrono::milliseconds(1);
    }
    // Comparing the shards sorts both: done once, after the last arrival,
    // so that it takes no processor from the pair while documents flow.
    if (!testutil::Eventually([&] { return allArrived.load(); }, std::chrono::minutes(2))) {
      return state.SkipWithError("arrivals missed");
    }
    watcher.join();
    agent.Stop(state);
    if (!testutil::Eventually([&] { return Converged(*pair); })) {
      return state.SkipWithError("the target did not follow");
    }
    const auto tailed = TailRequestTimes(*pair, feedStart, kDocs);
    std::vector<double> lags, waits, afters;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    for (int i = 0; i < kDocs; ++i) {
      lags.push_back(ms(arrived[i] - written[i]));
      if (tailed[i] == Clock::time_point{}) return state.SkipWithError("a document came in no tail answer");
      waits.push_back(ms(tailed[i] - written[i]));
      afters.push_back(ms(arrived[i] - tailed[i]));
    }
    ReportSpread(state, "lag", std::move(lags));
    ReportSpread(state, "tail_wait", std::move(waits));
    ReportSpread(state, "after_tail", std::move(afters));
  }
}

BENCHMARK(BM_Lag)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK(BM_InitialSync<Copy::kPair>)
    ->Name("BM_InitialSync_Pair")
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_InitialSync<Copy::kDump>)
    ->Name("BM_InitialSync_DirectDump")
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_InitialSync_PairMasters)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_InitialSync<Copy::kOverlappedDump>)
    ->Name("BM_InitialSync_DirectDumpOverlapped")
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();

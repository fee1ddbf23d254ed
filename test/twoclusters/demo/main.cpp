// twoclusters-demo: a whole synchronization between two simulated
// CorvaneDB clusters through real sync masters and workers, as the
// migration agent (the source) and the platform (the target) run it. It
// prints each step and the shards' progress while it happens: B's master
// asked to synchronize from A, every shard running with A's data, live
// writes on A following, the barrier (A read-only, every shard in sync),
// and the end (A's side removed, B inactive).
//
// When a step fails it prints the sides' last log lines (TWOCLUSTERS_LOGS
// set: all of them as they come). Exit code 0 when every step was seen within its bound, 1 otherwise.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "shardpair/pair_data.h"
#include "twoclusters/two_clusters.h"

namespace corvanesync::twoclusters {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int kDemoDocuments = 5'000;
constexpr auto kDemoStepBound = 180s;

// The context of one call.
ScopedContext Call() { return ScopedContext{WithTimeout(Background(), 60s)}; }

void Step(const std::string& text) {
  fmt::print("\n{}\n", text);
  std::fflush(stdout);
}

// Waits for `done`, printing B's progress whenever it changes.
bool Follow(TwoClusters& two, const std::function<bool(const Progress&)>& done) {
  const auto start = steady::now();
  Progress last;
  std::string failure;
  const auto observe = [&] {
    auto p = two.Observe(Call().ctx());
    if (!p) {
      failure = p.error().Message();
      return false;
    }
    failure.clear();
    last = *p;
    return done(last);
  };
  const auto describe = [&] { return failure.empty() ? last.Line() : "status not readable: " + failure; };
  const auto show = [&](const std::string& line) {
    fmt::print("  {:6.1f} s  {}\n", std::chrono::duration<double>(steady::now() - start).count(), line);
    std::fflush(stdout);
  };
  return WaitUntil(observe, kDemoStepBound, describe, show);
}

// The sides' last log lines, and the failure.
int Fail(const TwoClusters& two, const std::string& what) {
  const auto lines = two.LogTail();
  for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) fmt::print(stderr, "{}", lines[i]);
  fmt::print(stderr, "twoclusters-demo: {}\n", what);
  return 1;
}

int Run() {
  Step(
      "Cluster A (the source), with its sync master and worker as the migration agent runs them, and cluster B "
      "(the target), with a sync master and worker of its own");
  TwoClusters two({.documents = kDemoDocuments, .excludeRootUser = true});
  fmt::print(
      "A holds the databases \"shop\" and \"crm\" ({} documents in each of their 4 collections, indexes, a "
      "view each) and in \"_system\" its users, jobs and queues: {} shards in all\n",
      kDemoDocuments, SampleShardCount());
  fmt::print("A's master: {} (it refuses to become a target)\nB's master: {}\n", two.A().MasterEndpoint(),
             two.B().MasterEndpoint());

  const auto b = two.B().Client()->Master();
  Step(
      "B's master is asked to synchronize from A (POST /_api/sync); B turns read-only, A's inventory arrives, "
      "every shard gets a receive task on B and a send task on A");
  if (auto st = b->Synchronize(Call().ctx(), two.SyncRequest()); !st) return Fail(two, st.error().Message());
  const int shards = SampleShardCount();
  if (!Follow(two, [&](const Progress& p) { return p.AllRunning(shards) && p.documents.Converged(); })) {
    return Fail(two, "the shards did not all run with A's data");
  }
  const auto checksums = ChecksumDifferences(Call().ctx(), *b);
  fmt::print("B's checksum routes: {}\n", checksums.empty() ? "every shard, index set and view equal to A's"
                                                            : fmt::format("{} differ", checksums.size()));
  if (!checksums.empty()) return Fail(two, checksums.front());

  Step(
      "Live writes on A: 1,000 inserts, 1,000 replacements, 500 removals and one truncate, followed through "
      "the write-ahead logs");
  fakecluster::Cluster& a = two.A().Cluster();
  if (!shardpair::WriteDocuments(a, "shop", "orders", fakecluster::WriteOp::kInsert, "orders-", kDemoDocuments,
                                 kDemoDocuments + 1000) ||
      !shardpair::WriteDocuments(a, "crm", "contacts", fakecluster::WriteOp::kReplace, "contacts-", 0, 1000, 16) ||
      !shardpair::WriteDocuments(a, "shop", "customers", fakecluster::WriteOp::kRemove, "customers-", 0, 500) ||
      !a.documents().Truncate("crm", "notes")) {
    return Fail(two, "writing on A failed");
  }
  if (!Follow(two, [&](const Progress& p) { return p.AllRunning(shards) && p.documents.Converged(); })) {
    return Fail(two, "B did not follow A's writes");
  }

  Step(
      "The barrier (POST /_api/sync/barrier): A turns read-only, and each shard is in sync once its last "
      "changes have arrived");
  if (auto st = b->CreateSynchronizationBarrier(Call().ctx()); !st) return Fail(two, st.error().Message());
  fmt::print("A's server mode: {}\n", a.admin().Mode());
  if (!Follow(two, [&](const Progress& p) { return p.shards == shards && p.inSync == shards; })) {
    return Fail(two, "the shards were not all in sync");
  }

  Step(
      "The end (DELETE /_api/sync, A back to \"default\", B left read-only): A removes its side, B cleans up "
      "and restores its jobs and queues from what it received");
  syncapi::CancelSynchronizationRequest cancel;
  cancel.SourceServerMode = "default";
  cancel.TargetServerMode = "readonly";
  if (auto st = b->CancelSynchronization(Call().ctx(), cancel); !st) return Fail(two, st.error().Message());
  if (!Follow(two, [&](const Progress& p) { return p.status.IsInactiveOrEmpty(); })) {
    return Fail(two, "B did not become inactive");
  }
  const auto source = two.A().Client()->Master()->Status(Call().ctx(), "short");
  if (!source || !source->IsInactive()) return Fail(two, "A still has its side of the synchronization");
  fmt::print("A: no synchronization, server mode {}; B: inactive, server mode {}\n", a.admin().Mode(),
             two.B().Cluster().admin().Mode());
  // B's jobs and queues are back under their own names.
  const DocumentCounts last = CountDocuments(a, two.B().Cluster(), true, OrdinaryCollections());
  fmt::print("\nDone: {} of A's {} documents alike in B\n", last.equal, last.source);
  return last.Converged() ? 0 : 1;
}

}  // namespace
}  // namespace corvanesync::twoclusters

int main() {
  try {
    return corvanesync::twoclusters::Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "twoclusters-demo: %s\n", e.what());
    return 1;
  }
}

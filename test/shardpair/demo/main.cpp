// shardsync-demo: one shard synchronized end to end between two simulated
// CorvaneDB clusters by the real send-shard and receive-shard tasks, each
// run by a sync worker beside its cluster and routed by a stand-in master.
// It prints the target's progress while it happens: the initial
// synchronization of a target that starts partly different, a live write
// feed followed, and the shard reported in sync only once the source is
// read-only. The workers' logs go to standard error.
//
// Exit code 0 when every step was seen within its bound, 1 otherwise.
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "base/trigger/trigger.h"
#include "shardpair/pair_data.h"
#include "shardpair/shard_pair.h"

namespace corvanesync::shardpair {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDatabase = "shop";
constexpr const char* kCollection = "orders";
constexpr int kSourceDocuments = 20'000;

std::string Key(int i) { return fmt::format("o{}", i); }

// Writes documents {"_key": key, "qty": qty} with `op` in batches of 1,000.
void Write(PairSide& side, fakecluster::WriteOp op, int from, int to, int qty) {
  for (int start = from; start < to; start += 1000) {
    // Documents hold views of their members' text.
    const std::string members = fmt::format("\"qty\":{}", qty);
    std::vector<fakecluster::InputDocument> docs;
    for (int i = start; i < std::min(start + 1000, to); ++i) {
      docs.push_back({.key = Key(i), .rev = {}, .members = {members}, .error = {}});
    }
    auto written = side.Cluster().documents().Write(kDatabase, kCollection, op, docs, {});
    if (!written) throw std::runtime_error("write failed: " + written.error().errorMessage);
  }
}

std::map<std::string, std::string> Contents(PairSide& side) {
  std::map<std::string, std::string> out;
  auto docs = side.Cluster().documents().Documents(kDatabase, kCollection);
  if (!docs) throw std::runtime_error("read failed: " + docs.error().errorMessage);
  for (const auto& d : *docs) out[d.key] = d.text.View();
  return out;
}

struct Comparison {
  size_t source = 0;
  size_t equal = 0;    // source documents the target holds with the same revision and body
  size_t surplus = 0;  // target documents the source does not have
  bool converged() const { return equal == source && surplus == 0; }
};

Comparison Compare(ShardPair& pair) {
  const auto source = Contents(pair.Source());
  const auto target = Contents(pair.Target());
  Comparison c{.source = source.size()};
  for (const auto& [key, text] : target) {
    auto it = source.find(key);
    if (it == source.end()) {
      ++c.surplus;
    } else if (it->second == text) {
      ++c.equal;
    }
  }
  return c;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Looks at `done` every 200 ms for at most `bound`, printing `progress`
// whenever its text changes. False when the bound passed first.
template <class Done, class Progress>
bool WaitFor(Duration bound, Done done, Progress progress) {
  const auto start = Clock::now();
  std::string shown;
  for (;;) {
    const bool ok = done();
    std::string line = progress();
    if (line != shown) {
      fmt::print("  {:6.1f} s  {}\n", Seconds(start), line);
      std::fflush(stdout);
      shown = std::move(line);
    }
    if (ok) return true;
    if (Clock::now() - start > bound) return false;
    trigger::WaitWithContext(Background(), 200ms);
  }
}

std::vector<syncapi::SynchronizationShardStatusRequestEntry> Statuses(ShardPair& pair) {
  std::vector<syncapi::SynchronizationShardStatusRequestEntry> out;
  for (const auto& e : pair.Master().Statuses().Incoming()) {
    if (e.Database == kDatabase && e.Collection == kCollection && e.ShardIndex == 0) out.push_back(e);
  }
  return out;
}

std::string StatusText(ShardPair& pair) {
  const auto entries = Statuses(pair);
  if (entries.empty()) return "no status reported yet";
  const auto& last = entries.back().Status;
  return fmt::format("status \"{}\", in sync: {}", last.Status.String(), last.InSync ? "yes" : "no");
}

int Run() {
  fmt::print("Two simulated clusters, a sync worker beside each, one stand-in master\n");
  ShardPair pair(RealShardTasks());
  for (PairSide* side : {&pair.Source(), &pair.Target()}) {
    if (!side->Cluster().databases().Create(kDatabase) ||
        !side->Cluster().documents().CreateCollection(kDatabase, {{"name", kCollection}})) {
      throw std::runtime_error("could not create the collection");
    }
  }
  Write(pair.Source(), fakecluster::WriteOp::kInsert, 0, kSourceDocuments, 1);
  // The target already holds documents the source never had, and part of
  // the data, outdated. (Each simulated cluster numbers its revisions from
  // the same start, so the surplus goes first: the outdated documents then
  // carry other revisions than the source's, as they would for real.)
  Write(pair.Target(), fakecluster::WriteOp::kInsert, kSourceDocuments, kSourceDocuments + 500, 7);
  Write(pair.Target(), fakecluster::WriteOp::kInsert, 0, 2000, 7);
  const Comparison before = Compare(pair);
  fmt::print("source {}.{}: {} documents; target: {} of them with other content, {} the source does not have\n",
             kDatabase, kCollection, before.source, 2000, before.surplus);

  fmt::print(
      "\nInitial synchronization (send-shard task on the source's worker, receive-shard task on the target's)\n");
  if (auto started = pair.StartShardTasks(kDatabase, kCollection, 0); !started) {
    throw std::runtime_error("the master could not start the tasks: " + started.error().Message());
  }
  Comparison now;
  const auto converged = [&] {
    now = Compare(pair);
    return now.converged();
  };
  const auto progress = [&] {
    return fmt::format("target: {} of {} documents equal to the source's, {} surplus", now.equal, now.source,
                       now.surplus);
  };
  if (!WaitFor(120s, converged, progress)) return fmt::print(stderr, "the target did not converge\n"), 1;

  fmt::print("\nLive writes on the source: 2,000 inserts, 1,000 replacements, 500 removals\n");
  Write(pair.Source(), fakecluster::WriteOp::kInsert, kSourceDocuments, kSourceDocuments + 2000, 2);
  Write(pair.Source(), fakecluster::WriteOp::kReplace, 0, 1000, 3);
  Write(pair.Source(), fakecluster::WriteOp::kRemove, 1000, 1500, 0);
  if (!WaitFor(60s, converged, progress)) return fmt::print(stderr, "the target did not follow the writes\n"), 1;

  fmt::print("\nThe shard's status as the target's worker reports it to the master\n");
  const auto running = [&] {
    const auto entries = Statuses(pair);
    return !entries.empty() && entries.back().Status.Status.String() == "running";
  };
  if (!WaitFor(60s, running, [&] { return StatusText(pair); })) {
    return fmt::print(stderr, "the shard was not reported running\n"), 1;
  }

  fmt::print("\nThe source switched to read-only: in sync once an empty read-only batch arrives\n");
  SwitchToReadOnly(pair.Source().Cluster());
  const auto inSync = [&] {
    const auto entries = Statuses(pair);
    return !entries.empty() && entries.back().Status.InSync;
  };
  if (!WaitFor(60s, inSync, [&] { return StatusText(pair); })) {
    return fmt::print(stderr, "the shard was not reported in sync\n"), 1;
  }
  const Comparison last = Compare(pair);
  fmt::print("\nDone: {} documents on both sides, {} equal, {} surplus\n", last.source, last.equal, last.surplus);
  return last.converged() ? 0 : 1;
}

}  // namespace
}  // namespace corvanesync::shardpair

int main() {
  try {
    return corvanesync::shardpair::Run();
  } catch (const std::exception& e) {
    fmt::print(stderr, "shardsync-demo: {}\n", e.what());
    return 1;
  }
}

/*
 * Builds the two sides in a fixed order and then gives a test one combined view of them to poll.
 * The constructor starts and fills A, then B, and last completes the request that points B at A.
 * Observe joins what B's master reports through its client with document counts taken from both
 * clusters, and WaitUntil is the loop that callers put around such a look.
 */
#include "twoclusters/two_clusters.h"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "base/trigger/trigger.h"
#include "shardpair/side_master.h"

namespace corvanesync::twoclusters {

bool Progress::AllRunning(int expectedShards) const {
  // Both counts must match: with 11 expected, 10 running of 10 known fails, and so does 11 running
  // of 12.
  return status == syncapi::SyncStatusRunning && shards == expectedShards && running == expectedShards;
}

std::string Progress::Line() const {
  return fmt::format("{}, {} of {} shards running, {} in sync; {} of {} documents copied", status.Normalize().String(),
                     running, shards, inSync, documents.equal, documents.source);
}

TwoClusters::TwoClusters(TwoClustersOptions options) : options_(std::move(options)) {
  request_.Authentication = shardpair::AccessPackage("b");
  a_ = std::make_unique<ClusterSide>(ClusterSideOptions{.name = "a",
                                                        .excludeRootUser = options_.excludeRootUser,
                                                        .coordinators = options_.coordinators,
                                                        .agents = options_.agents,
                                                        .tasks = SendingTasks(),
                                                        .logs = aLogs_});
  if (auto seeded = options_.sampleData ? SeedSource(a_->Cluster(), options_.documents) : Ok(); !seeded) {
    // Throwing here skips the destructor body but still destroys the members already built, so A's
    // side is released.
    throw std::runtime_error("sample data: " + seeded.error().Message());
  }
  b_ = std::make_unique<ClusterSide>(ClusterSideOptions{.name = "b",
                                                        .incomingSyncAllowed = true,
                                                        .excludeRootUser = options_.excludeRootUser,
                                                        .coordinators = options_.coordinators,
                                                        .agents = options_.agents,
                                                        .masters = options_.targetMasters,
                                                        .tasks = AllTasks(),
                                                        .logs = bLogs_});
  if (auto seeded = options_.sampleData ? SeedTarget(b_->Cluster()) : Ok(); !seeded) {
    throw std::runtime_error("target data: " + seeded.error().Message());
  }
  // Needs A's side to exist, so the request is completed only here.
  request_.Source = syncapi::Endpoint{a_->MasterEndpoint()};
}

std::vector<std::string> TwoClusters::LogTail() const {
  std::vector<std::string> lines = aLogs_->Tail();
  // Tail returns its own vector, so moving the lines out leaves the kept ones intact.
  for (auto& line : bLogs_->Tail()) lines.push_back(std::move(line));
  return lines;
}

Result<Progress> TwoClusters::Observe(const Context& ctx) {
  const syncapi::SyncInfo info = CS_TRY(b_->Client()->Master()->Status(ctx, "full"));
  Progress p;
  p.status = info.Status;
  p.shards = static_cast<int>(info.Shards.size());
  // Counted after the status was fetched, so under a write load the two halves can differ by a
  // moment.
  p.documents = CountDocuments(a_->Cluster(), b_->Cluster(), options_.excludeRootUser);
  for (const auto& s : info.Shards) {
    p.running += s.Status == syncapi::SyncStatusRunning;
    p.inSync += s.InSync;
    p.shardStates[fmt::format("{}/{}/{}", s.Database, s.Collection, s.ShardIndex)] = s.Status.Normalize().String();
  }
  return p;
}

bool WaitUntil(const std::function<bool()>& done, Duration bound, Duration interval) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Looking before checking the clock gives even a zero bound one look. With a bound of 250 ms
    // and quick looks every 100 ms, the fourth, at about 300 ms, is the last.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    trigger::WaitWithContext(Background(), interval);
  }
}

}  // namespace corvanesync::twoclusters

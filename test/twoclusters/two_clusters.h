// Two simulated clusters and the sync masters and workers of both, as a
// migration runs them: cluster A with the sample data, its master as the
// agent's (incoming synchronization refused) and a worker with the
// sending tasks; cluster B, its master a target's and a worker with every
// task. The test (or the demo) then drives B's master through its REST
// API as a client does:
//
//   TwoClusters two({.documents = 40});
//   CS_CHECK(two.B().Client()->Master()->Synchronize(ctx, two.SyncRequest()));
//   WaitUntil([&] { return two.Observe(ctx).AllRunning(); }, 60s);
//
// Each side logs at info level (side_logs.h).
//
// Thread-safety: construct and destroy on one thread; the sides are
// thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "syncapi/sync_info.h"
#include "syncapi/synchronization.h"
#include "twoclusters/cluster_side.h"
#include "twoclusters/comparison.h"
#include "twoclusters/side_logs.h"

namespace corvanesync::twoclusters {

struct TwoClustersOptions {
  // A holds the sample data (sample_data.h) and B its own users; without,
  // both clusters start empty for the caller's own data.
  bool sampleData = true;
  // Documents in every ordinary sample collection of A.
  int documents = 40;
  // Both sides' workers keep the root user out of the synchronization.
  bool excludeRootUser = true;
  // Coordinators and agents of each side's cluster (cluster_side.h).
  int coordinators = 1;
  int agents = 1;
  // B's masters: with more than one, one leads and the others stand by.
  int targetMasters = 1;
};

// What B's master and the two stores show at one moment.
struct Progress {
  syncapi::SyncStatus status;
  int shards = 0;
  int running = 0;
  int inSync = 0;
  // Every shard B's master knows of, "db/col/index" -> its state.
  std::map<std::string, std::string> shardStates;
  DocumentCounts documents;

  // B's synchronization runs and so does each of `expectedShards` shards.
  bool AllRunning(int expectedShards) const;
  // "running, 11 of 11 shards running, 0 in sync; 310 of 310 documents copied"
  std::string Line() const;
};

class TwoClusters {
 public:
  // Throws std::runtime_error when a side does not start or the sample
  // data cannot be written.
  explicit TwoClusters(TwoClustersOptions options);

  ClusterSide& A() { return *a_; }
  ClusterSide& B() { return *b_; }
  const TwoClustersOptions& Options() const { return options_; }
  // The last log lines of both sides, A's first.
  std::vector<std::string> LogTail() const;

  // What a client sends to B's master to start the synchronization: A's
  // master endpoint and the access package (CA certificate, client
  // certificate and key) with which B reaches it.
  syncapi::SynchronizationRequest SyncRequest() const { return request_; }
  // B's status (with shards) and the document counts of A and B.
  Result<Progress> Observe(const Context& ctx);

 private:
  const TwoClustersOptions options_;
  syncapi::SynchronizationRequest request_;
  const std::shared_ptr<SideLogs> aLogs_ = std::make_shared<SideLogs>("a: ");
  const std::shared_ptr<SideLogs> bLogs_ = std::make_shared<SideLogs>("b: ");
  std::unique_ptr<ClusterSide> a_;
  std::unique_ptr<ClusterSide> b_;
};

// Looks at `done` every `interval` until it holds, or until `bound` has
// passed (with one last look then).
bool WaitUntil(const std::function<bool()>& done, Duration bound, Duration interval = std::chrono::milliseconds(100));

}  // namespace corvanesync::twoclusters

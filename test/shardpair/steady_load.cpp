/*
 * Runs one background thread that writes until stop_ is cancelled or a write fails, publishing its
 * progress through an atomic counter and its error through the join.
 */
#include "shardpair/steady_load.h"

#include <array>

#include "base/runtime/eventually.h"
#include "base/trigger/trigger.h"
#include "shardpair/pair_data.h"

namespace corvanesync::shardpair {

SteadyLoad::SteadyLoad(fakecluster::Cluster& cluster, std::string database, std::string collection, int hotKeys,
                       std::string prefix)
    : database_(std::move(database)),
      collection_(std::move(collection)),
      hotKeys_(hotKeys),
      prefix_(std::move(prefix)) {
  thread_ = std::jthread([this, &cluster] {
    using fakecluster::WriteOp;
    for (int n = 0; !stop_.ctx().Done().Signaled(); ++n) {
      // With 12 keys, n = 29 gives key 5 and round 2, a removal, after its insert at n = 5 and
      // replace at n = 17.
      const int key = n % hotKeys_;
      const int round = n / hotKeys_;
      const WriteOp op = std::array{WriteOp::kInsert, WriteOp::kReplace, WriteOp::kRemove}[round % 3];
      if (auto st = WriteDocuments(cluster, database_, collection_, op, prefix_, key, key + 1,
                                   static_cast<size_t>(1 + round % 5));
          !st) {
        error_ = st.error().Message();
        return;
      }
      writes_.store(n + 1);
      // The load's pace, not a wait for a condition.
      (void)trigger::WaitWithContext(stop_.ctx(), std::chrono::milliseconds(2));
    }
  });
}

std::string SteadyLoad::Stop() {
  // Cancelling first lets the join return; a second call finds nothing to join.
  stop_.cancel()();
  if (thread_.joinable()) thread_.join();
  return error_;
}

bool SteadyLoad::AwaitMore(int more) {
  const int until = writes() + more;
  // A stop also ends the wait, so the count is checked again afterwards.
  return testutil::Eventually([&] { return writes() >= until || stop_.ctx().Done().Signaled(); },
                              std::chrono::seconds(30)) &&
         writes() >= until;
}

}  // namespace corvanesync::shardpair

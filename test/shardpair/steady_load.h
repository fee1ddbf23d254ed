// A steady write load on one collection of a simulated cluster, as an
// application keeps writing while its data is synchronized: inserts,
// replaces and removes of the same few keys, one write at a time at a
// steady pace, until stopped. Key k's n-th write is an insert, a replace
// or a removal in turn, so every write is one the key's state allows, and
// each one's body differs from the one before.
//
//   SteadyLoad load(cluster, "shop", "orders");
//   ASSERT_TRUE(load.AwaitMore(10));
//   EXPECT_EQ(load.Stop(), "");
//
// Thread-safety: construct, Stop and destroy on one thread; writes() and
// AwaitMore from any thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "base/runtime/context.h"
#include "fakecluster/fakecluster.h"

namespace corvanesync::shardpair {

class SteadyLoad {
 public:
  // Writes the keys "<prefix>0" .. "<prefix><hotKeys - 1>".
  SteadyLoad(fakecluster::Cluster& cluster, std::string database, std::string collection, int hotKeys = 12,
             std::string prefix = "hot-");
  ~SteadyLoad() { Stop(); }
  SteadyLoad(const SteadyLoad&) = delete;
  SteadyLoad& operator=(const SteadyLoad&) = delete;

  // Ends the load; the failed write's error, if one failed.
  std::string Stop();
  int writes() const { return writes_.load(); }
  // Waits (up to 30 s) until `more` writes follow those made so far.
  bool AwaitMore(int more);

 private:
  const std::string database_;
  const std::string collection_;
  const int hotKeys_;
  const std::string prefix_;
  ScopedContext stop_{WithCancel(Background())};
  std::atomic<int> writes_{0};
  std::string error_;  // written by the thread, read after its join
  std::jthread thread_;
};

}  // namespace corvanesync::shardpair

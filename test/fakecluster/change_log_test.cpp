#include "fakecluster/change_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime/eventually.h"

namespace corvanesync::fakecluster {
namespace {

using Json = nlohmann::json;

std::vector<uint64_t> Indexes(const std::vector<Change<Json>>& changes) {
  std::vector<uint64_t> out;
  for (const auto& c : changes) out.push_back(c.index);
  return out;
}

TEST(ChangeLog, EntriesGetIncreasingIndexesAndAreReadFromAnyPoint) {
  ChangeLog<Json> log;
  EXPECT_EQ(log.LastIndex(), 0u);
  EXPECT_TRUE(log.Since(0).empty());
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(log.Append(Json{{"n", i}}), static_cast<uint64_t>(i));
  EXPECT_EQ(log.LastIndex(), 4u);
  EXPECT_EQ(Indexes(log.Since(0)), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(Indexes(log.Since(2)), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(Indexes(log.Since(1, 2)), (std::vector<uint64_t>{2, 3}));
  EXPECT_TRUE(log.Since(4).empty());
  EXPECT_TRUE(log.Since(99).empty());
  EXPECT_EQ(log.Since(2)[0].data, Json({{"n", 3}}));
}

// Each entry measures its "n" in bytes.
size_t N(const Json& entry) { return entry["n"].get<size_t>(); }

TEST(ChangeLog, ABoundedLogDropsItsOldestEntriesAndKeepsCounting) {
  ChangeLog<Json> log(10, &N);
  for (size_t n : {3, 3, 3}) (void)log.Append(Json{{"n", n}});
  EXPECT_EQ(Indexes(log.Since(0)), (std::vector<uint64_t>{1, 2, 3}));
  // 3 + 3 + 3 + 4 = 13 > 10: the first entry goes.
  EXPECT_EQ(log.Append(Json{{"n", 4}}), 4u);
  EXPECT_EQ(Indexes(log.Since(0)), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(Indexes(log.Since(2)), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(Indexes(log.Since(0, 1)), (std::vector<uint64_t>{2}));
  EXPECT_EQ(log.LastIndex(), 4u);
  // An entry above the bound on its own stays, the only one.
  EXPECT_EQ(log.Append(Json{{"n", 50}}), 5u);
  EXPECT_EQ(Indexes(log.Since(0)), (std::vector<uint64_t>{5}));
  EXPECT_TRUE(log.Since(5).empty());
  ScopedContext ended(WithCancel(Background()));
  ended.cancel()();
  EXPECT_TRUE(log.WaitBeyond(ended.ctx(), 4));
  EXPECT_FALSE(log.WaitBeyond(ended.ctx(), 5));
  // The next entry pushes the big one out.
  EXPECT_EQ(log.Append(Json{{"n", 1}}), 6u);
  EXPECT_EQ(Indexes(log.Since(0)), (std::vector<uint64_t>{6}));
  EXPECT_EQ(log.Since(5)[0].data, Json({{"n", 1}}));
}

TEST(ChangeLog, AWaitEndsWithTheNextEntryOrWithItsContext) {
  ChangeLog<Json> log;
  (void)log.Append(Json{{"n", 1}});
  // Already beyond: at once, even with a context that has ended.
  ScopedContext ended(WithCancel(Background()));
  ended.cancel()();
  EXPECT_TRUE(log.WaitBeyond(ended.ctx(), 0));
  EXPECT_FALSE(log.WaitBeyond(ended.ctx(), 1));

  // Whenever the writer runs, before or during the wait, the waiter sees
  // its entry.
  ScopedContext ctx(WithTimeout(Background(), std::chrono::seconds(30)));
  std::jthread writer([&] { (void)log.Append(Json{{"n", 2}}); });
  EXPECT_TRUE(log.WaitBeyond(ctx.ctx(), 1));
  EXPECT_EQ(log.LastIndex(), 2u);

  // A wait with nothing coming ends with its context.
  ScopedContext soon(WithTimeout(Background(), std::chrono::milliseconds(20)));
  EXPECT_FALSE(log.WaitBeyond(soon.ctx(), 2));
}

// Appends with nobody waiting skip the wake-up; waiters, however many and
// whenever they come, are still woken by the next entry. Several rounds,
// so that in some the waiters are asleep before the entry comes.
TEST(ChangeLog, WaitersAreWokenByTheNextEntryAfterUnwatchedAppends) {
  ChangeLog<Json> log;
  for (int i = 1; i <= 100; ++i) (void)log.Append(Json{{"n", i}});
  for (uint64_t after = 100; after < 120; ++after) {
    SCOPED_TRACE(after);
    // Ended by the test once the waiters had their bound after the entry:
    // on a busy machine the yields below take seconds, and a bound counted
    // from here would end the waits before the entry comes. A waiter that
    // only the end finds the entry for was not woken by it.
    ScopedContext ctx(WithCancel(Background()));
    std::atomic<int> started{0}, woken{0};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&] {
        ++started;
        if (log.WaitBeyond(ctx.ctx(), after)) ++woken;
      });
    }
    while (started.load() < 2) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    (void)log.Append(Json{{"n", after + 1}});
    const bool allWoken = testutil::Eventually([&] { return woken.load() == 2; });
    const int wokenByTheEntry = woken.load();
    ctx.cancel()();
    waiters.clear();  // joins
    EXPECT_EQ(wokenByTheEntry, 2);
    if (!allWoken) break;
  }
}

}  // namespace
}  // namespace corvanesync::fakecluster

/*
 * Exercises the DB-server cache along two lines: how successive health answers are merged into the
 * list, and how the log monitors end when their server reboots or leaves. Time is a manual clock,
 * so the 24 h limit is crossed by hand. The monitor tests start a listener on a monitor, feed the
 * cache an Update that ends it and then read the error the listener got; a scripted tail stands in
 * for the server's log.
 */
#include "cluster/service/dbserver_cache.h"

#include <gtest/gtest.h>

#include "cluster/access/errors.h"
#include "cluster/service/errors.h"
#include "cluster/service/logger_monitor_testing.h"

namespace corvanesync::cluster {
namespace {

using namespace testing;

ServerInfo Server(std::string id, std::string endpoint) {
  return ServerInfo{.ID = std::move(id), .Endpoint = std::move(endpoint), .HostID = {}, .Err = {}, .errorTime = {}};
}

// Marks an entry that carries an error with "!", so one comparison checks order, membership and
// error state.
std::vector<std::string> IDs(const ServersInfo& s) {
  std::vector<std::string> out;
  for (const auto& e : s) out.push_back(e.ID + (e.Err ? "!" : ""));
  return out;
}

TEST(DBServerCache, MergeKeepsFirstSeenOrderAndDropsServersGoneForMoreThanADay) {
  ManualClock clock;
  DBServerCache cache(clock);
  const logging::Logger log;
  cache.Update({Server("A", "http://a"), Server("B", "http://b"), Server("C", "http://c")}, std::nullopt, log);
  EXPECT_EQ(IDs(cache.Servers()), (std::vector<std::string>{"A", "B", "C"}));

  // A and C leave; D arrives; B moves.
  cache.Update({Server("D", "http://d"), Server("B", "http://b2")}, std::nullopt, log);
  // The new server goes to the end although the health lists it first, and the order of the answer
  // does not move B.
  EXPECT_EQ(IDs(cache.Servers()), (std::vector<std::string>{"A!", "B", "C!", "D"}));
  EXPECT_EQ(GetServerInfo(cache.Servers(), "B").first.Endpoint, "http://b2");
  EXPECT_EQ(cache.Lookup("A").error().Message(), "dbserver 'A' found with error: server is gone");
  EXPECT_TRUE(access::IsNotFound(cache.Lookup("X").error()));

  clock.Advance(std::chrono::hours(24));
  cache.Update({Server("D", "http://d"), Server("B", "http://b2")}, std::nullopt, log);
  EXPECT_EQ(IDs(cache.Servers()), (std::vector<std::string>{"A!", "B", "C!", "D"}));  // exactly a day: kept

  // B misses one answer and comes back in the next: same place, no error.
  clock.Advance(std::chrono::seconds(1));
  cache.Update({Server("D", "http://d")}, std::nullopt, log);
  // A and C have been gone for 24 h and 1 s, over the limit; B's own day starts with this answer.
  EXPECT_EQ(IDs(cache.Servers()), (std::vector<std::string>{"B!", "D"}));  // A and C dropped together
  cache.Update({Server("B", "http://b2"), Server("D", "http://d")}, std::nullopt, log);
  EXPECT_EQ(IDs(cache.Servers()), (std::vector<std::string>{"B", "D"}));
  EXPECT_EQ(cache.LastUpdate(), clock.Now());
}

class DBServerCacheMonitors : public ::testing::Test {
 protected:
  std::shared_ptr<LoggerMonitor> NewMonitor() {
    return std::make_shared<LoggerMonitor>(
        LoggerMonitor::Options{.log = {},
                               .client = tail,
                               .clusterClient = &mode,
                               .database = "shop",
                               .chunkSize = 1 << 20,
                               .dbserverTracker = std::make_shared<CountingTracker>(),
                               .clock = &RealClock()});
  }
  // Uses the one database "shop", so a repeated call with the same server and a current reboot ID
  // returns the monitor already registered.
  Result<std::shared_ptr<LoggerMonitor>> Get(const std::string& id, int64_t rebootID) {
    return cache.AddLoggerMonitor(
        id, "shop", rebootID, [&] { return NewMonitor(); }, log);
  }

  std::shared_ptr<ScriptedTail> tail = std::make_shared<ScriptedTail>();
  FixedMode mode;
  ManualClock clock;
  // Declared after the clock, which it holds by reference.
  DBServerCache cache{clock};
  logging::Logger log;
};

TEST_F(DBServerCacheMonitors, ARebootStopsTheServersMonitorsAndRefusesTheOldRebootID) {
  cache.Update({Server("A", "http://a")}, ServersKnown{{"A", {.RebootID = 3}}}, log);
  EXPECT_EQ(cache.GetRebootID("A"), std::make_pair(int64_t{3}, true));
  // Refused for want of a reboot ID: AddLoggerMonitor consults the known servers, not the health's
  // list.
  EXPECT_EQ(Get("B", 1).error().Message(), "unknown reboot ID for DB server B");

  auto monitor = Get("A", 3).value();
  EXPECT_EQ(Get("A", 3).value(), monitor);  // one per server and database
  EXPECT_EQ(cache.FindLoggerMonitor("A", "shop", 3).value(), monitor);
  TestListener l;
  l.Start(*monitor, "10");
  tail->NextCall();

  cache.Update({Server("A", "http://a")}, ServersKnown{{"A", {.RebootID = 4}}}, log);
  l.thread = {};
  ASSERT_FALSE(l.result);
  EXPECT_EQ(l.result.error().Message(), "listener got error: rebooted from 3 to 4: server was rebooted");
  EXPECT_TRUE(IsServerRebooted(l.result.error()));

  // The call succeeds with a null pointer: with no entry there is nothing to compare 3 against.
  // Once the next line registers one at 4, reboot ID 3 is refused.
  EXPECT_FALSE(cache.FindLoggerMonitor("A", "shop", 3).value());  // the entry is gone
  auto again = Get("A", 4).value();
  EXPECT_NE(again, monitor);
  auto stale = Get("A", 3);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "rebooted from 3 to 4: server was rebooted");
  tail->Answer(Chunk({}, 0));
}

TEST_F(DBServerCacheMonitors, AServerThatLeavesStopsItsMonitorsAsGone) {
  cache.Update({Server("A", "http://a")}, ServersKnown{{"A", {.RebootID = 1}}}, log);
  auto monitor = Get("A", 1).value();
  TestListener l;
  l.Start(*monitor, "10");
  tail->NextCall();
  cache.Update({}, std::nullopt, log);  // listed, as gone, for a day: the monitor keeps running
  EXPECT_EQ(cache.FindLoggerMonitor("A", "shop", 1).value(), monitor);
  // One second over a day lets the next Update drop the entry itself, and with it the monitors,
  // which stop with the error "server is gone".
  clock.Advance(std::chrono::hours(24) + std::chrono::seconds(1));
  cache.Update({}, std::nullopt, log);
  l.thread = {};
  ASSERT_FALSE(l.result);
  EXPECT_TRUE(errors::IsSentinel(l.result.error(), ErrServerIsGone()));
  tail->Answer(Chunk({}, 0));
}

}  // namespace
}  // namespace corvanesync::cluster

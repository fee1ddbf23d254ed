/*
 * Pins down the small value types of the cluster service: how the two configurations choose and
 * trim the JWT secret, how a server entry compares, ages and is built from the cluster's health,
 * and how the service's errors stay recognisable under wrapping. Each test builds its own objects,
 * so their order does not matter. The ageing test moves a manual clock, so a day passes without
 * waiting; the first test writes a file to the test's temporary directory.
 */
#include "cluster/service/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cluster/service/errors.h"
#include "cluster/service/server_info.h"

namespace corvanesync::cluster {
namespace {

TEST(MasterConfig, TheSecretFileWinsTrimmedAndAnUnreadableOneFallsBack) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "jwt-secret";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the secret is read from it.
  std::ofstream(path) << "from-file\n";
  MasterConfig withFile({"http://c1"}, "configured", path.string(), "http://me", DefaultMaxDocumentSize);
  EXPECT_EQ(withFile.GetJWTSecret(), "from-file");
  MasterConfig missing({"http://c1"}, "configured", path.string() + ".missing", "http://me", 0);
  EXPECT_EQ(missing.GetJWTSecret(), "configured");
  MasterConfig none({"http://c1"}, "configured", "", "http://me", 0);
  EXPECT_EQ(none.GetJWTSecret(), "configured");
  EXPECT_EQ(none.GetUserName(), "");
  EXPECT_EQ(none.GetPassword(), "");
}

TEST(MasterConfig, OnlyANewSecretFiresIsChanged) {
  MasterConfig c({}, "same", "", "", 0);
  c.SetJWTSecret("same");
  EXPECT_FALSE(c.IsChanged()->Signaled());
  c.SetJWTSecret(" other\n");
  EXPECT_EQ(c.GetJWTSecret(), "other");
  EXPECT_TRUE(c.IsChanged()->Signaled());
  EXPECT_FALSE(c.IsChanged()->Signaled());  // one firing, one wake-up
}

TEST(WorkerConfig, StoresTrimmedSecretsAndNeverReportsAChange) {
  WorkerConfig c({"http://c1"}, "s", "http://me", 1 << 20);
  c.SetJWTSecret("  new ");
  EXPECT_EQ(c.GetJWTSecret(), "new");
  // An empty optional, where MasterConfig hands out something to wait on, so a caller must test
  // the result before using it.
  EXPECT_FALSE(c.IsChanged().has_value());
  EXPECT_EQ(c.GetMaxDocumentSize(), 1 << 20);
}

TEST(ServerInfo, EqualityLooksAtErrorTextsButNotErrorTimes) {
  const ServerInfo a{.ID = "PRMR-1", .Endpoint = "http://a:1", .HostID = "h", .Err = {}, .errorTime = {}};
  ServerInfo b = a;
  b.errorTime = WallTime(std::chrono::hours(5));
  EXPECT_TRUE(a.IsEqual(b));
  ServerInfo gone = a, other = a;
  gone.Err = ErrServerIsGone();
  other.Err = errors::New("bad endpoint");
  EXPECT_FALSE(gone.IsEqual(other));
  EXPECT_FALSE(a.IsEqual(gone));
  ServerInfo gone2 = a;
  // A separately made error with the same text compares equal here, whereas errors::IsSentinel
  // goes by identity.
  gone2.Err = errors::New("server is gone");
  EXPECT_TRUE(gone.IsEqual(gone2));
}

TEST(ServerInfo, AnErrorIsDroppedOnlyAfterMoreThan24Hours) {
  ManualClock clock;
  ServerInfo s{.ID = "PRMR-1", .Endpoint = {}, .HostID = {}, .Err = ErrServerIsGone(), .errorTime = {}};
  // The first call finds no start time and begins counting; at exactly 24 h the entry still stays,
  // and one second more makes the call return true.
  EXPECT_FALSE(s.AdjustErrorTime(clock));
  clock.Advance(std::chrono::hours(24));
  EXPECT_FALSE(s.AdjustErrorTime(clock));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(s.AdjustErrorTime(clock));
  // Without an error the start time goes back to zero, so a later error gets a full day again.
  s.Err = {};
  EXPECT_FALSE(s.AdjustErrorTime(clock));
  EXPECT_EQ(s.errorTime, WallTime{});
}

TEST(ServerInfo, DBServersComeFromTheHealthWithTheirSchemesFixed) {
  corvanedb::ClusterHealth h;
  h.Health["PRMR-1"] = {.Endpoint = "tcp://10.0.0.1:8530", .Role = "DBServer", .HostID = "host-1"};
  h.Health["PRMR-2"] = {.Endpoint = "ssl://db2:8530", .Role = "DBServer"};
  // No host between the scheme and the port: the server stays listed, with an empty endpoint and
  // an error, instead of vanishing.
  h.Health["PRMR-3"] = {.Endpoint = "tcp://:8530", .Role = "DBServer"};
  h.Health["CRDN-1"] = {.Endpoint = "tcp://10.0.0.9:8529", .Role = "Coordinator"};
  h.Health["AGNT-1"] = {.Endpoint = "tcp://10.0.0.8:8531", .Role = "Agent"};
  const ServersInfo s = getDBServersFromHealth(h);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(GetServerInfo(s, "PRMR-1").first.Endpoint, "http://10.0.0.1:8530");
  EXPECT_EQ(GetServerInfo(s, "PRMR-1").first.HostID, "host-1");
  EXPECT_EQ(GetServerInfo(s, "PRMR-2").first.Endpoint, "https://db2:8530");
  auto [bad, found] = GetServerInfo(s, "PRMR-3");
  ASSERT_TRUE(found);
  EXPECT_EQ(bad.Endpoint, "");
  EXPECT_TRUE(bad.Err);
  EXPECT_FALSE(GetServerInfo(s, "CRDN-1").second);
}

TEST(ClusterErrors, RebootErrorsNameBothIDsAndAreRecognisedThroughWrappers) {
  const Error err = errors::Wrap(CreateRebootError(3, 4), "GetLoggerMonitor failed");
  EXPECT_EQ(err.Message(), "GetLoggerMonitor failed: rebooted from 3 to 4: server was rebooted");
  EXPECT_TRUE(IsServerRebooted(err));
  EXPECT_FALSE(IsWALLockExpired(err));
  EXPECT_TRUE(IsWALLockExpired(errors::Wrap(ErrWALLockExpired(), "error 501")));
}

}  // namespace
}  // namespace corvanesync::cluster

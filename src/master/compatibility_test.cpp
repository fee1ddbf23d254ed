/*
 * Exercises the compatibility rules through compareClusterConfigurations, starting from two
 * identical healthy configurations and changing only what a case is about. Both finding lists are
 * compared in full, so a case also fails when an unrelated rule speaks up or the order changes.
 * Two further tests cover what the table does not: the log line written for each rule group, and
 * the errors returned when a configuration cannot be fetched.
 */
#include "master/compatibility.h"

#include <functional>

#include <gtest/gtest.h>

#include "fixtures/access_client.h"
#include "syncapi/server/testing.h"

namespace corvanesync::syncmaster {
namespace {

syncapi::MasterInfo MasterAt(std::string id, std::string endpoint, std::string version) {
  return {.ID = std::move(id), .Endpoint = std::move(endpoint), .Version = std::move(version)};
}

// A cluster that meets every rule on either side of the check.
syncapi::ClusterConfiguration Healthy() {
  syncapi::ClusterConfiguration c;
  c.Version = {.Server = "corvane", .Version = "3.11.4", .License = "enterprise"};
  c.DBServersCount = 3;
  c.IsCluster = true;
  // The factor stays below the three servers, and the three shards mean that forcing solo-slab on
  // the target alone is an error unless a case lowers the count. No disk figures are set here, and
  // the empty master list keeps the version comparison out of cases that are not about masters.
  c.MaxUsedReplicationFactor = 2;
  c.MaxUsedNumberOfShards = 3;
  c.MaxReplicationFactor = 10;
  c.MastersInfo = std::vector<syncapi::MasterInfo>{};
  return c;
}

TEST(Compatibility, RuleTable) {
  using Change = std::function<void(syncapi::ClusterConfiguration & from, syncapi::ClusterConfiguration & to)>;
  // The change edits the source and target in place, and the two lists hold the exact findings
  // expected afterwards, in order.
  const struct {
    const char* name;
    Change change;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  } cases[] = {
      {"compatible", [](auto&, auto&) {}, {}, {}},
      {"higher source version and enterprise source to community target: edition first",
       [](auto& from, auto& to) {
         // The patch numbers must be compared as numbers; as text, 3.11.10 would sort before
         // 3.11.9 and the second error would be missing.
         from.Version.Version = "3.11.10";
         to.Version.Version = "3.11.9";
         to.Version.License = "community";
       },
       {"can not synchronize from enterprise version to community version",
        "target cluster has lower version \"3.11.9\" than source cluster \"3.11.10\""},
       {}},
      {"an empty edition counts as community",
       [](auto&, auto& to) { to.Version.License = ""; },
       {"can not synchronize from enterprise version to community version"},
       {}},
      {"community source to enterprise target on a higher version",
       [](auto& from, auto& to) {
         // Both differences point in the permitted direction, a richer edition and a higher
         // version on the target, so nothing is reported.
         from.Version.License = "community";
         to.Version.Version = "3.12.0";
       },
       {},
       {}},
      {"solo-slab source, regular target",
       [](auto& from, auto&) { from.ForceMevrin = true; },
       {},
       {"target cluster is not solo-slab model, but source cluster is solo-slab model"}},
      {"solo-slab target, source with single-shard collections",
       [](auto& from, auto& to) {
         to.ForceMevrin = true;
         // Lowers the count from the healthy 3 to 1, the highest value that still gives only a
         // warning.
         from.MaxUsedNumberOfShards = 1;
       },
       {},
       {"target cluster is solo-slab model, but source cluster is not solo-slab model"}},
      {"solo-slab target, source with a collection of two shards",
       [](auto& from, auto& to) {
         to.ForceMevrin = true;
         // Two is the smallest shard count that turns the warning into an error.
         from.MaxUsedNumberOfShards = 2;
       },
       {"target cluster is solo-slab model, but source cluster is not solo-slab model, and it has collection with "
        "multiple shards"},
       {}},
      {"fewer DB servers on the target than on the source and than its replication factor",
       [](auto& from, auto& to) {
         // With factor 3 and two target servers both rules of the group apply, the server count
         // being reported first.
         from.MaxUsedReplicationFactor = 3;
         to.DBServersCount = 2;
       },
       {"source cluster has more \"3\" DB servers than target cluster \"2\"",
        "source cluster uses collections with replication factor 3, but target cluster can support only 2 (number "
        "of DB Servers)"},
       {}},
      {"a solo-slab source with 3 DB servers skips the count rule but not the replication factor",
       [](auto& from, auto& to) {
         // Both sides force the model so that the sharding rule stays silent. The target's 1
         // server is then measured against the factor 2 but not against the source's 3 servers.
         from.ForceMevrin = true;
         to.ForceMevrin = true;
         to.DBServersCount = 1;
       },
       {"source cluster uses collections with replication factor 2, but target cluster can support only 1 (number "
        "of DB Servers)"},
       {}},
      {"no coordinators on either side",
       [](auto& from, auto& to) {
         from.IsCluster = false;
         to.IsCluster = false;
       },
       {"source cluster must be type of \"cluster\"", "target cluster must be type of \"cluster\""},
       {}},
      {"target without coordinators",
       [](auto&, auto& to) { to.IsCluster = false; },
       {"target cluster must be type of \"cluster\""},
       {}},
      {"masters shared by ID (the 8 hex digits Masters reports), one error per pair, named by endpoint",
       [](auto& from, auto& to) {
         // The IDs are listed in opposite order on the two sides. The errors follow the source
         // list, so s1 is paired with t2 before s2 with t1. Versions 2.19.0 and 2.19.1 differ only
         // in the patch number and add no error.
         from.MastersInfo = {
             {MasterAt("a1b2c3d4", "https://s1:8629", "2.19.0"), MasterAt("0badf00d", "https://s2:8629", "2.19.0")}};
         to.MastersInfo = {
             {MasterAt("0badf00d", "https://t1:8629", "2.19.1"), MasterAt("a1b2c3d4", "https://t2:8629", "2.19.0")}};
       },
       {"master \"https://s1:8629\" in source cluster intersects with master \"https://t2:8629\" in the target cluster",
        "master \"https://s2:8629\" in source cluster intersects with master \"https://t1:8629\" in the target "
        "cluster"},
       {}},
      {"the same endpoint under different IDs is no intersection",
       [](auto& from, auto& to) {
         // The endpoints are equal on purpose: a comparison by endpoint would report an
         // intersection here.
         from.MastersInfo = {{MasterAt("a1b2c3d4", "https://m:8629", "2.19.0")}};
         to.MastersInfo = {{MasterAt("d4c3b2a1", "https://m:8629", "2.19.0")}};
       },
       {},
       {}},
      {"source masters on 1.4.0 and 1.5.2 are two versions even against a 1.4.0 target",
       [](auto& from, auto& to) {
         // The first source version equals the target's, so the error can only come from the
         // source having two versions.
         from.MastersInfo = {{MasterAt("00000001", "s1", "1.4.0"), MasterAt("00000002", "s2", "1.5.2")}};
         to.MastersInfo = {{MasterAt("00000003", "t1", "1.4.0")}};
       },
       {"source CorvaneSync masters versions \"[1.4.0 1.5.2]\" are incompatible with target CorvaneSync masters "
        "versions \"[1.4.0]\""},
       {}},
      {"later versions are compared with the first only, so one can be listed twice",
       [](auto& from, auto& to) {
         // 1.5.1 would be accepted next to 1.5.0, but it is measured against 1.4.0 and therefore
         // listed as well.
         from.MastersInfo = {{MasterAt("00000001", "s1", "1.4.0"), MasterAt("00000002", "s2", "1.5.0"),
                              MasterAt("00000003", "s3", "1.5.1")}};
         to.MastersInfo = {{MasterAt("00000004", "t1", "1.4.0")}};
       },
       {"source CorvaneSync masters versions \"[1.4.0 1.5.0 1.5.1]\" are incompatible with target CorvaneSync masters "
        "versions \"[1.4.0]\""},
       {}},
      {"masters on 1.4.0 and 1.4.7 on both sides agree",
       [](auto& from, auto& to) {
         // Each side shrinks to its first version, 1.4.0 for the source and 1.4.7 for the target,
         // and those two share major and minor number.
         from.MastersInfo = {{MasterAt("00000001", "s1", "1.4.0"), MasterAt("00000002", "s2", "1.4.7")}};
         to.MastersInfo = {{MasterAt("00000003", "t1", "1.4.7"), MasterAt("00000004", "t2", "1.4.0")}};
       },
       {},
       {}},
      {"different minor versions on the two sides",
       [](auto& from, auto& to) {
         // Each side is consistent in itself, so only the comparison between the sides can fail.
         from.MastersInfo = {{MasterAt("00000001", "s1", "1.4.0")}};
         to.MastersInfo = {{MasterAt("00000002", "t1", "1.5.0")}};
       },
       {"source CorvaneSync masters versions \"[1.4.0]\" are incompatible with target CorvaneSync masters versions "
        "\"[1.5.0]\""},
       {}},
      {"one side without masters: no version comparison",
       [](auto& from, auto& to) {
         from.MastersInfo = {{MasterAt("00000001", "s1", "1.4.0")}};
         // Removes the list instead of emptying it, which covers the fallback to an empty list in
         // compareClusterConfigurations.
         to.MastersInfo.reset();
       },
       {},
       {}},
      {"source using more than the target has free",
       [](auto& from, auto& to) {
         // Used space is 4.0 minus 2.5, so 1.5 GB against 1.0 GB free. The target's total of 9.0
         // GB matters only in that it is not zero.
         from.DiskSpaceTotal = 4'000'000'000;
         from.DiskSpaceFree = 2'500'000'000;
         to.DiskSpaceTotal = 9'000'000'000;
         to.DiskSpaceFree = 1'000'000'000;
       },
       {},
       {"source disk usage (1.5 GB) is higher than target free disk space (1.0 GB)"}},
      {"any unreported disk figure silences the disk rule",
       [](auto& from, auto& to) {
         from.DiskSpaceTotal = 4'000'000'000;
         from.DiskSpaceFree = 2'500'000'000;
         // The other figures are those of the case before, which would bring the warning; the zero
         // total alone silences it.
         to.DiskSpaceTotal = 0;
         to.DiskSpaceFree = 1'000'000'000;
       },
       {},
       {}},
  };
  auto log = logging::NewLogger({});
  for (const auto& c : cases) {
    // Both configurations are built anew for each case, so no change carries over into the next.
    syncapi::ClusterConfiguration from = Healthy();
    syncapi::ClusterConfiguration to = Healthy();
    c.change(from, to);
    const compatibilityFindings found = compareClusterConfigurations(log, from, to);
    EXPECT_EQ(found.errors, c.errors) << c.name;
    EXPECT_EQ(found.warnings, c.warnings) << c.name;
  }
}

TEST(Compatibility, EachRuleGroupIsLoggedWithItsFigures) {
  // The test keeps its own pointer to the writer so that it can read the lines after the logger, a
  // temporary, is gone.
  auto lines = std::make_shared<logging::MemoryWriter>();
  syncapi::ClusterConfiguration from = Healthy();
  // Set only to give the last log line a figure to show. The returned findings are not looked at.
  from.DiskSpaceTotal = 1'500'000'000;
  compareClusterConfigurations(logging::NewLogger({{.writer = lines}}), from, Healthy());
  const std::vector<std::string> got = lines->Lines();
  const char* const want[] = {
      "Checking synchronization for CorvaneDB versions",
      "Checking synchronization for CorvaneDB sharding model",
      "Checking synchronization for number of DB servers",
      "Checking synchronization for type of deployments",
      "Checking synchronization for CorvaneSync masters intersection and version compatibility",
      "Checking synchronization for disk size",
  };
  // Must be fatal: the loop and the checks after it index into the lines and would read past the
  // end if some were absent.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(want[i]), std::string::npos) << got[i];
  EXPECT_NE(got[0].find("\"toVersion\":\"3.11.4\""), std::string::npos) << got[0];
  EXPECT_NE(got[5].find("\"fromDiskSpaceTotal\":\"1.5 GB\""), std::string::npos) << got[5];
}

TEST(Compatibility, AnUnreachableConfigurationIsTheCheckOwnError) {
  auto cluster = access::testing::StartCluster();
  auto local = access::InitCorvaneDBClient(
                   {.Auth = std::make_shared<access::testing::TestAuth>("s1"), .Endpoints = cluster->endpoints()})
                   .value();
  server::testing::RecordingMaster source;
  server::testing::RecordingMaster target;
  // With the source failing, the check ends at its first request and the message carries a single
  // prefix.
  source.fail = errors::New("source down");
  auto failed = checkCompatibility(Background(), logging::NewLogger({}), source, target, *local);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to get source configuration: source down");

  // Clearing the source's error lets the check get as far as the target. Its masters are the first
  // thing asked there, so the message gains two prefixes, the outer from checkCompatibility and
  // the inner from GetClusterConfiguration.
  source.fail = Error();
  target.fail = errors::New("masters down");
  failed = checkCompatibility(Background(), logging::NewLogger({}), source, target, *local);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to get target configuration: failed to get target CorvaneSync masters: masters down");
}

}  // namespace
}  // namespace corvanesync::syncmaster

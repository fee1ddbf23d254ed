// The compatibility rules, the target deployment's facts and the size text.
#include "app/migration/deployment_info.h"

#include <gtest/gtest.h>

#include "data/v1/data.pb.h"

namespace corvanesync::migration {
namespace {

constexpr int64_t GiB = int64_t{1} << 30;

// Passes every rule against Remote(), so a case fails only through what it changes. The disk usage
// equals the target's volumes exactly, which puts the baseline on the edge: one more byte breaks
// the rule.
LocalDeploymentInfo Local() {
  return {.Version = "3.11.2",
          .DBServersCount = 3,
          .DiskUsage = 10 * GiB,
          .MaxUsedReplicationFactor = 2,
          .MaxUsedNumberOfShards = 10};
}

// The growth limit of 0 selects the volume rule; cases that set a limit switch to the other disk
// rule.
RemoteDeploymentInfo Remote() {
  return {.Ready = true,
          .Name = "target",
          .Version = "3.11.2",
          .Model = "flexible",
          .DBServersCount = 3,
          .TotalDiskSpaceAvailable = 10 * GiB,
          .MaxTotalDiskSpaceAvailable = 0,
          .MaxNumberOfShards = 1000};
}

// Each case changes a fresh pair of matching facts and compares the whole message list, so an
// extra message or a different order fails just as a missing one does.
TEST(CheckDeploymentCompatibility, EachRuleInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must stay without captures; their auto
    // parameters take their types from this signature.
    void (*change)(LocalDeploymentInfo&, RemoteDeploymentInfo&);
    std::vector<std::string> want;
  };
  // The pair 3.11.10 and 3.11.2 shows that version parts compare as numbers; compared as text,
  // 3.11.10 would come first and pass.
  const std::vector<Case> cases = {
      {"equal facts pass", [](auto&, auto&) {}, {}},
      {"newer local version",
       [](auto& l, auto&) { l.Version = "3.11.10"; },
       {"Target deployment should have the same (3.11.10) or newer version of CorvaneDB. Got '3.11.2'"}},
      {"newer remote version passes", [](auto&, auto& r) { r.Version = "3.12.0"; }, {}},
      {"developer model",
       [](auto&, auto& r) { r.Model = "developer"; },
       {"Target deployment has model 'developer' which is not supported"}},
      {"solo-slab with replication",
       [](auto& l, auto& r) {
         // The factor stays at the baseline's 2, which is what the model rule objects to. Three
         // remote DB servers satisfy both the count and the factor rule, so one message remains.
         l.DBServersCount = 1;
         r.Model = "mevrin";
       },
       {"Target deployment has solo-slab model, but local cluster uses replication factor 2"}},
      {"solo-slab without replication passes",
       [](auto& l, auto& r) {
         // Factor 1 is the highest that the model rule lets through.
         l.MaxUsedReplicationFactor = 1;
         r.Model = "mevrin";
       },
       {}},
      {"zero remote DB servers fail the count, not the factor",
       [](auto&, auto& r) { r.DBServersCount = 0; },
       {"Target deployment has less DB servers running (0) than required (3)"}},
      {"factor above the remote count",
       [](auto& l, auto& r) {
         // Both sides have 2 DB servers, so the count rule passes and only the factor rule, 3
         // against 2, can fail.
         l.DBServersCount = 2;
         l.MaxUsedReplicationFactor = 3;
         r.DBServersCount = 2;
       },
       {"Local deployment uses collections with replication factor 3, but target deployment can support only 2"}},
      {"shards",
       [](auto& l, auto&) { l.MaxUsedNumberOfShards = 1001; },
       {"Local deployment uses collections with number of shards 1001, but target deployment can support only 1000.\n"
        "Please contact CorvaneDB Support to start migration with manually-adjusted configuration for your target "
        "deployment."}},
      {"disk above the volumes",
       [](auto& l, auto&) { l.DiskUsage = 10 * GiB + 1; },
       {"Target deployment has less available disk space (10.0 GiB) than required (10.0 GiB)"}},
      {"the growth limit replaces the volumes",
       [](auto& l, auto& r) {
         // Twice the 10 GiB of volumes, yet it passes: usage equal to the limit is accepted and
         // the volumes are not consulted.
         l.DiskUsage = 20 * GiB;
         r.MaxTotalDiskSpaceAvailable = 20 * GiB;
       },
       {}},
      {"disk above the growth limit",
       [](auto& l, auto& r) {
         // The 100 GiB of volumes would hold the data; the message shows that the limit decides
         // even when it is the lower figure.
         l.DiskUsage = 30 * GiB;
         r.TotalDiskSpaceAvailable = 100 * GiB;
         r.MaxTotalDiskSpaceAvailable = 20 * GiB;
       },
       {"Local requires at least 30.0 GiB disk space, but target deployment can be scaled only up to 20.0 GiB"}},
      {"four DB servers, factor 3, 1200 shards against solo-slab with three",
       [](auto& l, auto& r) {
         // Breaks three rules at once to pin their order: model, DB-server count, shards. Factor 3
         // against three remote DB servers still passes, so the factor rule adds nothing.
         l.DBServersCount = 4;
         l.MaxUsedReplicationFactor = 3;
         l.MaxUsedNumberOfShards = 1200;
         r.Model = "mevrin";
       },
       {"Target deployment has solo-slab model, but local cluster uses replication factor 3",
        "Target deployment has less DB servers running (3) than required (4)",
        "Local deployment uses collections with number of shards 1200, but target deployment can support only 1000.\n"
        "Please contact CorvaneDB Support to start migration with manually-adjusted configuration for your target "
        "deployment."}},
  };
  for (const auto& c : cases) {
    LocalDeploymentInfo local = Local();
    RemoteDeploymentInfo remote = Remote();
    c.change(local, remote);
    EXPECT_EQ(CheckDeploymentCompatibility(local, remote), c.want) << c.name;
  }
}

TEST(HumanReadableSize, Units) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {-5, "-5 B"},           {0, "0 B"},
      {1023, "1023 B"},       {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},      {1048575, "1024.0 KiB"},
      {10 * GiB, "10.0 GiB"}, {int64_t{1} << 60, "1.0 EiB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(humanReadableSize(bytes), want) << bytes;
}

// Uses a mixed server list in which the lowest version, the DB-server count and the byte sum each
// depend on different entries.
TEST(CreateRemoteDeploymentInfo, LowestVersionDBServersAndGrowthLimit) {
  ::corvanedb::cloud::data::v1::Deployment d;
  d.set_name("target");
  d.mutable_model()->set_model("flexible");
  d.mutable_status()->set_ready(true);
  auto addServer = [&](const char* type, const char* version, int64_t bytes) {
    auto* s = d.mutable_status()->add_servers();
    s->set_type(type);
    s->set_version(version);
    // With zero bytes the volume message stays unset, which must read as a total of 0.
    if (bytes > 0) s->mutable_data_volume_info()->set_total_bytes(bytes);
  };
  // The higher version comes first, so 3.10.9 has to replace a value already taken, and the later
  // 3.11.2 entries must not displace it.
  addServer("Coordinator", "3.11.2", 0);
  addServer("Dbserver", "3.10.9", 100);
  addServer("Dbserver", "3.11.2", 0);
  // The lower-case type is not counted and its 1000 bytes are left out: three DB servers remain
  // with 100 + 0 + 20 = 120 bytes.
  addServer("dbserver", "3.11.2", 1000);
  addServer("Dbserver", "3.11.2", 20);

  RemoteDeploymentInfo info = createRemoteDeploymentInfo(d);
  EXPECT_TRUE(info.Ready);
  EXPECT_EQ(info.Name, "target");
  EXPECT_EQ(info.Model, "flexible");
  EXPECT_EQ(info.Version.String(), "3.10.9");
  EXPECT_EQ(info.DBServersCount, 3);
  EXPECT_EQ(info.TotalDiskSpaceAvailable, 120);
  EXPECT_EQ(info.MaxTotalDiskSpaceAvailable, 0) << "no auto-size settings";
  EXPECT_EQ(info.MaxNumberOfShards, 1000);

  // Only the node size changes: 100 GiB times the three counted DB servers gives 300 GiB.
  d.mutable_disk_auto_size_settings()->set_maximum_node_disk_size(100);
  EXPECT_EQ(createRemoteDeploymentInfo(d).MaxTotalDiskSpaceAvailable, 300 * GiB);

  // A record with no fields set has no servers to loop over and must still convert.
  EXPECT_FALSE(createRemoteDeploymentInfo({}).Ready);
}

}  // namespace
}  // namespace corvanesync::migration

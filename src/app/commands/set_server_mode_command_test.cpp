// `set-server-mode` against the simulated cluster, run as a child process.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/child_run_testing.h"
#include "fakecluster/fakecluster.h"

namespace corvanesync::cmd {
namespace {

using testing::ChildRun;
using testing::Contains;
using testing::TempDir;

using testing::kExe;

// A simulated cluster with one coordinator and a known JWT secret. The command runs as a child
// process, while the test looks at the cluster's mode and journal directly.
struct LocalCluster {
  LocalCluster() {
    fakecluster::ClusterOptions opts;
    opts.coordinators = 1;
    opts.agents = 0;
    opts.jwt_secret = "cluster-secret";
    cluster = fakecluster::Cluster::Start(opts).value();
  }
  // Puts the command name in front of `args` and passes the endpoint through the environment, so
  // the cases need no --source.endpoint.
  ChildRun Run(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    args.insert(args.begin(), "set-server-mode");
    env.push_back("CORVANESYNC_SOURCE_ENDPOINT=" + cluster->endpoints().front());
    return ChildRun(dir, kExe, args, env);
  }
  // Tells "no change was requested" apart from "the mode ended as it began", which Mode() alone
  // cannot show.
  uint64_t ModeChanges() const {
    return cluster->journal()
        .Entries(
            [](const fakecluster::JournalEntry& e) { return e.method == "PUT" && e.path == "/_admin/server/mode"; })
        .size();
  }

  TempDir dir;
  std::unique_ptr<fakecluster::Cluster> cluster;
};

TEST(SetServerModeCommand, SwitchesTheClusterToReadOnlyAndBack) {
  LocalCluster local;
  // The secret from a file with a line end; a PID file that is left alone.
  ASSERT_TRUE(os::WriteFile(local.dir.File("jwt"), "cluster-secret\n", 0600));
  // The command accepts --pid-file but must neither lock nor rewrite the file, so its content is
  // compared after the run.
  ASSERT_TRUE(os::WriteFile(local.dir.File("other.pid"), "12345", 0644));
  auto run = local.Run({"--source.jwt-secret", local.dir.File("jwt"), "--source.server-mode", "readonly", "--pid-file",
                        local.dir.File("other.pid")});
  ASSERT_EQ(run.ExitCode(), 0) << run.Output();
  EXPECT_EQ(local.cluster->admin().Mode(), "readonly");
  const std::string out = run.Output();
  EXPECT_TRUE(Contains(out, "server mode control")) << out;
  // Compares positions in the output: connecting must be logged before the change, and the change
  // before "Done.".
  EXPECT_LT(out.find("Establishing connection to local cluster..."), out.find("Changing server mode to readonly"));
  EXPECT_LT(out.find("Changing server mode to readonly"), out.find("Done."));
  EXPECT_FALSE(Contains(out, "cluster-secret"));
  EXPECT_EQ(os::ReadFile(local.dir.File("other.pid")).value_or(""), "12345");

  // Runs on the cluster just made read-only, since a fresh one already reports "default". The
  // secret comes from the environment this time, which covers the other way of giving it.
  auto back = local.Run({"--source.server-mode", "default"}, {"CORVANESYNC_SOURCE_JWTSECRET=cluster-secret"});
  ASSERT_EQ(back.ExitCode(), 0) << back.Output();
  EXPECT_EQ(local.cluster->admin().Mode(), "default");
}

// Each case has exactly one fault and is otherwise complete, so the expected message can come only
// from the check meant. "ReadOnly" is among them because the mode is matched with its case.
TEST(SetServerModeCommand, RefusesBadInputBeforeAnyRequest) {
  LocalCluster local;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--source.jwtSecret", "cluster-secret"}, "Value for --source.server-mode must be 'readonly' or 'default'"},
      {{"--source.jwtSecret", "cluster-secret", "--source.server-mode", "ReadOnly"},
       "Value for --source.server-mode must be 'readonly' or 'default'"},
      {{"--source.server-mode", "readonly"}, "Cluster JWT secret is not provided or empty"},
      {{"--source.jwt-secret", local.dir.File("missing"), "--source.server-mode", "readonly"},
       "Failed to read cluster JWT secret from the file given by --source.jwt-secret"},
      {{"--source.jwtSecret", "cluster-secret", "--source.server-mode", "readonly", "extra"},
       R"(Expected no arguments, got ["extra"])"},
  };
  for (const auto& c : cases) {
    auto run = local.Run(c.args);
    EXPECT_EQ(run.ExitCode(), 1) << c.message;
    const std::string out = run.Output();
    EXPECT_TRUE(Contains(out, c.message)) << out;
    // Holds for each refusal, because the command logs its start-up line before it checks
    // anything.
    EXPECT_LT(out.find("server mode control"), out.find(c.message)) << "the start-up line comes first";
  }
  // Counted once after all the runs, so a change request from any case would show here.
  EXPECT_EQ(local.ModeChanges(), 0u);
  EXPECT_EQ(local.cluster->admin().Mode(), "default");
}

// Covers an endpoint that is not given, which the flag check refuses, and a secret that only the
// cluster can refuse.
TEST(SetServerModeCommand, WithoutAnEndpointOrWithAWrongSecretItFails) {
  LocalCluster local;
  // Starts the child directly, because LocalCluster::Run would add the endpoint variable.
  auto noEndpoint =
      ChildRun(local.dir, kExe, {"set-server-mode", "--source.jwtSecret", "x", "--source.server-mode", "readonly"});
  EXPECT_EQ(noEndpoint.ExitCode(), 1);
  EXPECT_TRUE(Contains(noEndpoint.Output(), "Must provide at least one --source.endpoint")) << noEndpoint.Output();

  // A wrong secret is not empty, so it passes the flag checks and fails later. Only the exit code,
  // the absence of "Done." and the unchanged mode are checked, not the wording of the error.
  auto refused = local.Run({"--source.jwtSecret", "wrong-secret", "--source.server-mode", "readonly"});
  EXPECT_EQ(refused.ExitCode(), 1);
  EXPECT_FALSE(Contains(refused.Output(), "Done.")) << refused.Output();
  EXPECT_EQ(local.cluster->admin().Mode(), "default");
}

}  // namespace
}  // namespace corvanesync::cmd

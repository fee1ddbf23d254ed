// `status` against the simulated platform, run as a child process.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/child_run_testing.h"
#include "app/commands/migration_command.h"
#include "app/commands/status_monitor.h"
#include "fakeplatform/fakeplatform.h"

namespace corvanesync::cmd {
namespace {

using fakeplatform::FakePlatform;
using fakeplatform::Scenario;
using fakeplatform::Step;
using testing::ChildRun;
using testing::Contains;
using testing::TempDir;

using testing::kExe;
// Distinctive enough to be searched for in the output and in the process's command line.
constexpr char kSecret[] = "s3cret-value";

// A simulated platform with a started replication that goes through
// `progress`, one value per read, and the environment that reaches it.
struct Platform {
  // With `compatible` false the platform rejects the tool's version, which should end a run before
  // it logs in.
  explicit Platform(std::vector<float> progress, bool compatible = true) {
    Scenario scenario;
    scenario.compatible = compatible;
    scenario.downloadURL = "https://get.example/tool";
    scenario.apiSecret = kSecret;
    scenario.record.set_deployment_id(scenario.deploymentID);
    scenario.record.set_started(true);
    // Tests that poll for longer than their list rely on the last value being served again, as
    // with the single 1.0 of an endless watch.
    for (float p : progress) scenario.steps.push_back({.phase = "In-Progress", .progress = p});
    fake = std::move(FakePlatform::Start(std::move(scenario)).value());
    // The child is pointed to this file by Env(), so it must exist before the first Run().
    EXPECT_TRUE(os::WriteFile(dir.File("ca.pem"), fake->CACertificate(), 0644));
  }
  // The secret travels in the environment, never on the command line.
  std::vector<std::string> Env() const {
    return {"CORVANE_GRAPH_API_KEY=test-key",
            std::string("CORVANE_GRAPH_API_SECRET=") + kSecret,
            "CORVANE_GRAPH_DEPLOYMENT_ID=test-deployment",
            "CORVANE_GRAPH_API_ENDPOINT=" + fake->Endpoint(),
            std::string(kExtraCAFileVariable) + "=" + dir.File("ca.pem"),
            "CORVANESYNC_AGENT_PID_FILE=" + dir.File("agent.pid")};
  }
  // Each call starts a new process against the same platform, so call counts add up over the runs
  // of one test.
  ChildRun Run(std::vector<std::string> args) const { return ChildRun(dir, kExe, args, Env()); }

  // Declared before `fake`, so it is ready when the constructor writes the certificate, and it is
  // destroyed after the platform.
  TempDir dir;
  std::unique_ptr<FakePlatform> fake;
};

// Looks through the whole output for the API secret and for the token text, so that a leak into
// any log line fails the test.
void ExpectNoSecrets(const ChildRun& run) {
  EXPECT_FALSE(Contains(run.Output(), kSecret));
  EXPECT_FALSE(Contains(run.Output(), "token-test-key-1"));
}

// The platform runs the migration and no agent runs on this host: the
// status says so, no more, and what resumes it.
TEST(StatusCommand, PrintsTheCurrentStatusOnce) {
  Platform platform({0.5});
  auto run = platform.Run({"status"});
  EXPECT_EQ(run.ExitCode(), 0) << run.Output();
  for (const char* line : {"Establishing connection to CorvaneGraph at 127.0.0.1:", "Migration agent is not running.",
                           "Fetching CorvaneGraph deployment migration info...",
                           "The platform runs the migration, but no migration agent of this deployment runs on this "
                           "host. Unless one runs elsewhere, nothing is copied: run 'start' to resume the migration.",
                           "Current status:\n    Phase: In-Progress\n    Progress: 50%"}) {
    EXPECT_TRUE(Contains(run.Stderr(), line)) << line << "\n" << run.Stderr();
  }
  ExpectNoSecrets(run);
  EXPECT_EQ(platform.fake->Unauthenticated(), 0);
  // Exactly one read: the status that is printed is the one already fetched for the warning about
  // a missing agent.
  EXPECT_EQ(platform.fake->Calls(fakeplatform::kGetDeploymentReplication), 1);
}

// Without a watch the flag only changes the exit code. Progress 0.5 is not all in sync, so the run
// ends with 1; progress 1.0 ends with 0.
TEST(StatusCommand, ReturnAllInSyncSetsTheExitCode) {
  Platform halfway({0.5});
  auto run = halfway.Run({"status", "--return-all-in-sync"});
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_TRUE(Contains(run.Stderr(), "Not all shards are in sync")) << run.Stderr();

  Platform inSync({1.0});
  auto done = inSync.Run({"status", "--return-all-in-sync"});
  EXPECT_EQ(done.ExitCode(), 0) << done.Output();
  EXPECT_TRUE(Contains(done.Stderr(), "Progress: 100%")) << done.Stderr();
}

// The first two reads give 0.5, so the stop condition fails and the monitor waits five seconds
// after each. The third gives 1.0 and ends the watch after the final one-second pause, about
// eleven seconds in all.
TEST(StatusCommand, WatchWithReturnAllInSyncEndsOnceProgressReachesOne) {
  Platform platform({0.5, 0.5, 1.0});
  auto run = platform.Run({"status", "--watch", "--return-all-in-sync"});
  EXPECT_EQ(run.ExitCode(), 0) << run.Output();
  EXPECT_TRUE(Contains(run.Stderr(), "Monitoring synchronization status in real-time:")) << run.Stderr();
  // Not a terminal: time-stamped lines whenever the text changed.
  EXPECT_TRUE(Contains(run.Stdout(), " Phase: In-Progress\nProgress: 50%\n")) << run.Stdout();
  EXPECT_TRUE(
      Contains(run.Stdout(), " Phase: In-Progress\nProgress: 100%\nYou can use 'stop' command to finish migration\n"))
      << run.Stdout();
  // The monitor has its own first read, but the command has already made one before it, so the
  // three values are used up by one read ahead of the watch and two within it.
  EXPECT_EQ(platform.fake->Calls(fakeplatform::kGetDeploymentReplication), 3);
  ExpectNoSecrets(run);
}

// Being in sync is no reason to stop unless --return-all-in-sync is given too, so only the signal
// ends this run. Its exit code is 0 because an interruption is not an error to the monitor.
TEST(StatusCommand, WatchAloneRunsUntilInterrupted) {
  Platform platform({1.0});
  auto run = platform.Run({"status", "--watch"});
  ASSERT_TRUE(run.WaitForOutput("You can use 'stop' command to finish migration"));
  // All in sync, and still polling.
  ASSERT_TRUE(
      testing::EventuallyFromChild([&] { return platform.fake->Calls(fakeplatform::kGetDeploymentReplication) >= 3; }));
  ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kInterrupt));
  EXPECT_EQ(run.ExitCode(), 0) << run.Output();
  EXPECT_TRUE(Contains(run.Output(), "Received signal: interrupt")) << run.Output();
}

// Waiting for the first progress text ensures that the flags have been parsed and the login made
// before the command line is read back.
TEST(StatusCommand, ASecretGivenOnTheCommandLineLeavesTheProcessList) {
  Platform platform({0.5});
  auto env = platform.Env();
  // With the variable gone, the flag is the only source of the secret, so reaching a status shows
  // that its value was taken before it was masked.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("CORVANE_GRAPH_API_SECRET="); });
  ChildRun run(platform.dir, kExe, {"status", "--watch", std::string("--corvane-graph.api-secret=") + kSecret}, env);
  ASSERT_TRUE(run.WaitForOutput("Progress: 50%"));
  // On Linux this file shows the arguments as they stand in the process's memory now, so an
  // overwritten argument appears in its masked form.
  const auto cmdline = os::ReadFile(fmt::format("/proc/{}/cmdline", run.pid()));
  ASSERT_TRUE(cmdline);
  EXPECT_FALSE(Contains(*cmdline, kSecret)) << *cmdline;
  EXPECT_TRUE(Contains(*cmdline, "--corvane-graph.api-secret=xxxx"));
  ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kInterrupt));
  EXPECT_EQ(run.ExitCode(), 0) << run.Output();
  ExpectNoSecrets(run);
}

// The interrupted monitor returns its last status, here 0.5, as a normal outcome. The check after
// the watch then finds it not in sync, which turns the exit code into 1.
TEST(StatusCommand, AnInterruptedWatchChecksTheLastStatusSeen) {
  Platform platform({0.5});
  auto run = platform.Run({"status", "--watch", "--return-all-in-sync"});
  ASSERT_TRUE(run.WaitForOutput("Progress: 50%"));
  ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kInterrupt));
  EXPECT_EQ(run.ExitCode(), 1) << run.Output();
  EXPECT_TRUE(Contains(run.Stderr(), "Not all shards are in sync")) << run.Stderr();
}

TEST(StatusCommand, AnIncompatibleToolStopsBeforeTheLogin) {
  Platform platform({0.5}, false);
  auto run = platform.Run({"status"});
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_TRUE(Contains(run.Stderr(),
                       "API compatibility check failed: this tool is not compatible with the current API. Please get "
                       "the latest version from https://get.example/tool"))
      << run.Stderr();
  // The whole journal is compared, so a login or any other call after the version check would fail
  // the test.
  EXPECT_EQ(platform.fake->Journal(), (std::vector<std::string>{"GetLatestVersion"}));
}

// The awaited line is printed after the command's own first fetch. Armed any earlier, the failure
// could hit that fetch, whose error is reported without the text about monitoring.
TEST(StatusCommand, AFailedFetchWhileWatchingIsFatal) {
  Platform platform({0.5});
  auto run = platform.Run({"status", "--watch"});
  ASSERT_TRUE(run.WaitForOutput("Monitoring synchronization status in real-time:"));
  // An internal error is not a refused token, so the monitor passes it on without trying a new
  // login.
  platform.fake->FailNext(fakeplatform::kGetDeploymentReplication, platformapi::Code::kInternal, "boom");
  EXPECT_EQ(run.ExitCode(), 1) << run.Output();
  EXPECT_TRUE(Contains(run.Stderr(), "While monitoring synchronization status")) << run.Stderr();
  EXPECT_TRUE(Contains(run.Stderr(),
                       "GetDeploymentReplication failed. id=test-deployment: rpc error: code = Internal "
                       "desc = boom"))
      << run.Stderr();
}

// Covers both ways out of a refused token: a login that succeeds keeps the same watch running, and
// one that fails ends it with the login's own error.
TEST(StatusCommand, AWatchLogsInAgainWhenItsTokenExpiresAndEndsOnlyWhenALoginCannotMendIt) {
  Platform platform({0.5});
  auto run = platform.Run({"status", "--watch"});
  ASSERT_TRUE(run.WaitForOutput("Progress: 50%")) << run.Output();
  const auto calls = [&](std::string_view method) { return platform.fake->Calls(method); };
  // Taken before the tokens expire, as the base from which later reads are counted.
  const int reads = calls(fakeplatform::kGetDeploymentReplication);

  platform.fake->ExpireTokens();
  // The next poll is refused; a new login mends it and the watch goes on.
  ASSERT_TRUE(testing::EventuallyFromChild([&] {
    // The second login is the mending one. Should refused reads be counted, the refused one, its
    // retry and a later poll make three, so the watch is seen to go on past the retry.
    return calls(fakeplatform::kAuthenticateAPIKey) == 2 && calls(fakeplatform::kGetDeploymentReplication) >= reads + 3;
  })) << run.Output();
  EXPECT_TRUE(Contains(run.Stderr(), "The platform no longer accepts the access token. Logging in again..."))
      << run.Stderr();

  // A key revoked meanwhile: the new login fails, and that ends the watch.
  platform.fake->FailNext(fakeplatform::kAuthenticateAPIKey, platformapi::Code::kPermissionDenied, "key revoked");
  // Tokens expire only after the login failure is armed. The other way round, a poll in between
  // could log in successfully and the run would not end.
  platform.fake->ExpireTokens();
  EXPECT_EQ(run.ExitCode(), 1) << run.Output();
  EXPECT_TRUE(Contains(run.Stderr(), "While monitoring synchronization status")) << run.Stderr();
  EXPECT_TRUE(Contains(run.Stderr(), "could not authenticate key ID test-key")) << run.Stderr();
  EXPECT_TRUE(Contains(run.Stderr(), "key revoked")) << run.Stderr();
  // One login at the start, one that mended the watch and one that was refused: a failed login is
  // not tried again.
  EXPECT_EQ(calls(fakeplatform::kAuthenticateAPIKey), 3);
  ExpectNoSecrets(run);
}

// Rounding comes before the split into units, so 59.6 seconds becomes 60 and then "1m0s", never
// "60s". An hour with no minutes still writes them, as in "1h0m5s".
TEST(FormatElapsed, WritesEveryUnitBelowTheFirst) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {Duration::zero(), "0s"},
      {std::chrono::milliseconds(45'400), "45s"},
      {std::chrono::milliseconds(59'600), "1m0s"},
      {std::chrono::seconds(120), "2m0s"},
      {std::chrono::seconds(3605), "1h0m5s"},
  };
  for (const auto& [elapsed, text] : cases) EXPECT_EQ(FormatElapsed(elapsed), text);
}

// The 125 seconds appear as "2m5s" only with the console argument set. The hint needs a status
// that is both all in sync and in progress, so the other two statuses each lack it.
TEST(MonitorProgressText, ShowsElapsedTimeOnAConsoleAndTheStopHintOnlyWhenInSyncAndRunning) {
  const migration::DeploymentReplicationStatus running{.Started = true, .Progress = 1, .Phase = "In-Progress"};
  const migration::DeploymentReplicationStatus almost{.Started = true, .Progress = 0.999f, .Phase = "In-Progress"};
  const migration::DeploymentReplicationStatus stopping{.Progress = 1, .Phase = "Stopping"};
  const std::string hint = "\nYou can use 'stop' command to finish migration";
  EXPECT_EQ(MonitorProgressText(running, std::chrono::seconds(125), true),
            "2m5s\nPhase: In-Progress\nProgress: 100%" + hint);
  EXPECT_EQ(MonitorProgressText(running, std::chrono::seconds(125), false),
            "Phase: In-Progress\nProgress: 100%" + hint);
  // 0.999 is shown as 99%, cut off and not rounded, so the text does not claim 100% while shards
  // are still out of sync.
  EXPECT_EQ(MonitorProgressText(almost, Duration::zero(), false), "Phase: In-Progress\nProgress: 99%");
  EXPECT_EQ(MonitorProgressText(stopping, Duration::zero(), false), "Phase: Stopping\nProgress: 100%");
  // An empty status is what the display has to show until the first fetch has returned.
  EXPECT_EQ(MonitorProgressText({}, Duration::zero(), true), "0s\nNot started");
}

}  // namespace
}  // namespace corvanesync::cmd

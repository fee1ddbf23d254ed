// `stop` against the simulated platform with a stand-in agent, run as a
// child process.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "app/commands/child_run_testing.h"
#include "app/commands/migration_command.h"
#include "base/utils/defer.h"
#include "fakeplatform/fakeplatform.h"

namespace corvanesync::cmd {
namespace {

using fakeplatform::FakePlatform;
using fakeplatform::Scenario;
using fakeplatform::Step;
using testing::ChildRun;
using testing::Contains;
using testing::EventuallyFromChild;
using testing::TempDir;

using testing::kExe;
using testing::kStub;

// A started replication at `progress`, and a running stand-in agent (run
// from `agentBin`) of the deployment `agentDeployment`.
struct StoppableMigration {
  explicit StoppableMigration(float progress, std::vector<Step> afterStop = {}, const std::string& agentBin = kStub,
                              const std::string& agentDeployment = "test-deployment") {
    Scenario scenario;
    scenario.record.set_deployment_id(scenario.deploymentID);
    scenario.record.set_started(true);
    scenario.steps = {{.phase = "In-Progress", .progress = progress}};
    if (!afterStop.empty()) scenario.afterStop = std::move(afterStop);
    fake = std::move(FakePlatform::Start(std::move(scenario)).value());
    EXPECT_TRUE(os::WriteFile(dir.File("ca.pem"), fake->CACertificate(), 0644));
    // Like the real agent, it holds its deployment's lock beside its CA.
    const std::string certs = dir.File("tmp/corvanesync-migration_" + agentDeployment);
    EXPECT_TRUE(os::MkdirAll(certs, 0700));
    auto pid = os::StartProcess(
        {.path = agentBin,
         .args = {"run-agent", "--pid-file", dir.File("agent.pid"), "--server.client-cafile", certs + "/tls-ca.crt"}});
    EXPECT_TRUE(pid);
    agent = pid.value_or(0);
    // This test is the stand-in's parent: unreaped, an ended stand-in stays
    // a zombie, which a stop command takes for a running agent and waits
    // out its whole termination timeout for. The system reaps a real agent
    // (its control process has ended), so this one is reaped as it ends.
    if (agent > 0) {
      reaper = std::jthread([this] { (void)os::WaitProcess(reaping.ctx(), agent); });
    }
    // The stand-in writes its dump once it holds the lock.
    EXPECT_TRUE(EventuallyFromChild([&] { return os::ReadFile(dir.File("agent.pid.dump")).has_value(); }));
  }
  ~StoppableMigration() {
    if (AgentRuns()) (void)os::SendSignal(agent, os::Signal::kKill);
    // Killed, the stand-in ends at once and the reaper with it; the
    // cancellation bounds the reaper's wait should it not.
    (void)EventuallyFromChild([&] { return !AgentRuns(); });
    reaping.cancel()();
  }
  bool AgentRuns() const { return os::ProcessExists(agent).value_or(false); }
  ChildRun Run(std::vector<std::string> args, const std::string& command = "stop") const {
    args.insert(args.begin(), command);
    return ChildRun(dir, kExe, args,
                    {"CORVANE_GRAPH_API_KEY=test-key", "CORVANE_GRAPH_API_SECRET=test-secret",
                     "CORVANE_GRAPH_DEPLOYMENT_ID=test-deployment", "CORVANE_GRAPH_API_ENDPOINT=" + fake->Endpoint(),
                     std::string(kExtraCAFileVariable) + "=" + dir.File("ca.pem"),
                     "CORVANESYNC_AGENT_PID_FILE=" + dir.File("agent.pid"), "CORVANESYNC_MIGRATION_BIN=" + kStub,
                     "TMPDIR=" + dir.File("tmp")});
  }

  TempDir dir;
  std::unique_ptr<FakePlatform> fake;
  os::Pid agent = 0;
  ScopedContext reaping{WithCancel(Background())};
  std::jthread reaper;
};

TEST(StopCommand, WalksOptionsStopStoppingCompletedThenEndsTheAgent) {
  StoppableMigration m(1.0);
  auto run = m.Run({"--source.server-mode", "readonly"});
  ASSERT_EQ(run.ExitCode(), 0) << run.Output();
  const std::string out = run.Output();
  const std::vector<std::string> order = {
      "Setting cancellation options (EnsureInSync=true, SourceServerMode=readonly) ...",
      "Waiting for cancellation options to be updated...",
      "Stopping deployment migration...",
      "Waiting for migration to transit into Stopping phase...",
      "Deployment migration currently is stopping. Waiting for completion...",
      "Migration have been finished. Result: Completed",
      "Migration agent process is still running, PID " + std::to_string(m.agent) + ". Stopping...",
      "Done."};
  size_t at = 0;
  for (const auto& line : order) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << out;
    at = found;
  }
  EXPECT_TRUE(EventuallyFromChild([&] { return !m.AgentRuns(); }));
  const auto record = m.fake->Record();
  EXPECT_FALSE(record.started());
  EXPECT_FALSE(record.cancelation_options().data_consistency_not_required());
  EXPECT_TRUE(record.cancelation_options().make_source_deployment_read_only());
}

// The deployment's agent is found by the deployment's lock: given another
// PID file, `stop` still ends it and never says that none runs.
TEST(StopCommand, EndsTheDeploymentsAgentGivenAnotherPIDFile) {
  StoppableMigration m(0.5);
  auto run = m.Run({"--abort", "--agent.pid-file", m.dir.File("other.pid")});
  ASSERT_EQ(run.ExitCode(), 0) << run.Output();
  EXPECT_TRUE(
      Contains(run.Output(), fmt::format("Migration agent process is still running, PID {}. Stopping...", m.agent)))
      << run.Output();
  EXPECT_FALSE(Contains(run.Output(), "Migration agent is not running.")) << run.Output();
  EXPECT_TRUE(EventuallyFromChild([&] { return !m.AgentRuns(); }));
}

// Two deployments' agents may share the default PID file: the one it names
// for another deployment is left alone, and said to be.
TEST(StopCommand, LeavesAnotherDeploymentsAgentOnASharedPIDFileAlone) {
  StoppableMigration m(0.5, {}, kStub, "other-deployment");
  auto run = m.Run({"--abort"});
  ASSERT_EQ(run.ExitCode(), 0) << run.Output();
  EXPECT_TRUE(Contains(run.Output(), fmt::format("The PID file {} names the migration agent of another deployment "
                                                 "(PID {}); it is left alone.",
                                                 m.dir.File("agent.pid"), m.agent)))
      << run.Output();
  EXPECT_TRUE(Contains(run.Output(), "Migration agent is not running.")) << run.Output();
  EXPECT_TRUE(m.AgentRuns());
}

TEST(StopCommand, BelowFullProgressItRefusesWithoutAbortAndStopsAtOnceWithIt) {
  StoppableMigration m(0.5);
  auto refused = m.Run({});
  EXPECT_EQ(refused.ExitCode(), 1);
  EXPECT_TRUE(Contains(refused.Output(),
                       "The migration is still in progress: 50.00 shards are in sync. To abort migration use stop "
                       "command with --abort flag."))
      << refused.Output();
  EXPECT_EQ(m.fake->Calls(fakeplatform::kUpdateDeploymentReplication), 0);
  EXPECT_TRUE(m.AgentRuns());

  auto aborted = m.Run({"--abort"});
  ASSERT_EQ(aborted.ExitCode(), 0) << aborted.Output();
  EXPECT_FALSE(Contains(aborted.Output(), "Waiting for completion")) << aborted.Output();
  EXPECT_TRUE(Contains(aborted.Output(), "Done."));
  EXPECT_TRUE(EventuallyFromChild([&] { return !m.AgentRuns(); }));
  EXPECT_TRUE(m.fake->Record().cancelation_options().data_consistency_not_required());
}

TEST(StopCommand, AFailedStopOrAWrongModeEndsWithExitCodeOne) {
  StoppableMigration m(1.0, {{.phase = "Stopping", .progress = 1}, {.phase = "Failed", .progress = 1}});
  auto wrongMode = m.Run({"--source.server-mode", "ReadOnly"});
  EXPECT_EQ(wrongMode.ExitCode(), 1);
  EXPECT_TRUE(Contains(wrongMode.Output(), "Value for --source.server-mode must be 'readonly' or 'default\n"))
      << wrongMode.Output();
  EXPECT_FALSE(Contains(wrongMode.Output(), "Starting corvanesync-migration")) << "before the start-up line";

  auto failed = m.Run({});
  EXPECT_EQ(failed.ExitCode(), 1);
  EXPECT_TRUE(Contains(failed.Output(),
                       "There were errors while stopping migration. Start migration again to ensure consistency."))
      << failed.Output();
  EXPECT_TRUE(Contains(failed.Output(), "Done.")) << "the agent is ended first";
}

// Runs stop until it prints `waitLine`, interrupts it and checks that it
// ends with exit code 1 and `report` (a format taking the agent's PID),
// the agent still running.
void ExpectInterruptedStop(const StoppableMigration& m, const std::string& waitLine, const std::string& report) {
  auto run = m.Run({});
  ASSERT_TRUE(run.WaitForOutput(waitLine)) << run.Output();
  ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kInterrupt));
  EXPECT_EQ(run.ExitCode(), 1) << run.Output();
  EXPECT_TRUE(Contains(run.Output(), fmt::format(fmt::runtime(report), m.agent))) << run.Output();
  EXPECT_FALSE(Contains(run.Output(), "Migration have been finished")) << run.Output();
  EXPECT_FALSE(Contains(run.Output(), "Done.")) << run.Output();
  EXPECT_TRUE(m.AgentRuns());
}

TEST(StopCommand, AnInterruptedWaitForStoppingSaysWhatStillRuns) {
  // The platform never leaves In-Progress once asked to stop.
  StoppableMigration m(1.0, {{.phase = "In-Progress", .progress = 1}});
  ExpectInterruptedStop(
      m, "Waiting for migration to transit into Stopping phase...",
      "Interrupted while waiting for the migration to transit into Stopping phase. The replication on the platform is "
      "in phase In-Progress and the migration agent still runs with PID {}. Run 'stop' again to finish the "
      "migration.");
}

TEST(StopCommand, AnInterruptedWaitForCompletionSaysWhatStillRunsAndAStopAgainFinishes) {
  StoppableMigration m(1.0, {{.phase = "Stopping", .progress = 1}});
  ExpectInterruptedStop(m, "Waiting for completion...",
                        "Interrupted while waiting for the migration to complete. The replication on the platform is "
                        "in phase Stopping and the migration agent still runs with PID {}. Run 'stop' again to finish "
                        "the migration.");

  // Once the platform has stopped, the stop that the report names ends it.
  m.fake->SetSteps({{.phase = "Completed", .progress = 1}});
  auto again = m.Run({});
  EXPECT_EQ(again.ExitCode(), 0) << again.Output();
  EXPECT_TRUE(Contains(again.Output(), "Done.")) << again.Output();
  EXPECT_TRUE(EventuallyFromChild([&] { return !m.AgentRuns(); }));
}

TEST(StopCommand, AnAgentRunFromAnotherCopyOfTheExecutableIsRecognisedByItsLock) {
  TempDir copies;
  const std::string copy = copies.File("another-copy");
  ASSERT_TRUE(std::filesystem::copy_file(kStub, copy));
  StoppableMigration m(1.0, {}, copy);
  const std::string pid = std::to_string(m.agent);

  auto status = m.Run({}, "status");
  EXPECT_EQ(status.ExitCode(), 0) << status.Output();
  EXPECT_TRUE(Contains(status.Output(), "Migration agent is running. PID: " + pid)) << status.Output();

  auto stop = m.Run({});
  EXPECT_EQ(stop.ExitCode(), 0) << stop.Output();
  EXPECT_TRUE(Contains(stop.Output(), "Migration agent process is still running, PID " + pid + ". Stopping..."))
      << stop.Output();
  EXPECT_TRUE(EventuallyFromChild([&] { return !m.AgentRuns(); }));
}

// `status --watch` asks after the agent on every poll: killed, it is not
// drawn over as progress, and a wait for all shards in sync ends.
TEST(StatusCommand, AWatchEndsOnceTheAgentItFoundHasEnded) {
  StoppableMigration m(0.5);
  auto run = m.Run({"--watch", "--return-all-in-sync"}, "status");
  ASSERT_TRUE(run.WaitForOutput("Monitoring synchronization status in real-time:")) << run.Output();
  ASSERT_TRUE(os::SendSignal(m.agent, os::Signal::kKill));
  EXPECT_EQ(run.ExitCode(), 1) << run.Output();
  EXPECT_TRUE(Contains(run.Output(), fmt::format("The migration agent (PID {}) has ended while the platform runs the "
                                                 "migration: nothing is copied any more. Run 'start' to resume the "
                                                 "migration.",
                                                 m.agent)))
      << run.Output();
}

TEST(StopCommand, ARunAgentProcessThatDoesNotHoldTheLockIsNotTheAgent) {
  StoppableMigration m(1.0);
  // A second stand-in holds a lock of its own; the agent's PID file is
  // made to name it.
  auto other = os::StartProcess({.path = kStub, .args = {"run-agent", "--pid-file", m.dir.File("other.pid")}});
  ASSERT_TRUE(other);
  ASSERT_TRUE(EventuallyFromChild([&] { return os::ReadFile(m.dir.File("other.pid.dump")).has_value(); }));
  utils::Defer end{[&] {
    (void)os::SendSignal(*other, os::Signal::kKill);
    (void)os::WaitProcess(Background(), *other, testing::kChildBound);
  }};
  ASSERT_TRUE(os::SendSignal(m.agent, os::Signal::kTerminate));
  ASSERT_TRUE(EventuallyFromChild([&] { return !m.AgentRuns(); }));
  ASSERT_TRUE(os::WriteFile(m.dir.File("agent.pid"), std::to_string(*other), 0644));

  auto status = m.Run({}, "status");
  EXPECT_EQ(status.ExitCode(), 0) << status.Output();
  EXPECT_TRUE(Contains(status.Output(), "Migration agent is not running.")) << status.Output();
}

}  // namespace
}  // namespace corvanesync::cmd

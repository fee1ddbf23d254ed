// `start` against the simulated cluster and platform with a stand-in agent,
// run as a child process.
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/commands/child_run_testing.h"
#include "app/commands/migration_command.h"
#include "app/migration/agent.h"
#include "base/os/listening.h"
#include "base/utils/defer.h"
#include "base/utils/strings.h"
#include "fakecluster/fakecluster.h"
#include "fakeplatform/fakeplatform.h"

namespace corvanesync::cmd {
namespace {

using fakeplatform::FakePlatform;
using fakeplatform::Scenario;
using testing::ChildRun;
using testing::Contains;
using testing::EventuallyFromChild;
using testing::TempDir;

using testing::kExe;
using testing::kStub;
const std::string kProbe = CMDPROBE_BIN;
constexpr int64_t kTiB = int64_t{1} << 40;

// Lines of `text` must appear in this order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& line : lines) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found + line.size();
  }
}

// A local cluster of two DB servers and a platform whose deployment is
// ready for it; the replication starts with the first start request and
// shows its forwarder endpoint from the first read on.
struct Migration {
  explicit Migration(Scenario scenario = Defaults()) {
    fakecluster::ClusterOptions opts;
    opts.coordinators = 1;
    opts.agents = 0;
    opts.dbservers = 2;
    opts.jwt_secret = "cluster-secret";
    cluster = fakecluster::Cluster::Start(opts).value();
    EXPECT_TRUE(cluster->databases().Create("shop"));
    EXPECT_TRUE(cluster->documents().CreateCollection("shop", {{"name", "orders"}, {"numberOfShards", 3}}));
    fake = std::move(FakePlatform::Start(std::move(scenario)).value());
    EXPECT_TRUE(os::WriteFile(dir.File("ca.pem"), fake->CACertificate(), 0644));
    EXPECT_TRUE(os::WriteFile(dir.File("jwt"), "cluster-secret\n", 0600));
    EXPECT_TRUE(os::MkdirAll(dir.File("tmp"), 0700));
  }
  ~Migration() {
    // Only the agent itself: a PID file left by one that ended may name
    // another process by now.
    if (const os::Pid pid = Agent(); pid > 0 && migration::isMigrationAgent(pid, dir.File("run/agent.pid"))) {
      (void)os::SendSignal(pid, os::Signal::kKill);
    }
  }
  // Another platform in the place of the first.
  void Restart(Scenario scenario) {
    fake = std::move(FakePlatform::Start(std::move(scenario)).value());
    EXPECT_TRUE(os::WriteFile(dir.File("ca.pem"), fake->CACertificate(), 0644));
  }
  static Scenario Defaults() {
    Scenario s;
    s.record.set_deployment_id(s.deploymentID);
    s.deployment = fakeplatform::ReadyDeployment("target", 3, "3.11.4", kTiB);
    s.forwarderAfterReads = 0;
    s.afterStart = {{.phase = "In-Progress", .progress = 0.25}};
    return s;
  }

  // What every command of a migration on this platform is given.
  std::vector<std::string> PlatformEnv() const {
    return {"CORVANE_GRAPH_API_KEY=test-key",
            "CORVANE_GRAPH_API_SECRET=test-secret",
            "CORVANE_GRAPH_DEPLOYMENT_ID=test-deployment",
            "CORVANE_GRAPH_API_ENDPOINT=" + fake->Endpoint(),
            std::string(kExtraCAFileVariable) + "=" + dir.File("ca.pem"),
            "CORVANESYNC_AGENT_PID_FILE=" + dir.File("run/agent.pid"),
            "CORVANESYNC_MIGRATION_BIN=" + kStub};
  }
  // `start` with `args`, of the executable `exe`; run through `launcher`
  // (an executable and its arguments, to which `exe` and the arguments are
  // added) when one is given.
  ChildRun Run(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {},
               const std::vector<std::string>& launcher = {}, const std::string& exe = kExe) const {
    // The stand-in agent's master and worker listen there, so that `start`
    // finds them; tests beside this one have agents of their own.
    if (std::ranges::find(args, "--agent.master-port") == args.end()) {
      args.insert(args.end(), {"--agent.master-port", std::to_string(masterPort)});
    }
    if (std::ranges::find(args, "--agent.worker-port") == args.end()) {
      args.insert(args.end(), {"--agent.worker-port", std::to_string(workerPort)});
    }
    args.insert(args.begin(), "start");
    std::vector<std::string> env = PlatformEnv();
    env.push_back("CORVANESYNC_SOURCE_ENDPOINT=" + cluster->endpoints().front());
    env.push_back("CORVANESYNC_SOURCE_JWT_SECRET=" + dir.File("jwt"));
    env.push_back("TMPDIR=" + dir.File("tmp"));
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    if (launcher.empty()) return ChildRun(dir, exe, args, env);
    std::vector<std::string> all(launcher.begin() + 1, launcher.end());
    all.push_back(exe);
    all.insert(all.end(), args.begin(), args.end());
    return ChildRun(dir, launcher.front(), all, env);
  }

  // A stand-in agent of `deployment` on the shared PID file, with its CA in
  // that deployment's access package, as `start` would have launched it,
  // and `more` arguments.
  Result<os::Pid> StartStandInAgent(const std::string& deployment, const std::vector<std::string>& more = {}) const {
    const std::string package = dir.File("tmp/corvanesync-migration_" + deployment);
    CS_CHECK(os::MkdirAll(dir.File("run"), 0755));
    CS_CHECK(os::MkdirAll(package, 0700));
    std::vector<std::string> args = {"run-agent", "--pid-file", dir.File("run/agent.pid"), "--server.client-cafile",
                                     package + "/tls-ca.crt"};
    args.insert(args.end(), more.begin(), more.end());
    return os::StartProcess({.path = kStub, .args = args});
  }
  // Another `start`'s agent takes the deployment and its ports while a
  // `start`, which has found no agent, waits for the replication record
  // (held by fake->HoldRecordReads() before its run): the stand-in's PID
  // once it listens on both ports, the reads released; 0 when it did not.
  os::Pid AgentTakesTheDeploymentMeanwhile() const {
    if (!EventuallyFromChild([&] { return fake->Calls(fakeplatform::kGetDeploymentReplication) >= 1; })) return 0;
    auto other = StartStandInAgent("test-deployment", Ports());
    const bool listens =
        other && EventuallyFromChild([&] {
          return os::ListensOn(*other, masterPort).value_or(false) && os::ListensOn(*other, workerPort).value_or(false);
        });
    fake->ReleaseRecordReads();
    return listens ? *other : 0;
  }
  // The arguments that give an agent this migration's ports.
  std::vector<std::string> Ports() const {
    return {"--server.master-port", std::to_string(masterPort), "--server.worker-port", std::to_string(workerPort)};
  }

  // An executable script `name` with `body` after its first line: an
  // executable that stands in for the agent in its place.
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string path = dir.File(name);
    EXPECT_TRUE(os::WriteFile(path, "#!/bin/sh\n" + body, 0755));
    return path;
  }

  // The agent named by the PID file, 0 when none.
  os::Pid Agent() const {
    const auto text = os::ReadFile(dir.File("run/agent.pid"));
    return text ? static_cast<os::Pid>(std::atoi(text->c_str())) : 0;
  }
  // The agent named by the PID file once an agent other than `previous` has
  // locked it and written its whole dump: the launch returns before the
  // agent is up, and a busy machine may take a while. 0 when none is.
  os::Pid WaitForAgent(os::Pid previous = 0) const {
    os::Pid pid = 0;
    EventuallyFromChild([&] {
      pid = Agent();
      const auto dump = Dump();
      return pid > 0 && pid != previous && !dump.empty() && dump.back().starts_with("CORVANESYNC_CLUSTER_JWTSECRET=");
    });
    return pid;
  }
  std::string Package(const std::string& file) const {
    return os::ReadFile(dir.File("tmp/corvanesync-migration_test-deployment/" + file)).value_or("<missing>");
  }
  // The stand-in agent's record of its arguments and secret variables.
  std::vector<std::string> Dump() const {
    const std::string text = os::ReadFile(dir.File("run/agent.pid.dump")).value_or("");
    auto lines = utils::Split(text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return {lines.begin(), lines.end()};
  }

  TempDir dir;
  std::unique_ptr<fakecluster::Cluster> cluster;
  std::unique_ptr<FakePlatform> fake;
  const int masterPort = os::testing::UnusedLoopbackPort();
  const int workerPort = os::testing::UnusedLoopbackPort();
};

TEST(StartCommand, CheckOnlyPreparesTheAccessPackageAndAsksNothingOfThePlatform) {
  Migration m;
  auto run = m.Run({"--check-only"});
  ASSERT_EQ(run.ExitCode(), 0) << run.Output();
  ExpectInOrder(run.Output(),
                {"Starting corvanesync-migration control process", "Establishing connection to local cluster...",
                 "Fetching info about local cluster...", "Fetching CorvaneGraph deployment info...",
                 "Found remote deployment 'target'", "Checking specified deployment for compatibility...",
                 "Preparing TLS certificates access package...",
                 "--check-only flag was provided. The deployments are compatible. Exiting."});
  EXPECT_EQ(m.fake->Calls(fakeplatform::kGetDeploymentReplication), 0);
  EXPECT_EQ(m.fake->Calls(fakeplatform::kUpdateDeploymentReplication), 0);
  EXPECT_TRUE(Contains(m.Package("tls-ca.crt"), "BEGIN CERTIFICATE"));
  EXPECT_TRUE(Contains(m.Package("tls.keyfile"), "PRIVATE KEY"));
  EXPECT_EQ(m.Agent(), 0);
  EXPECT_FALSE(Contains(run.Output(), "cluster-secret"));
}

// A listen host beyond loopback is said on the operator's terminal, not
// only in the agent's log.
TEST(StartCommand, SaysWhenTheAgentIsToListenBeyondLoopback) {
  Migration m;
  auto wide = m.Run({"--check-only", "--agent.listen-host", "0.0.0.0"});
  ASSERT_EQ(wide.ExitCode(), 0) << wide.Output();
  EXPECT_TRUE(Contains(wide.Stderr(),
                       "WRN --agent.listen-host 0.0.0.0 is not a loopback address: the agent's sync "
                       "master and worker listen there in plain HTTP, reachable from the network."))
      << wide.Stderr();
  auto loopback = m.Run({"--check-only"});
  ASSERT_EQ(loopback.ExitCode(), 0) << loopback.Output();
  EXPECT_FALSE(Contains(loopback.Output(), "is not a loopback address")) << loopback.Output();
}

TEST(StartCommand, StartsTheReplicationLaunchesTheAgentThenJoinsItAndRefusesAnotherPackage) {
  Migration m;
  auto first = m.Run({"--watch=false", "--agent.worker.max-initial-sync-tasks", "4", "--log.level", "debug"});
  ASSERT_EQ(first.ExitCode(), 0) << first.Output();
  const os::Pid agent = m.WaitForAgent();
  ASSERT_GT(agent, 0);
  ExpectInOrder(
      first.Output(),
      {"Checking if migration agent is already running...", "Fetching CorvaneGraph deployment migration info...",
       "Sending CorvaneGraph request to start migration...", "Waiting for migration phase to update...",
       "CorvaneGraph deployment migration have been initiated.", "Migration agent is not running.", "Starting agent...",
       "Migration agent have started. PID: " + std::to_string(agent), "Status watching stopped.",
       "Be aware that underlying agent process still running. PID: " + std::to_string(agent)});
  const auto record = m.fake->Record();
  EXPECT_TRUE(record.started());
  const std::string ca = m.Package("tls-ca.crt");
  const std::string keyfile = m.Package("tls.keyfile");
  EXPECT_EQ(record.certificate_pem(), ca);
  EXPECT_EQ(record.tls_keyfile(), keyfile);
  const std::vector<std::string> want = {kStub,
                                         "run-agent",
                                         "--log.color=false",
                                         "--log.level",
                                         "debug",
                                         "--log.file",
                                         "",
                                         "--pid-file",
                                         m.dir.File("run/agent.pid"),
                                         "--corvane-graph.api-endpoint",
                                         m.fake->Endpoint(),
                                         "--server.master-port",
                                         std::to_string(m.masterPort),
                                         "--server.worker-port",
                                         std::to_string(m.workerPort),
                                         "--server.host",
                                         "127.0.0.1",
                                         "--server.client-cafile",
                                         m.dir.File("tmp/corvanesync-migration_test-deployment/tls-ca.crt"),
                                         "--server.forwarder-endpoint",
                                         m.fake->Forwarder().URL(),
                                         "--cluster.exclude-root-user=true",
                                         "--worker.max-initial-sync-tasks",
                                         "4",
                                         "--cluster.endpoint",
                                         m.cluster->endpoints().front(),
                                         "CORVANESYNC_CORVANE_GRAPH_API_KEY=test-key",
                                         "CORVANESYNC_CORVANE_GRAPH_API_SECRET=test-secret",
                                         "CORVANESYNC_CLUSTER_JWTSECRET=cluster-secret"};
  EXPECT_EQ(m.Dump(), want);

  // The second run joins: no request, no new agent, the package reused
  // byte for byte; Ctrl+C ends its watch without failure.
  auto second = m.Run({});
  ASSERT_TRUE(second.WaitForOutput("Monitoring synchronization status in real-time:")) << second.Output();
  ASSERT_TRUE(os::SendSignal(second.pid(), os::Signal::kInterrupt));
  ASSERT_EQ(second.ExitCode(), 0) << second.Output();
  ExpectInOrder(second.Output(),
                {"Migration agent is already running! PID: " + std::to_string(agent),
                 "Monitoring synchronization status in real-time:", "Status watching stopped.",
                 "Be aware that underlying agent process still running. PID: " + std::to_string(agent)});
  EXPECT_FALSE(Contains(second.Output(), "Starting agent...")) << second.Output();
  EXPECT_EQ(m.fake->Calls(fakeplatform::kUpdateDeploymentReplication), 1);
  EXPECT_EQ(m.Agent(), agent);
  EXPECT_EQ(m.Package("tls-ca.crt"), ca);
  EXPECT_EQ(m.Package("tls.keyfile"), keyfile);

  // An incomplete package is made anew, which no longer matches the one
  // the running replication was started with.
  ASSERT_TRUE(os::RemoveFile(m.dir.File("tmp/corvanesync-migration_test-deployment/tls.keyfile")));
  auto third = m.Run({"--watch=false"});
  EXPECT_EQ(third.ExitCode(), 1);
  EXPECT_TRUE(Contains(third.Output(),
                       "Migration to CorvaneGraph platform is already running, but with different access package. "
                       "Please wait for it to finish, then start new migration."))
      << third.Output();
  EXPECT_NE(m.Package("tls-ca.crt"), ca);
  EXPECT_FALSE(Contains(third.Output(), "Migration agent is already running!")) << "before the agent is touched";
  EXPECT_EQ(m.fake->Calls(fakeplatform::kUpdateDeploymentReplication), 1);
  EXPECT_TRUE(os::ProcessExists(agent).value_or(false));
}

TEST(StartCommand, WatchesUntilTheReplicationIsFinishedByAStopFromElsewhere) {
  Migration m;
  auto start = m.Run({});
  ASSERT_TRUE(start.WaitForOutput("Monitoring synchronization status in real-time:")) << start.Output();
  const os::Pid agent = m.WaitForAgent();
  ASSERT_GT(agent, 0);
  ChildRun stop(m.dir, kExe, {"stop", "--abort"}, m.PlatformEnv());
  ASSERT_EQ(stop.ExitCode(), 0) << stop.Output();
  ASSERT_EQ(start.ExitCode(), 0) << start.Output();
  ExpectInOrder(start.Output(), {"Monitoring synchronization status in real-time:",
                                 "Replication have been finished. Result: Completed", "Done."});
  EXPECT_FALSE(Contains(start.Output(), "Status watching stopped.")) << start.Output();
  EXPECT_FALSE(Contains(start.Output(), "Migration agent process still running")) << "stop ended it";
}

// The agent it launched ends while the migration runs: start says how
// (here the signal that killed it) and that start resumes the migration.
TEST(StartCommand, AnAgentEndingWhileTheMigrationRunsIsToldWithHowItEnded) {
  Migration m;
  auto start = m.Run({});
  ASSERT_TRUE(start.WaitForOutput("Monitoring synchronization status in real-time:")) << start.Output();
  const os::Pid agent = m.WaitForAgent();
  ASSERT_GT(agent, 0);
  ASSERT_TRUE(os::SendSignal(agent, os::Signal::kKill));
  EXPECT_EQ(start.ExitCode(), 1) << start.Output();
  ExpectInOrder(start.Output(), {fmt::format("The migration agent (PID {}) ended: signal 9 (SIGKILL).", agent),
                                 "The migration agent ended while the migration runs: nothing is copied any more. Run "
                                 "'start' again to resume the migration."});
  EXPECT_TRUE(m.fake->Record().started());
}

// Ctrl+C while the platform has no forwarder endpoint yet ends only the
// wait: the command then goes on as with a record without one, so it fails
// for want of the endpoint, unless it is not to launch an agent at all.
TEST(StartCommand, AnInterruptedWaitForTheForwarderEndsAsARecordWithoutOne) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{}, 1, {"Migration agent is not running.", "Forwarder endpoint still not ready. Please retry again later."}},
      {{"--agent.start-process=false"},
       0,
       {"Migration agent is not running.", "Skipped starting agent because --agent.start-process=false was specified.",
        "Status watching stopped."}},
  };
  for (const auto& c : cases) {
    Scenario scenario = Migration::Defaults();
    scenario.forwarderAfterReads = -1;
    Migration m(std::move(scenario));
    auto run = m.Run(c.args);
    ASSERT_TRUE(run.WaitForOutput("Waiting for migration phase to update...")) << run.Output();
    // Polling for the endpoint, which never shows; the record fetched
    // while waiting (shown) says that the replication is started.
    ASSERT_TRUE(EventuallyFromChild([&] { return m.fake->Calls(fakeplatform::kGetDeploymentReplication) >= 2; }));
    ASSERT_TRUE(run.WaitForOutput("Phase: In-Progress")) << run.Output();
    ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kInterrupt));
    EXPECT_EQ(run.ExitCode(), c.exitCode) << run.Output();
    // The replication was started, and the operator learns so before the
    // warning about the interrupted wait.
    std::vector<std::string> lines = {
        "CorvaneGraph deployment migration have been initiated.",
        "Interrupted while waiting for the platform's forwarder endpoint: the replication stays started on the "
        "platform. Run 'start' again to go on, or 'stop --abort' to end it."};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    ExpectInOrder(run.Output(), lines);
    EXPECT_FALSE(Contains(run.Output(), "Starting agent...")) << run.Output();
    EXPECT_FALSE(Contains(run.Output(), "Monitoring synchronization status")) << run.Output();
    EXPECT_TRUE(m.fake->Record().started());
    EXPECT_EQ(m.Agent(), 0);
  }
}

TEST(StartCommand, WithoutStartProcessTheReplicationIsRequestedButNoAgentLaunched) {
  Migration m;
  auto run = m.Run({"--watch=false", "--agent.start-process=false"});
  ASSERT_EQ(run.ExitCode(), 0) << run.Output();
  ExpectInOrder(run.Output(), {"Sending CorvaneGraph request to start migration...",
                               "Skipped starting agent because --agent.start-process=false was specified.",
                               "Status watching stopped."});
  EXPECT_TRUE(m.fake->Record().started());
  EXPECT_EQ(m.Agent(), 0);
  EXPECT_FALSE(Contains(run.Output(), "Be aware that underlying agent process still running")) << run.Output();
}

TEST(StartCommand, AJWTSecretGivenOnTheCommandLineLeavesTheProcessListAndReachesTheAgent) {
  Migration m;
  auto run = m.Run({"--source.jwtSecret", "cluster-secret"}, {"CORVANESYNC_SOURCE_JWT_SECRET="});
  ASSERT_TRUE(run.WaitForOutput("Monitoring synchronization status in real-time:")) << run.Output();
  const auto cmdline = os::ReadFile(fmt::format("/proc/{}/cmdline", run.pid()));
  ASSERT_TRUE(cmdline);
  EXPECT_FALSE(Contains(*cmdline, "cluster-secret")) << *cmdline;
  EXPECT_TRUE(Contains(*cmdline, "--source.jwtSecret")) << *cmdline;
  ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kInterrupt));
  EXPECT_EQ(run.ExitCode(), 0) << run.Output();
  ASSERT_GT(m.WaitForAgent(), 0);
  EXPECT_EQ(m.Dump().back(), "CORVANESYNC_CLUSTER_JWTSECRET=cluster-secret");
}

TEST(StartCommand, AnAgentWithoutAReplicationIsStoppedAndReplaced) {
  Migration m;
  auto old = m.StartStandInAgent("test-deployment");
  ASSERT_TRUE(old);
  ASSERT_TRUE(EventuallyFromChild([&] { return m.Agent() == *old; }));
  // Reaped as soon as it ends, so that the command sees it gone.
  std::optional<os::ExitStatus> ended;
  std::jthread reaper(
      [&] { ended = os::WaitProcess(Background(), *old, testing::kChildBound).value_or(std::nullopt); });
  auto run = m.Run({"--watch=false"});
  reaper.join();
  ASSERT_EQ(run.ExitCode(), 0) << run.Output();
  ExpectInOrder(run.Output(), {"Migration agent is already running! PID: " + std::to_string(*old),
                               "CorvaneGraph deployment migration is not running. Stopping migration agent...",
                               "Migration agent stopped.", "Sending CorvaneGraph request to start migration...",
                               "Migration agent have started. PID: "});
  EXPECT_TRUE(ended.has_value());
  EXPECT_GT(m.WaitForAgent(*old), 0);
  EXPECT_TRUE(m.fake->Record().started());
}

// Two deployments' agents may share the default PID file: `start` for one
// neither joins nor stops the other's agent, and asks nothing of the
// platform.
TEST(StartCommand, AnotherDeploymentsAgentOnASharedPIDFileIsNeitherJoinedNorStopped) {
  Migration m;
  auto other = m.StartStandInAgent("other-deployment");
  ASSERT_TRUE(other);
  ASSERT_TRUE(EventuallyFromChild([&] { return os::ReadFile(m.dir.File("run/agent.pid.dump")).has_value(); }));
  const utils::Defer end{[&] {
    (void)os::SendSignal(*other, os::Signal::kKill);
    (void)os::WaitProcess(Background(), *other, testing::kChildBound);
  }};
  auto run = m.Run({"--watch=false"});
  EXPECT_EQ(run.ExitCode(), 1) << run.Output();
  EXPECT_TRUE(Contains(run.Output(), fmt::format("The PID file {} names the migration agent of another deployment "
                                                 "(PID {}); it is left alone. Give this deployment's agent a PID "
                                                 "file of its own with --agent.pid-file.",
                                                 m.dir.File("run/agent.pid"), *other)))
      << run.Output();
  EXPECT_TRUE(os::ProcessExists(*other).value_or(false));
  EXPECT_EQ(m.fake->Calls(fakeplatform::kUpdateDeploymentReplication), 0);
}

TEST(StartCommand, APIDFileOfAnotherProcessIsNotTakenForTheAgentAndThatProcessIsLeftAlone) {
  Migration m;
  ASSERT_TRUE(os::MkdirAll(m.dir.File("run"), 0755));
  auto sleeper = os::StartProcess({.path = "/bin/sleep", .args = {"60"}});
  ASSERT_TRUE(sleeper);
  utils::Defer end{[&] {
    (void)os::SendSignal(*sleeper, os::Signal::kKill);
    (void)os::WaitProcess(Background(), *sleeper, std::chrono::seconds(10));
  }};
  ASSERT_TRUE(os::WriteFile(m.dir.File("run/agent.pid"), std::to_string(*sleeper), 0644));
  auto run = m.Run({"--watch=false"});
  ASSERT_EQ(run.ExitCode(), 0) << run.Output();
  EXPECT_FALSE(Contains(run.Output(), "Migration agent is already running!")) << run.Output();
  EXPECT_TRUE(Contains(run.Output(), "Migration agent have started. PID: ")) << run.Output();
  EXPECT_TRUE(os::ProcessExists(*sleeper).value_or(false));
  EXPECT_GT(m.WaitForAgent(*sleeper), 0);
}

TEST(StartCommand, AnAccessPackageDirectoryOpenToOthersIsRefused) {
  Migration m;
  const std::string packageDir = m.dir.File("tmp/corvanesync-migration_test-deployment");
  ASSERT_TRUE(os::MkdirAll(packageDir, 0700));
  ASSERT_EQ(::chmod(packageDir.c_str(), 0755), 0);
  auto run = m.Run({"--check-only"});
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_TRUE(Contains(run.Output(), "access package directory " + packageDir + " has mode 0755")) << run.Output();
  EXPECT_FALSE(Contains(run.Output(), "--check-only flag was provided")) << run.Output();
}

TEST(StartCommand, AnAgentThatEndsAtOnceFailsTheCommand) {
  Migration m;
  // An agent counts as ended at once when it ends within 2 s of its launch:
  // `false` does so however busy the machine, where a sanitized program may
  // take longer than that only to start.
  auto run = m.Run({"--watch=false"}, {"CORVANESYNC_MIGRATION_BIN=/bin/false"});
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_TRUE(Contains(run.Output(), "agent process exited unexpectedly. Cmd: /bin/false run-agent ")) << run.Output();
  EXPECT_TRUE(Contains(run.Output(), "ended: exit status 1. It wrote nothing.")) << run.Output();
  // The replication it started stays started: the operator learns so, and
  // how to go on or end it.
  EXPECT_TRUE(m.fake->Record().started());
  EXPECT_TRUE(Contains(run.Output(),
                       "The replication stays started on the platform, with no migration agent to feed it. Run "
                       "'start' again to resume the migration, or 'stop --abort' to end it."))
      << run.Output();
  EXPECT_FALSE(Contains(run.Output(), "Migration agent have started")) << run.Output();
  EXPECT_FALSE(Contains(run.Output(), "cluster-secret")) << "secrets stay off the command line";
}

TEST(StartCommand, RefusesADeploymentThatIsNotReadyOrTooSmallBeforeAnyRequest) {
  struct Case {
    std::string name;
    fakeplatform::Scenario scenario;
    std::vector<std::string> messages;
  };
  std::vector<Case> cases;
  cases.push_back({"not ready", Migration::Defaults(), {"Specified deployment is not ready for migration"}});
  cases.back().scenario.deployment.mutable_status()->set_ready(false);
  cases.push_back({"one DB server",
                   Migration::Defaults(),
                   {"Specified target deployment is not compatible:",
                    "Target deployment has less DB servers running (1) than required (2)"}});
  cases.back().scenario.deployment = fakeplatform::ReadyDeployment("target", 1, "3.11.4", kTiB);
  for (auto& c : cases) {
    Migration m(std::move(c.scenario));
    auto run = m.Run({});
    EXPECT_EQ(run.ExitCode(), 1) << c.name;
    ExpectInOrder(run.Output(), c.messages);
    EXPECT_FALSE(Contains(run.Output(), "Preparing TLS certificates access package...")) << c.name;
    EXPECT_EQ(m.fake->Calls(fakeplatform::kUpdateDeploymentReplication), 0) << c.name;
  }
}

TEST(StartCommand, AStoppingReplicationGetsNoStartRequestAndAnAgentOnlyWithAForwarder) {
  Migration m;
  ASSERT_EQ(m.Run({"--check-only"}).ExitCode(), 0);
  // Stopping with the package of this host, and no agent running.
  Scenario stopping = Migration::Defaults();
  stopping.record.set_certificate_pem(m.Package("tls-ca.crt"));
  stopping.record.set_tls_keyfile(m.Package("tls.keyfile"));
  stopping.steps = {{.phase = "Stopping", .progress = 1}};
  m.Restart(std::move(stopping));
  auto run = m.Run({"--watch=false"});
  EXPECT_EQ(run.ExitCode(), 1);
  ExpectInOrder(run.Output(),
                {"CorvaneGraph deployment migration currently is in Stopping phase. Please wait for "
                 "full stop before starting migration again.",
                 "Migration agent is not running.", "Forwarder endpoint still not ready. Please retry again later."});
  EXPECT_EQ(m.fake->Calls(fakeplatform::kUpdateDeploymentReplication), 0);
  EXPECT_EQ(m.Agent(), 0);
}

// After a migration that completed, `start` says plainly that it begins
// a new one; it then waits until the new agent says its master listens.
TEST(StartCommand, AfterACompletedMigrationSaysThatANewOneStarts) {
  Scenario completed = Migration::Defaults();
  completed.steps = {{.phase = "Completed", .progress = 1}};
  Migration m(std::move(completed));
  auto run = m.Run({"--watch=false"});
  ASSERT_EQ(run.ExitCode(), 0) << run.Output();
  ExpectInOrder(run.Output(),
                {"The last migration to this deployment has completed. A new migration starts now.",
                 "Sending CorvaneGraph request to start migration...", "Migration agent have started. PID: ",
                 fmt::format("Waiting for the migration agent's sync master to listen on port {}", m.masterPort),
                 "The migration agent's sync master listens."});
  EXPECT_TRUE(m.fake->Record().started());
}

// An agent whose standard output goes elsewhere (a wrapper that sends it
// to a file, exec'ing the agent or not) never tells `start` that its
// master listens: once it has been quiet a while, `start` finds the holder
// of the deployment's lock, the agent or the wrapper's child, listening on
// the master's port itself.
TEST(StartCommand, AnAgentWhoseOutputGoesElsewhereIsFoundListeningOnItsPort) {
  for (const std::string launch : {"exec ", ""}) {
    Migration m;
    const std::string wrapper = m.Script("wrapper", launch + "'" + kStub + "' \"$@\" >\"$0.out\"\n");
    auto run = m.Run({"--watch=false"}, {"CORVANESYNC_MIGRATION_BIN=" + wrapper});
    ASSERT_EQ(run.ExitCode(), 0) << launch << run.Output();
    const os::Pid agent = m.WaitForAgent();
    ASSERT_GT(agent, 0);
    ExpectInOrder(run.Output(),
                  {"Migration agent have started. PID: ",
                   fmt::format("Waiting for the migration agent's sync master to listen on port {}", m.masterPort),
                   "The migration agent's sync master listens.", "Status watching stopped.",
                   fmt::format("Be aware that underlying agent process still running. PID: {}", agent)});
    EXPECT_TRUE(Contains(os::ReadFile(wrapper + ".out").value_or(""), migration::kAgentMasterListening)) << launch;
  }
}

// Another program answers on the master's or the worker's port (as the
// real servers do, with 401), taken after `start` found the ports free: the
// agent, alive, cannot listen there and never says it does, and `start`,
// which sees it hold the deployment's lock and only one of its ports, must
// not take the other program's answer for the agent's.
TEST(StartCommand, AnotherProgramAnsweringOnAnAgentsPortIsNotTheAgent) {
  for (const bool worker : {false, true}) {
    Migration m;
    ASSERT_TRUE(os::MkdirAll(m.dir.File("other"), 0755));
    const std::string answeringPID = m.dir.File("other/answering.pid");
    // The launched executable starts the other program first, then the
    // agent; the other program says that it listens once it does.
    const std::string wrapper = m.Script(
        "wrapper", fmt::format("'{0}' run-agent --pid-file '{1}' --server.master-port {2} --server.worker-port {3} "
                               ">'{1}.out' 2>&1 &\n"
                               "i=0\n"
                               "until grep -q listens '{1}.out' 2>/dev/null; do i=$((i+1)); [ $i -gt 1200 ] && exit 3; "
                               "sleep 0.1; done\n"
                               "exec '{0}' \"$@\"\n",
                               kStub, answeringPID, worker ? 0 : m.masterPort, worker ? m.workerPort : 0));
    const utils::Defer end{[&] {
      const auto answering = static_cast<os::Pid>(std::atoi(os::ReadFile(answeringPID).value_or("0").c_str()));
      if (answering > 0 && migration::isMigrationAgent(answering, answeringPID)) {
        (void)os::SendSignal(answering, os::Signal::kKill);
      }
    }};

    auto run = m.Run({"--watch=false"}, {"CORVANESYNC_MIGRATION_BIN=" + wrapper});
    const std::string quiet = "The migration agent has not said yet that its sync master listens";
    const std::string listens = "The migration agent's sync master listens.";
    ASSERT_TRUE(EventuallyFromChild([&] {
      const std::string out = run.Output();
      return Contains(out, quiet) || Contains(out, listens) || Contains(out, "Could not confirm");
    })) << worker;
    ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kInterrupt));
    EXPECT_EQ(run.ExitCode(), 0) << worker << run.Output();
    EXPECT_TRUE(Contains(run.Output(), quiet)) << worker << run.Output();
    EXPECT_FALSE(Contains(run.Output(), listens)) << worker << run.Output();
    const os::Pid agent = m.WaitForAgent();
    ASSERT_GT(agent, 0) << worker;
    EXPECT_TRUE(
        Contains(run.Output(), fmt::format("Be aware that underlying agent process still running. PID: {}", agent)))
        << worker << run.Output();
  }
}

// A port another program listens on, or a listen address that is not this
// host's, is found before the platform is asked to start anything: the
// agent could not listen there.
TEST(StartCommand, AnAgentPortOrListenHostItCouldNotListenOnIsRefusedBeforeThePlatformIsAsked) {
  struct Case {
    std::string name;
    bool holdMaster;
    bool holdWorker;
    std::vector<std::string> args;
    std::string message;  // with the master's and the worker's port
  };
  const std::vector<Case> cases = {
      {"master port held",
       true,
       false,
       {},
       "The migration agent could not listen on 127.0.0.1:{0} (--agent.master-port): bind: Address already in use"},
      {"worker port held",
       false,
       true,
       {},
       "The migration agent could not listen on 127.0.0.1:{1} (--agent.worker-port): bind: Address already in use"},
      {"foreign address",
       false,
       false,
       {"--agent.listen-host", "192.0.2.1"},
       "The migration agent could not listen on 192.0.2.1:{0} (--agent.master-port): bind: Cannot assign requested "
       "address"},
  };
  for (const auto& c : cases) {
    Migration m;
    std::vector<os::UniqueFd> held;
    if (c.holdMaster) held.push_back(os::ListenLoopback(m.masterPort).value());
    if (c.holdWorker) held.push_back(os::ListenLoopback(m.workerPort).value());
    auto run = m.Run(c.args);
    EXPECT_EQ(run.ExitCode(), 1) << c.name << run.Output();
    EXPECT_TRUE(Contains(run.Output(), fmt::format(fmt::runtime(c.message), m.masterPort, m.workerPort)))
        << c.name << run.Output();
    EXPECT_EQ(m.fake->Calls(fakeplatform::kUpdateDeploymentReplication), 0) << c.name;
    EXPECT_FALSE(Contains(run.Output(), "Starting agent...")) << c.name << run.Output();
    EXPECT_EQ(m.Agent(), 0) << c.name;
  }
}

// Two `start`s at once: the other one's agent took the deployment after
// this one found none, and holds the agent's ports by the time this one
// looks at them. The migration goes on with that agent once it listens;
// nothing is asked of the platform.
TEST(StartCommand, PortsTakenByAnotherAgentOfTheDeploymentMeanwhileAreWaitedForNotRefused) {
  Migration m;
  // Held once this start has found no agent, before it looks at the ports.
  m.fake->HoldRecordReads();
  auto run = m.Run({"--watch=false"});
  const os::Pid other = m.AgentTakesTheDeploymentMeanwhile();
  ASSERT_GT(other, 0) << run.Output();
  ASSERT_FALSE(Contains(run.Output(), "Migration agent is already running!")) << run.Output();
  ASSERT_EQ(run.ExitCode(), 0) << run.Output();
  ExpectInOrder(
      run.Output(),
      {fmt::format("The migration agent could not listen on 127.0.0.1:{} (--agent.master-port)", m.masterPort),
       fmt::format("Another migration agent runs for this deployment by now: PID {}, PID file {}.", other,
                   m.dir.File("run/agent.pid")),
       fmt::format("Migration agent PID {} listens. The migration goes on with that agent.", other),
       "Status watching stopped.",
       fmt::format("Be aware that underlying agent process still running. PID: {}", other)});
  EXPECT_EQ(m.fake->Calls(fakeplatform::kUpdateDeploymentReplication), 0);
  EXPECT_FALSE(Contains(run.Output(), "Starting agent...")) << run.Output();
}

// Two `start`s at once: the other one's agent takes the locks first (here
// the launched executable starts it, then the agent that loses), and the
// one launched here ends on them. The migration goes on with the other
// agent once it listens on the ports of its own command line, as when
// `start` finds it running; should it end first, `start` fails. With
// another PID file it is refused, as when `start` finds it. One that holds
// only the PID file, not the deployment's lock, is not waited for: the
// launched agent's end fails the command.
TEST(StartCommand, AnAgentEndingOnTheLocksOfAnotherAgentOfTheDeploymentWaitsForThatOne) {
  struct Case {
    std::string name;
    std::string otherPIDFile;  // relative to the test's folder
    bool otherListens;
    bool otherLocksTheDeployment;
    int exitCode;
    std::vector<std::string> lines;  // with the other agent's PID and its PID file
  };
  const std::vector<Case> cases = {
      {"the same PID file",
       "run/agent.pid",
       true,
       true,
       0,
       {"ended: another migration agent runs for this deployment, PID {0}, PID file {1}.",
        "Waiting for migration agent PID {0} to listen on the ports of its command line",
        "Migration agent PID {0} listens. The migration goes on with that agent.", "Status watching stopped."}},
      {"the same PID file, never listening",
       "run/agent.pid",
       false,
       true,
       1,
       {"ended: another migration agent runs for this deployment, PID {0}, PID file {1}.",
        "Waiting for migration agent PID {0} to listen on the ports of its command line",
        "The migration agent PID {0} ended before it listened: no migration agent feeds the migration."}},
      {"another PID file",
       "other/agent.pid",
       true,
       true,
       1,
       {"A migration agent already runs for this deployment: PID {0}, PID file {1}."}},
      {"the same PID file, without the deployment's lock",
       "run/agent.pid",
       true,
       false,
       1,
       {"Starting agent...", "The replication stays started on the platform, with no migration agent to feed it."}},
  };
  for (const auto& c : cases) {
    Migration m;
    ASSERT_TRUE(os::MkdirAll(m.dir.File("other"), 0755));
    const std::string otherPIDFile = m.dir.File(c.otherPIDFile);
    // Ports of its own: those of this start are taken by nobody.
    const std::string ports =
        c.otherListens ? fmt::format("{} {}", os::testing::UnusedLoopbackPort(), os::testing::UnusedLoopbackPort())
                       : "0 0";
    // The other agent does not write to this start's pipes; the one
    // launched here ends on its locks.
    const std::string racing = m.Script(
        "racing", fmt::format("'{0}' \"$@\" --pid-file '{1}' --server.master-port {2} --server.worker-port {3} {4} "
                              ">/dev/null 2>&1 &\n"
                              "i=0\n"
                              "until [ -e '{1}.dump' ]; do i=$((i+1)); [ $i -gt 1200 ] && exit 3; sleep 0.1; done\n"
                              "exec '{0}' \"$@\"\n",
                              kStub, otherPIDFile, utils::Split(ports, ' ')[0], utils::Split(ports, ' ')[1],
                              c.otherLocksTheDeployment ? "" : "--server.client-cafile ''"));
    const auto otherAgent = [&] {
      return static_cast<os::Pid>(std::atoi(os::ReadFile(otherPIDFile).value_or("0").c_str()));
    };
    const utils::Defer end{[&] {
      if (const os::Pid other = otherAgent(); other > 0 && migration::isMigrationAgent(other, otherPIDFile)) {
        (void)os::SendSignal(other, os::Signal::kKill);
      }
    }};
    auto run = m.Run({"--watch=false"}, {"CORVANESYNC_MIGRATION_BIN=" + racing});
    os::Pid other = 0;
    if (!c.otherListens) {
      ASSERT_TRUE(run.WaitForOutput("to listen on the ports of its command line")) << c.name << run.Output();
      other = otherAgent();
      ASSERT_GT(other, 0) << c.name;
      ASSERT_TRUE(os::SendSignal(other, os::Signal::kTerminate));
    }
    EXPECT_EQ(run.ExitCode(), c.exitCode) << c.name << run.Output();
    if (c.otherListens) other = otherAgent();
    ASSERT_GT(other, 0) << c.name;
    std::vector<std::string> lines;
    for (const auto& line : c.lines) lines.push_back(fmt::format(fmt::runtime(line), other, otherPIDFile));
    ExpectInOrder(run.Output(), lines);
    if (c.otherLocksTheDeployment) {
      EXPECT_FALSE(Contains(run.Output(), "no migration agent to feed it")) << c.name << run.Output();
      EXPECT_FALSE(Contains(run.Output(), "stop --abort")) << c.name << run.Output();
    } else {
      EXPECT_FALSE(Contains(run.Output(), fmt::format("Waiting for migration agent PID {}", other)))
          << c.name << run.Output();
    }
    if (c.otherListens) {
      EXPECT_TRUE(os::ProcessExists(other).value_or(false)) << c.name;
    }
    EXPECT_TRUE(m.fake->Record().started()) << c.name;
  }
}

// The agent found without a replication cannot be stopped (here `start`
// may not signal it, as for an agent of another user), so the one
// launched in its place ends on its locks. That agent was started for an
// earlier replication: `start` must not name it as the one the migration
// goes on with, and fails.
TEST(StartCommand, AnAgentThatCouldNotBeStoppedIsNotTheOneTheMigrationGoesOnWith) {
  Migration m;
  auto old = m.StartStandInAgent("test-deployment");
  ASSERT_TRUE(old);
  const utils::Defer end{[&] {
    (void)os::SendSignal(*old, os::Signal::kKill);
    (void)os::WaitProcess(Background(), *old, testing::kChildBound);
  }};
  ASSERT_TRUE(EventuallyFromChild([&] { return m.Agent() == *old && !m.Dump().empty(); }));
  auto run = m.Run({"--watch=false"}, {fmt::format("CMDPROBE_UNSIGNALLABLE={}", *old)}, {}, kProbe);
  EXPECT_EQ(run.ExitCode(), 1) << run.Output();
  ExpectInOrder(run.Output(), {fmt::format("Migration agent is already running! PID: {}", *old),
                               fmt::format("could not send termination signal to PID {}", *old),
                               "Sending CorvaneGraph request to start migration...", "Starting agent...",
                               "The replication stays started on the platform"});
  EXPECT_FALSE(Contains(run.Output(), "The migration goes on with that agent")) << run.Output();
  EXPECT_TRUE(os::ProcessExists(*old).value_or(false));
}

TEST(StartCommand, TheListenHostsHelpSaysThatHostNamesAreRefused) {
  TempDir dir;
  ChildRun help(dir, kExe, {"start", "--help"});
  ASSERT_EQ(help.ExitCode(), 0) << help.Output();
  EXPECT_TRUE(Contains(help.Stdout(),
                       "The address migration agent will listen on (an IP address; host names are "
                       "refused)."))
      << help.Stdout();
}

// An agent of another user (as one run through a wrapper that changes
// user): `start` sees it hold the deployment's lock but cannot read its
// sockets. Once it has not been able to look for the bound, it says what it
// saw and that it could not confirm the agent, names it and goes on as
// after a launch. Here the agent is another `start`'s, which took the
// deployment and the ports after this one found none; `start` runs as
// nobody and the agent as root, so the test needs root.
TEST(StartCommand, AnAgentWhoseSocketsCannotBeReadIsNamedUnconfirmedAfterABoundAndTheCommandGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run `start` as another user than the agent";
  constexpr uid_t kNobody = 65534;
  Migration m;
  ASSERT_TRUE(os::MkdirAll(m.dir.File("run"), 0755));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(m.dir.path())) {
    ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
  ASSERT_EQ(::chown(m.dir.path().c_str(), kNobody, kNobody), 0);
  m.fake->HoldRecordReads();
  auto run = m.Run({"--watch=false"}, {},
                   {"/usr/bin/setpriv", fmt::format("--reuid={}", kNobody), fmt::format("--regid={}", kNobody),
                    "--clear-groups", "--"});
  const os::Pid other = m.AgentTakesTheDeploymentMeanwhile();
  ASSERT_GT(other, 0) << run.Output();
  ASSERT_EQ(run.ExitCode(), 0) << run.Output();
  ExpectInOrder(run.Output(),
                {fmt::format("Another migration agent runs for this deployment by now: PID {}", other),
                 fmt::format("Could not confirm that the migration agent (PID {}) listens: for 1m0s, PID {} holds the "
                             "deployment's lock, but its sockets could not be read (",
                             other, other),
                 "It is left running: 'status' shows whether the migration goes on.", "Status watching stopped.",
                 fmt::format("Be aware that underlying agent process still running. PID: {}", other)});
  EXPECT_FALSE(Contains(run.Output(), "listens. The migration goes on with that agent.")) << run.Output();
  EXPECT_TRUE(os::ProcessExists(other).value_or(false));
}

// `start` waits for an agent it cannot look at only so long: a launched
// executable that never holds the deployment's lock (an agent run without
// it, or a wrapper whose agent has ended) is named and left running, and
// the command fails.
TEST(StartCommand, AnAgentThatNeverHoldsTheDeploymentsLockIsNamedAndLeftRunningAfterABound) {
  Migration m;
  const std::string silent = m.Script("silent", "exec sleep 600\n");
  auto run = m.Run({"--watch=false"}, {"CORVANESYNC_MIGRATION_BIN=" + silent});
  EXPECT_EQ(run.ExitCode(), 1) << run.Output();
  const std::string out = run.Output();
  const size_t at = out.find("Migration agent have started. PID: ");
  ASSERT_NE(at, std::string::npos) << out;
  const auto pid = static_cast<os::Pid>(
      std::atoi(out.c_str() + at + std::string_view("Migration agent have started. PID: ").size()));
  const utils::Defer end{[&] { (void)os::SendSignal(pid, os::Signal::kKill); }};
  ExpectInOrder(out, {"The migration agent has not said yet that its sync master listens",
                      fmt::format("Could not confirm the migration agent (PID {}): for 1m0s, no process holds the "
                                  "deployment's lock. It is left running: 'status' shows whether a migration agent of "
                                  "this deployment runs, 'stop' ends it.",
                                  pid)});
  EXPECT_TRUE(os::ProcessExists(pid).value_or(false));
  EXPECT_FALSE(Contains(out, "The migration agent's sync master listens.")) << out;
}

}  // namespace
}  // namespace corvanesync::cmd

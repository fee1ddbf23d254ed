// The agent's launch with a stand-in agent that records how it was started.
#include "app/migration/agent.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/migration/agent_lock.h"
#include "app/migration/manager.h"
#include "base/os/loopback_port.h"
#include "base/os/process.h"
#include "base/os/test_util.h"
#include "base/utils/defer.h"
#include "base/utils/strings.h"

namespace corvanesync::migration {
namespace {

using os::testing::Eventually;
using os::testing::TempDir;
using namespace std::chrono_literals;

const std::string kStub = STUBAGENT_BIN;

struct Agent {
  Agent() {
    cfg.APIKey = "the-key";
    cfg.APISecret = "the-secret";
    cfg.APIEndpoint = "platform.example:443";
    cfg.BinPath = kStub;
    cfg.LogLevel = "debug";
    cfg.PIDFile = dir.File("run/agent.pid");
    cfg.ForwarderEndpoint = "forwarder.example:8443";
    cfg.ListenHost = "127.0.0.1";
    cfg.MasterPort = 8629;
    cfg.WorkerPort = 8729;
    cfg.ClusterEndpoints = {"http://c1:8529", "http://c2:8529"};
    cfg.ArgsWorker.MaxInitialSyncTasks = 16;
    access.ClientAuthCAPath = dir.File("tls-ca.crt");
  }
  ~Agent() {
    if (pid > 0) (void)os::StopProcessGracefully(Background(), pid, 10s);
  }
  std::vector<std::string> Dump() const {
    std::string text;
    Eventually([&] { return !(text = os::ReadFile(cfg.PIDFile + ".dump").value_or("")).empty(); });
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  TempDir dir;
  AgentConfig cfg;
  AgentAccessPackage access;
  os::Pid pid = 0;
};

TEST(AgentStarter, PassesTheExactCommandLineAndTheSecretsOnlyInTheEnvironment) {
  Agent agent;
  // An inherited value must not stand in for an empty JWT secret.
  ::setenv("CORVANESYNC_CLUSTER_JWTSECRET", "inherited", 1);
  auto launched = agentStarter().Start(Background(), agent.cfg, agent.access);
  ::unsetenv("CORVANESYNC_CLUSTER_JWTSECRET");
  ASSERT_TRUE(launched) << launched.error().Message();
  ASSERT_TRUE((*launched)->Running());
  const os::Pid pid = agent.pid = (*launched)->PID();
  const std::vector<std::string> want = {kStub,
                                         "run-agent",
                                         "--log.color=false",
                                         "--log.level",
                                         "debug",
                                         "--log.file",
                                         "",
                                         "--pid-file",
                                         agent.dir.File("run/agent.pid"),
                                         "--corvane-graph.api-endpoint",
                                         "platform.example:443",
                                         "--server.master-port",
                                         "8629",
                                         "--server.worker-port",
                                         "8729",
                                         "--server.host",
                                         "127.0.0.1",
                                         "--server.client-cafile",
                                         agent.dir.File("tls-ca.crt"),
                                         "--server.forwarder-endpoint",
                                         "forwarder.example:8443",
                                         "--cluster.exclude-root-user=true",
                                         "--worker.max-initial-sync-tasks",
                                         "16",
                                         "--cluster.endpoint",
                                         "http://c1:8529",
                                         "--cluster.endpoint",
                                         "http://c2:8529",
                                         "CORVANESYNC_CORVANE_GRAPH_API_KEY=the-key",
                                         "CORVANESYNC_CORVANE_GRAPH_API_SECRET=the-secret",
                                         "CORVANESYNC_CLUSTER_JWTSECRET=<unset>"};
  EXPECT_EQ(agent.Dump(), want);
  // No secret on the command line the system shows.
  auto args = os::ProcessArgs(pid);
  ASSERT_TRUE(args);
  for (const auto& a : *args) EXPECT_EQ(a.find("the-secret"), std::string::npos) << a;
  EXPECT_TRUE(isMigrationAgent(pid, agent.cfg.PIDFile));
  // Watching ends with the object; the agent runs on.
  launched->reset();
  EXPECT_TRUE(os::ProcessExists(pid).value_or(false));
}

// The operator's CA for the cluster goes to the agent by its file's name
// (the certificates are no secret); without one the agent is told nothing.
TEST(AgentStarter, HandsTheClusterCAFileOnWhenThereIsOne) {
  Agent agent;
  agent.cfg.ClusterCACertFile = "/etc/cluster/ca.pem";
  const std::vector<std::string> args = agentArguments(agent.cfg, agent.access);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
            (std::vector<std::string>{"--cluster.cacert", "/etc/cluster/ca.pem"}));
}

// An agent that ends at once is not started: how it ended and its last
// words, on its standard error or else in its log file, are there to tell.
TEST(AgentStarter, AnAgentThatEndsAtOnceOrCannotStartFailsTheStart) {
  Agent agent;
  // Ended at once is ended within 2 s of the launch: `false` does so
  // however busy the machine, where a sanitized program may take longer
  // than that only to start. A shell asked to run the file "run-agent"
  // says on its standard error that there is none.
  agent.cfg.BinPath = "/bin/sh";
  auto complaining = agentStarter().Start(Background(), agent.cfg, agent.access);
  agent.cfg.BinPath = "/bin/false";
  const std::string cmdLine = "/bin/false run-agent --log.color=false --log.level debug --log.file ";
  auto withoutLog = agentStarter().Start(Background(), agent.cfg, agent.access);
  agent.cfg.LogFile = agent.dir.File("agent.log");
  ASSERT_TRUE(os::WriteFile(agent.cfg.LogFile, "first line\nlast line\n", 0600));
  auto withLog = agentStarter().Start(Background(), agent.cfg, agent.access);

  ASSERT_TRUE(complaining) << complaining.error().Message();
  ASSERT_TRUE(os::testing::Eventually([&] { return (*complaining)->Exit().has_value(); }));
  const auto [how, lines] = (*complaining)->Report();
  EXPECT_EQ(how, "exit status 2");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines.front().find("run-agent"), std::string::npos) << lines.front();

  ASSERT_TRUE(withoutLog) << withoutLog.error().Message();
  const Status ended = (*withoutLog)->Running();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Message().starts_with("agent process exited unexpectedly. Cmd: " + cmdLine))
      << ended.error().Message();
  EXPECT_EQ((*withoutLog)->Report(), (std::pair<std::string, std::vector<std::string>>{"exit status 1", {}}));

  ASSERT_TRUE(withLog) << withLog.error().Message();
  const Status endedWithLog = (*withLog)->Running();
  ASSERT_FALSE(endedWithLog);
  EXPECT_TRUE(endedWithLog.error().Message().starts_with("agent process exited unexpectedly.See log file at '" +
                                                         agent.dir.File("agent.log") +
                                                         "' for details. Cmd: /bin/false"))
      << endedWithLog.error().Message();
  EXPECT_TRUE(endedWithLog.error().Message().ends_with("--cluster.endpoint http://c2:8529"));
  EXPECT_EQ((*withLog)->Report().second, (std::vector<std::string>{"first line", "last line"}));

  agent.cfg.BinPath = agent.dir.File("missing-agent");
  auto missing = agentStarter().Start(Background(), agent.cfg, agent.access);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("Could not start agent. Cmd: " + agent.dir.File("missing-agent") +
                                                    " run-agent "))
      << missing.error().Message();
}

// A wrapper that starts the agent and then sleeps without a word: the
// agent holds the deployment's lock and the master's port, and counts as
// the launched agent's master only in the wrapper's session. In a session
// of its own it may as well be another start's agent.
TEST(WaitForAgentMaster, APortHeldOutsideTheLaunchedAgentsSessionIsNotItsMaster) {
  for (const bool ownSession : {true, false}) {
    Agent agent;
    agent.cfg.MasterPort = os::testing::UnusedLoopbackPort();
    agent.cfg.WorkerPort = os::testing::UnusedLoopbackPort();
    agent.cfg.BinPath = agent.dir.File("wrapper");
    ASSERT_TRUE(os::WriteFile(
        agent.cfg.BinPath,
        fmt::format("#!/bin/sh\n{}'{}' \"$@\" >/dev/null 2>&1 &\nexec sleep 600\n", ownSession ? "setsid " : "", kStub),
        0755));
    auto launched = agentStarter().Start(Background(), agent.cfg, agent.access);
    ASSERT_TRUE(launched) << launched.error().Message();
    agent.pid = (*launched)->PID();
    const std::string lockDir = agent.dir.path().string();
    os::Pid standIn = 0;
    // The wrapper first: the stand-in, its child, is then reaped once it
    // ends, never left behind as a zombie.
    const utils::Defer stop{[&] {
      (void)os::StopProcessGracefully(Background(), agent.pid, 10s);
      if (standIn > 0) (void)os::StopProcessGracefully(Background(), standIn, 10s);
    }};
    ASSERT_TRUE(Eventually(
        [&] {
          const auto holder = FindDeploymentAgent(lockDir);
          standIn = holder && *holder ? (**holder).PID : 0;
          return standIn > 0;
        },
        60s));
    ASSERT_NE(standIn, agent.pid);
    ASSERT_TRUE(Eventually(
        [&] {
          return os::DialTCP4("127.0.0.1", agent.cfg.MasterPort).has_value() &&
                 os::DialTCP4("127.0.0.1", agent.cfg.WorkerPort).has_value();
        },
        60s));
    // Looked at once at once: the agent's standard output says nothing.
    const ScopedContext waiting(WithCancel(Background()));
    bool quiet = false;
    const auto up = waitForAgentServers(waiting.ctx(), **launched, lockDir,
                                        {.master = agent.cfg.MasterPort, .worker = agent.cfg.WorkerPort},
                                        {.quiet = Duration::zero(), .blind = std::chrono::hours(1)}, [&] {
                                          quiet = true;
                                          waiting.cancel()();
                                        });
    EXPECT_EQ(up.has_value() && up->outcome == AgentWait::Outcome::kListening, !ownSession) << ownSession;
    EXPECT_EQ(quiet, ownSession);
  }
}

TEST(Manager, APIDFileNamingAnotherProcessIsNeverActedOn) {
  TempDir dir;
  auto stranger = os::StartProcess({.path = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(os::WriteFile(dir.File("agent.pid"), std::to_string(*stranger), 0644));
  const Manager manager(Background(), nullptr, "");
  auto found = manager.FindAlreadyRunningMigrationAgent(dir.File("agent.pid"));
  auto stopped = manager.StopMigrationAgent(*stranger, dir.File("agent.pid"));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, -1);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(),
            fmt::format("process {} is not the migration agent; it is left alone", *stranger));
  EXPECT_TRUE(os::ProcessExists(*stranger).value_or(false)) << "the stranger still runs";
  ASSERT_TRUE(os::SendSignal(*stranger, os::Signal::kKill));
  ASSERT_TRUE(os::WaitProcess(Background(), *stranger, 20s));
}

TEST(Manager, FindsAndStopsTheRunningAgent) {
  Agent agent;
  const Manager manager(Background(), nullptr, "");
  auto launched = manager.StartMigrationAgentInBackground(agent.access, agent.cfg);
  ASSERT_TRUE(launched) << launched.error().Message();
  const os::Pid pid = (*launched)->PID();
  agent.Dump();  // the PID file is written and locked by now
  auto found = manager.FindAlreadyRunningMigrationAgent(agent.cfg.PIDFile);
  auto stopped = manager.StopMigrationAgent(pid, agent.cfg.PIDFile);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, pid);
  EXPECT_TRUE(stopped) << stopped.error().Message();
  // The watcher reaps it, so it is gone, not a zombie, and says how it
  // ended.
  EXPECT_TRUE(Eventually([&] { return (*launched)->Ended().Signaled(); }));
  EXPECT_EQ((*launched)->Exit().value_or(os::ExitStatus{}).String(), "exit status 0");
  EXPECT_FALSE(os::ProcessExists(pid).value_or(true));
  EXPECT_TRUE(Eventually([&] { return !os::ReadFile(agent.cfg.PIDFile).has_value(); })) << "the agent removed it";
}

TEST(Manager, TheAgentIsTheRunAgentProcessHoldingThePIDFilesLockWhateverItsExecutable) {
  TempDir dir;
  const std::string copy = dir.File("another-copy");
  ASSERT_TRUE(std::filesystem::copy_file(kStub, copy));
  const auto start = [&](const std::string& bin, const std::string& pidFile) {
    auto pid = os::StartProcess({.path = bin, .args = {"run-agent", "--pid-file", pidFile}});
    EXPECT_TRUE(pid);
    EXPECT_TRUE(Eventually([&] { return os::ReadFile(pidFile + ".dump").has_value(); }, 60s));
    return pid.value_or(0);
  };
  const os::Pid fromCopy = start(copy, dir.File("agent.pid"));
  const os::Pid other = start(kStub, dir.File("other.pid"));
  // A PID file naming a run-agent process that holds another file's lock.
  ASSERT_TRUE(os::WriteFile(dir.File("named.pid"), std::to_string(other), 0644));

  const Manager manager(Background(), nullptr, "");
  EXPECT_EQ(manager.FindAlreadyRunningMigrationAgent(dir.File("agent.pid")).value_or(0), fromCopy);
  EXPECT_EQ(manager.FindAlreadyRunningMigrationAgent(dir.File("named.pid")).value_or(0), -1);
  auto refused = manager.StopMigrationAgent(other, dir.File("named.pid"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), fmt::format("process {} is not the migration agent; it is left alone", other));
  EXPECT_TRUE(os::ProcessExists(other).value_or(false));

  EXPECT_TRUE(manager.StopMigrationAgent(fromCopy, dir.File("agent.pid")));
  EXPECT_TRUE(manager.StopMigrationAgent(other, dir.File("other.pid")));
  for (const os::Pid pid : {fromCopy, other}) {
    auto ended = os::WaitProcess(Background(), pid, 60s);
    EXPECT_TRUE(ended && ended->has_value()) << pid;
  }
}

}  // namespace
}  // namespace corvanesync::migration

// The agent's launch with a stand-in agent that records how it was started.
#include "app/migration/agent.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/migration/manager.h"
#include "base/os/process.h"
#include "base/os/test_util.h"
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
  auto pid = agentStarter().Start(Background(), agent.cfg, agent.access);
  ::unsetenv("CORVANESYNC_CLUSTER_JWTSECRET");
  ASSERT_TRUE(pid) << pid.error().Message();
  agent.pid = *pid;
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
  auto args = os::ProcessArgs(*pid);
  ASSERT_TRUE(args);
  for (const auto& a : *args) EXPECT_EQ(a.find("the-secret"), std::string::npos) << a;
  EXPECT_TRUE(isMigrationAgent(*pid, kStub));
  EXPECT_FALSE(isMigrationAgent(*pid, "/bin/sleep"));
}

TEST(AgentStarter, AnAgentThatEndsAtOnceOrCannotStartFailsTheStart) {
  Agent agent;
  const std::string cmdLine = kStub + " run-agent --log.color=false --log.level debug --log.file ";
  ::setenv("STUB_AGENT_EXIT_AT_ONCE", "1", 1);
  auto withoutLog = agentStarter().Start(Background(), agent.cfg, agent.access);
  agent.cfg.LogFile = agent.dir.File("agent.log");
  auto withLog = agentStarter().Start(Background(), agent.cfg, agent.access);
  ::unsetenv("STUB_AGENT_EXIT_AT_ONCE");
  ASSERT_FALSE(withoutLog);
  EXPECT_TRUE(withoutLog.error().Message().starts_with("agent process exited unexpectedly. Cmd: " + cmdLine))
      << withoutLog.error().Message();
  ASSERT_FALSE(withLog);
  EXPECT_TRUE(withLog.error().Message().starts_with("agent process exited unexpectedly.See log file at '" +
                                                    agent.dir.File("agent.log") + "' for details. Cmd: " + kStub))
      << withLog.error().Message();
  EXPECT_TRUE(withLog.error().Message().ends_with("--cluster.endpoint http://c2:8529"));

  agent.cfg.BinPath = agent.dir.File("missing-agent");
  auto missing = agentStarter().Start(Background(), agent.cfg, agent.access);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("Could not start agent. Cmd: " + agent.dir.File("missing-agent") +
                                                    " run-agent "))
      << missing.error().Message();
}

TEST(Manager, APIDFileNamingAnotherProcessIsNeverActedOn) {
  TempDir dir;
  auto stranger = os::StartProcess({.path = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(os::WriteFile(dir.File("agent.pid"), std::to_string(*stranger), 0644));
  ::setenv(kAgentBinVariable, kStub.c_str(), 1);
  const Manager manager(Background(), nullptr, "");
  auto found = manager.FindAlreadyRunningMigrationAgent(dir.File("agent.pid"));
  auto stopped = manager.StopMigrationAgent(*stranger);
  ::unsetenv(kAgentBinVariable);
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
  ::setenv(kAgentBinVariable, kStub.c_str(), 1);
  const Manager manager(Background(), nullptr, "");
  auto pid = manager.StartMigrationAgentInBackground(agent.access, agent.cfg);
  ASSERT_TRUE(pid) << pid.error().Message();
  agent.Dump();  // the PID file is written by now
  auto found = manager.FindAlreadyRunningMigrationAgent(agent.cfg.PIDFile);
  auto stopped = manager.StopMigrationAgent(*pid);
  ::unsetenv(kAgentBinVariable);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, *pid);
  EXPECT_TRUE(stopped) << stopped.error().Message();
  // The background waiter reaps it, so it is gone, not a zombie.
  EXPECT_TRUE(Eventually([&] { return !os::ProcessExists(*pid).value_or(true); }));
  EXPECT_TRUE(Eventually([&] { return !os::ReadFile(agent.cfg.PIDFile).has_value(); })) << "the agent removed it";
}

}  // namespace
}  // namespace corvanesync::migration

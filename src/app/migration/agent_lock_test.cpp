#include "app/migration/agent_lock.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/os/process.h"
#include "base/os/test_util.h"

namespace corvanesync::migration {
namespace {

using os::testing::Eventually;
using os::testing::TempDir;
using namespace std::chrono_literals;

// A stand-in agent of the deployment whose access-package directory is
// `dir`, with the PID file `pidFile`, once it holds the lock.
struct StandInAgent {
  StandInAgent(const TempDir& dir, const std::string& pidFile)
      : pid(os::StartProcess(
                {.path = STUBAGENT_BIN,
                 .args = {"run-agent", "--pid-file", pidFile, "--server.client-cafile", dir.File("tls-ca.crt")}})
                .value_or(-1)) {
    EXPECT_TRUE(Eventually([&] {
      auto found = FindDeploymentAgent(dir.path().string());
      return found && *found && (*found)->PID == pid;
    }));
  }
  ~StandInAgent() { Stop(); }
  void Stop() {
    if (pid > 0) {
      EXPECT_TRUE(os::StopProcessGracefully(Background(), std::exchange(pid, -1), 10s));
    }
  }
  os::Pid pid;
};

// The holder is named, a second lock is refused with that name, and once
// the holder lets go the lock is free again.
TEST(AgentLock, ASecondAgentIsRefusedNamingTheRunningOne) {
  TempDir dir;
  StandInAgent held(dir, dir.File("agent.pid"));
  auto found = FindDeploymentAgent(dir.path().string());
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->PID, held.pid);
  EXPECT_EQ((*found)->PIDFile, dir.File("agent.pid"));

  // Another open file of the same path, as a second agent would have.
  auto second = LockDeploymentAgent(dir.path().string(), dir.File("other.pid"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsAgentRunning(second.error()));
  EXPECT_EQ(second.error().Message(),
            fmt::format("A migration agent already runs for this deployment: PID {}, PID file {}. Reach it with "
                        "--agent.pid-file {} (or export CORVANESYNC_AGENT_PID_FILE={}) for status, stop and start.",
                        held.pid, dir.File("agent.pid"), dir.File("agent.pid"), dir.File("agent.pid")));

  held.Stop();
  EXPECT_EQ(FindDeploymentAgent(dir.path().string()).value_or(RunningAgent{}), std::nullopt);
  auto mine = LockDeploymentAgent(dir.path().string(), dir.File("other.pid"));
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(os::ReadFile(agentLockPath(dir.path().string())).value_or(""),
            fmt::format("{}\n{}\n", os::CurrentPid(), dir.File("other.pid")));
}

// A process that holds the lock but is no migration agent (this test) is
// named as no agent; it still keeps a second agent out.
TEST(AgentLock, AHolderThatIsNoMigrationAgentIsNotNamed) {
  TempDir dir;
  auto held = LockDeploymentAgent(dir.path().string(), dir.File("agent.pid"));
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(FindDeploymentAgent(dir.path().string()).value_or(RunningAgent{}), std::nullopt);
  auto second = LockDeploymentAgent(dir.path().string(), dir.File("other.pid"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsAgentRunning(second.error()));
  EXPECT_EQ(second.error().Message(),
            "A migration agent already runs for this deployment: it holds " + agentLockPath(dir.path().string()));
}

// An agent whose PID file was deleted under it is still the agent of that
// PID file, by what its lock says, and of no other.
TEST(AgentLock, AnAgentWhosePIDFileWasDeletedIsStillTheOneOfThatFile) {
  TempDir dir;
  StandInAgent agent(dir, dir.File("agent.pid"));
  ASSERT_TRUE(os::RemoveFile(dir.File("agent.pid")));
  for (const std::string& pidFile : {dir.File("agent.pid"), dir.File("./agent.pid"), dir.File("other.pid")}) {
    auto found = FindAgentOfDeployment(dir.path().string(), pidFile);
    ASSERT_TRUE(found) << found.error().Message();
    ASSERT_TRUE(found->agent.has_value()) << pidFile;
    EXPECT_EQ(found->agent->PID, agent.pid) << pidFile;
    EXPECT_EQ(found->namedByPIDFile, pidFile != dir.File("other.pid")) << pidFile;
    EXPECT_EQ(found->heldFile, agentLockPath(dir.path().string())) << pidFile;
    EXPECT_EQ(found->foreign, -1) << pidFile;
  }
}

// What a crashed agent leaves, a file that nobody holds, names nobody and
// is taken over; a directory where no lock can be made is no refusal.
TEST(AgentLock, LeftoversNeverBlockAndOtherFailuresAreNoRefusal) {
  TempDir dir;
  const std::string path = agentLockPath(dir.path().string());
  for (const std::string& leftover :
       {fmt::format("{}\n/gone/agent.pid\n", os::CurrentPid()), std::string("1\n\n"), std::string("half a line")}) {
    ASSERT_TRUE(os::WriteFile(path, leftover, 0644));
    EXPECT_EQ(FindDeploymentAgent(dir.path().string()).value_or(RunningAgent{}), std::nullopt) << leftover;
    auto taken = LockDeploymentAgent(dir.path().string(), "");
    EXPECT_TRUE(taken) << leftover;
  }

  auto nowhere = LockDeploymentAgent(dir.File("missing"), "");
  ASSERT_FALSE(nowhere);
  EXPECT_FALSE(IsAgentRunning(nowhere.error()));
  EXPECT_TRUE(nowhere.error().Message().starts_with("can not lock the migration agent: ")) << nowhere.error().Message();
}

}  // namespace
}  // namespace corvanesync::migration

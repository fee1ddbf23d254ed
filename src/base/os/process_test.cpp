/*
 * Runs the PID file lookup, the graceful stop and the detached attributes against real /bin/sh
 * children and files in a temporary directory. The lookup tests compare the returned PID, -1 or
 * error text. The stop tests reap the child afterwards and read which signal ended it, which works
 * because the stop leaves it a zombie. A child that a test does not reap is killed and reaped by
 * its destructor.
 */
#include "base/os/process.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/os/test_util.h"

namespace corvanesync::os {
namespace {

using testing::Child;
using testing::Eventually;
using testing::TempDir;
using namespace std::chrono_literals;

void WriteFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

// A shell that ignores SIGTERM, then becomes `sleep` (which inherits the
// ignored disposition) once it has announced that the trap is in place.
constexpr const char* kIgnoresTerm = R"(trap "" TERM; : > "$1"; exec sleep 30)";

TEST(FindRunningProcess, ReadsThePidOfARunningProcess) {
  TempDir dir;
  Child child("exec sleep 30");
  for (const char* layout : {"{}\n", "{}", "  {}\r\n\n"}) {
    WriteFile(dir.File("agent.pid"), fmt::format(fmt::runtime(layout), child.pid()));
    auto pid = FindRunningProcess(dir.File("agent.pid"));
    ASSERT_TRUE(pid) << pid.error().Message();
    EXPECT_EQ(*pid, child.pid()) << layout;
  }
}

TEST(FindRunningProcess, MissingFileOrEndedProcessGivesMinusOne) {
  TempDir dir;
  auto missing = FindRunningProcess(dir.File("none.pid"));
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(*missing, -1);

  Child child("exit 0");
  ASSERT_TRUE(child.Wait());
  WriteFile(dir.File("agent.pid"), std::to_string(child.pid()));
  auto ended = FindRunningProcess(dir.File("agent.pid"));
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(*ended, -1);
}

TEST(FindRunningProcess, ZombieChildCountsAsEnded) {
  TempDir dir;
  Child child("exit 3");
  // Waits for the exit without reaping; an unknown answer counts as still running and is polled
  // again.
  ASSERT_TRUE(Eventually([&] { return !ProcessExists(child.pid()).value_or(true); }));
  WriteFile(dir.File("agent.pid"), std::to_string(child.pid()));
  // An error becomes 0 here, so it cannot pass for the expected -1.
  EXPECT_EQ(FindRunningProcess(dir.File("agent.pid")).value_or(0), -1);
  // Not reaped by the lookup: the exit status is still there.
  auto st = child.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
}

TEST(FindRunningProcess, BadContentFailsWithItsMessage) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string message;
  };
  // The first four fail in parsing: from_chars stops at the space in "12 34" with input left over,
  // and twenty nines overflow Pid. 0 and -1 parse, but FindProcess refuses them, so their message
  // has the other prefix.
  const Case cases[] = {
      {" abc \n", "could not convert agent pid file content to PID: 'abc'"},
      {"", "could not convert agent pid file content to PID: ''"},
      {"12 34", "could not convert agent pid file content to PID: '12 34'"},
      {"99999999999999999999", "could not convert agent pid file content to PID: '99999999999999999999'"},
      // 0 and negative IDs address process groups, never one process.
      {"0\n", "while searching for process with PID 0: invalid process ID 0"},
      {"-1", "while searching for process with PID -1: invalid process ID -1"},
  };
  for (const auto& c : cases) {
    WriteFile(dir.File("agent.pid"), c.content);
    auto pid = FindRunningProcess(dir.File("agent.pid"));
    ASSERT_FALSE(pid) << c.content;
    EXPECT_EQ(pid.error().Message(), c.message);
  }
}

TEST(FindRunningProcess, UnreadableFileFails) {
  TempDir dir;
  // A directory exists but cannot be read as a file, so the missing-file branch that gives -1 is
  // not taken; unlike removed permissions, this fails for root too.
  std::filesystem::create_directory(dir.File("agent.pid"));
  auto pid = FindRunningProcess(dir.File("agent.pid"));
  ASSERT_FALSE(pid);
  EXPECT_TRUE(pid.error().Message().starts_with("could not read agent PID file " + dir.File("agent.pid") + ": "))
      << pid.error().Message();
}

TEST(StopProcessGracefully, ProcessThatHonoursTermEndsByTerm) {
  Child child("exec sleep 30");
  ASSERT_TRUE(StopProcessGracefully(Background(), child.pid(), 20s));
  auto st = child.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->TerminatedBy(), Signal::kTerminate);
}

TEST(StopProcessGracefully, ProcessIgnoringTermIsKilledAfterTimeout) {
  TempDir dir;
  Child child(kIgnoresTerm, {dir.File("ready")});
  // A SIGTERM sent before the trap is set would end the shell, and the test would see kTerminate.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir.File("ready")); }));
  // With 500 ms between checks, the first check past 1 s falls at about 1 to 1.5 s, and SIGKILL
  // follows.
  auto stopped = StopProcessGracefully(Background(), child.pid(), 1s);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  // Gone on return, not merely signalled: its ports and locks are free.
  EXPECT_FALSE(ProcessExists(child.pid()).value_or(true));
  auto st = child.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->TerminatedBy(), Signal::kKill);
}

TEST(StopProcessGracefully, EndedContextKillsWithoutWaitingForTimeout) {
  TempDir dir;
  Child child(kIgnoresTerm, {dir.File("ready")});
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir.File("ready")); }));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // With an hour's timeout only the ended context can end the wait.
  ASSERT_TRUE(StopProcessGracefully(ctx, child.pid(), std::chrono::hours(1)));
  auto st = child.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->TerminatedBy(), Signal::kKill);
}

TEST(StopProcessGracefully, GoneProcessCountsAsStopped) {
  Child child("exit 0");
  // After reaping, the signal itself finds no process, which returns success before any polling.
  ASSERT_TRUE(child.Wait());
  EXPECT_TRUE(StopProcessGracefully(Background(), child.pid(), 1s));
}

TEST(StopProcessGracefully, RefusesIdsThatNameGroups) {
  // Refused before a signal goes out: kill with 0 would hit the test's own group, with -1 nearly
  // every process it may signal.
  for (Pid pid : {0, -1}) {
    auto st = StopProcessGracefully(Background(), pid, 1s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              fmt::format("while searching for process with PID {}: invalid process ID {}", pid, pid));
  }
}

TEST(GetDetachedSysProcAttr, ChildLeadsItsOwnSessionAndGroup) {
  // A new session makes the child leader of both session and group, so both IDs equal its PID.
  Child child("exec sleep 30", {}, GetDetachedSysProcAttr());
  EXPECT_EQ(::getsid(child.pid()), child.pid());
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  EXPECT_NE(::getpgid(child.pid()), ::getpgrp());
}

}  // namespace
}  // namespace corvanesync::os

// The executable and its process frame, run as child processes.
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/commands/child_run_testing.h"
#include "base/os/platform.h"
#include "base/os/test_util.h"
#include "base/profiling/profiler.h"
#include "base/version/version.h"

namespace corvanesync::cmd {
namespace {

using os::testing::Eventually;
using os::testing::TempDir;
using testing::ChildRun;
using testing::Contains;

using testing::kExe;
const std::string kProbe = CMDPROBE_BIN;

// Has to match the format string in RunShowVersion, line end included, because the tests compare
// the whole of stdout with it.
std::string VersionLine() { return fmt::format("Version {}, build {}\n", version::Version(), version::Build()); }

// True only if the read fails because the path does not exist. Any other read error gives false,
// so an unreadable file does not pass as a removed one.
bool Missing(const std::string& path) {
  auto content = os::ReadFile(path);
  return !content && os::IsNotExist(content.error());
}

TEST(Executable, VersionPrintsTheVersionLineAndRunsNothingElse) {
  TempDir dir;
  // Each case would do something else without the version request: "start" fails for lack of
  // settings, and the bogus log level fails "status". Exit code 0 therefore shows that the version
  // is handled before logging is configured and before the command runs.
  const std::vector<std::vector<std::string>> cases = {
      {"--version"}, {"version"}, {"start", "--version"}, {"--log.level", "bogus", "--version", "status"}};
  for (const auto& args : cases) {
    ChildRun run(dir, kExe, args);
    EXPECT_EQ(run.ExitCode(), 0) << args[0];
    EXPECT_EQ(run.Stdout(), VersionLine()) << args[0];
  }
  // The flag can also come from its environment variable; "stop" without its settings would
  // otherwise end with code 1.
  ChildRun fromEnv(dir, kExe, {"stop"}, {"CORVANESYNC_VERSION=true"});
  EXPECT_EQ(fromEnv.ExitCode(), 0);
  EXPECT_EQ(fromEnv.Stdout(), VersionLine());
}

TEST(Executable, WithoutCommandLogsTheVersionAndPrintsTheUsage) {
  TempDir dir;
  ChildRun run(dir, kExe, {});
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_TRUE(Contains(run.Stdout(), "Usage:\n  corvanesync-migration [flags]\n")) << run.Stdout();
  // The line break, the two spaces and the space after the name tie the match to the start of a
  // usage line, so "start" is not found inside a longer word or a description.
  for (const char* command : {"version", "start", "stop", "set-server-mode", "status", "run-agent"}) {
    EXPECT_TRUE(Contains(run.Stdout(), fmt::format("\n  {} ", command))) << command;
  }
  // The version goes to the log on stderr, while the usage text goes to stdout.
  EXPECT_TRUE(Contains(run.Stderr(),
                       fmt::format("corvanesync-migration version {}, build {}", version::Version(), version::Build())))
      << run.Stderr();
}

// The platform settings of start, status and stop, from the variables
// without prefix alone.
const std::vector<std::string> kPlatformEnv = {"CORVANE_GRAPH_API_KEY=k", "CORVANE_GRAPH_API_SECRET=s",
                                               "CORVANE_GRAPH_DEPLOYMENT_ID=d"};

TEST(Executable, FailuresEndWithExitCodeOne) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  // The cases follow the order of the checks. An empty secret variable counts as no secret, even
  // with the key given as a flag. With key and secret present, "stop" gets as far as the
  // deployment ID, and with kPlatformEnv "start" gets as far as the source endpoint.
  // "set-server-mode" reaches the endpoint message with no platform settings at all.
  const std::vector<Case> cases = {
      {{"status", "--bogus"}, {}, "Error: unknown flag: --bogus"},
      {{"nonsense"}, {}, "Error: unknown command \"nonsense\" for \"corvanesync-migration\""},
      {{"--log.level", "bogus", "status"}, {}, "Invalid log level 'bogus'"},
      {{"status"}, {"CORVANESYNC_LOG_LEVEL=cli=bogus"}, "Unknown log level 'bogus'"},
      {{"start"}, {}, "Must provide both --corvane-graph.api-key and --corvane-graph.api-secret"},
      {{"status", "--corvane-graph.api-key", "k"},
       {"CORVANE_GRAPH_API_SECRET="},
       "Must provide both --corvane-graph.api-key and --corvane-graph.api-secret"},
      {{"stop", "--corvane-graph.api-key", "k", "--corvane-graph.api-secret", "s"},
       {},
       "Must provide --corvane-graph.deployment-id"},
      {{"start"}, kPlatformEnv, "Must provide at least one --source.endpoint"},
      {{"status", "extra"}, kPlatformEnv, "Expected no arguments, got [\"extra\"]"},
      {{"set-server-mode"}, {}, "Must provide at least one --source.endpoint"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ChildRun run(dir, kExe, c.args, c.env);
    EXPECT_EQ(run.ExitCode(), 1) << c.message;
    EXPECT_TRUE(Contains(run.Stderr(), c.message)) << run.Stderr();
  }
}

TEST(Executable, RequestedProfilesAreWrittenOrTheBuildSaysItHasNoProfiler) {
  TempDir dir;
  const std::string cpuFile = dir.File("cpu.prof");
  const std::string heapFile = dir.File("heap.prof");
  // A non-empty text is the reason why this build cannot profile. That branch returns early, so
  // the checks after it run only where profiles can be written.
  if (!profiling::Unavailable().empty()) {
    // The command runs all the same, with one line that says why no
    // profile was written.
    struct Case {
      std::vector<std::string> env;
      std::string line;
    };
    const Case cases[] = {
        {{"PPROF_CPU_FILENAME=" + cpuFile}, "PPROF_CPU_FILENAME is ignored"},
        {{"PPROF_MEMORY_FILENAME=" + heapFile}, "PPROF_MEMORY_FILENAME is ignored"},
        {{"PPROF_CPU_FILENAME=" + cpuFile, "PPROF_MEMORY_FILENAME=" + heapFile},
         "PPROF_CPU_FILENAME and PPROF_MEMORY_FILENAME are ignored"},
    };
    for (const Case& c : cases) {
      ChildRun run(dir, kExe, {"version"}, c.env);
      EXPECT_EQ(run.ExitCode(), 0) << c.line;
      EXPECT_EQ(run.Stdout(), VersionLine());
      // Compares all of stderr, so a second line or any other log output fails the test. With both
      // variables set there is still one line, in the plural form.
      EXPECT_EQ(run.Stderr(), fmt::format("{}: {}\n", c.line, profiling::Unavailable()));
    }
    for (const std::string& file : {cpuFile, heapFile}) {
      auto info = os::Lstat(file);
      EXPECT_TRUE(!info && os::IsNotExist(info.error())) << file;
    }
    return;
  }
  // The directory "missing" is never created, so the profile file cannot be opened and the run
  // ends with code 1. The message is expected on stdout, not on stderr.
  const std::string missingDir = dir.File("missing/cpu.prof");
  ChildRun cpu(dir, kExe, {"version"}, {"PPROF_CPU_FILENAME=" + missingDir});
  EXPECT_EQ(cpu.ExitCode(), 1);
  EXPECT_EQ(cpu.Stdout(), fmt::format("could not create CPU profile filename {}\n", missingDir));

  // "version" ends the process at once, as a failing command does; the
  // profiles are written after a command that returns.
  ChildRun both(dir, kExe, {"--help"}, {"PPROF_CPU_FILENAME=" + cpuFile, "PPROF_MEMORY_FILENAME=" + heapFile});
  EXPECT_EQ(both.ExitCode(), 0) << both.Stderr();
  EXPECT_TRUE(Contains(both.Stdout(), "Usage:"));
  auto cpuProfile = os::ReadFile(cpuFile);
  ASSERT_TRUE(cpuProfile);
  EXPECT_FALSE(cpuProfile->empty());
  auto heapProfile = os::ReadFile(heapFile);
  ASSERT_TRUE(heapProfile);
  // Checks only the opening words of the heap profile; the failure message is cut to 100
  // characters to keep the output short.
  EXPECT_TRUE(heapProfile->starts_with("heap profile: ")) << heapProfile->substr(0, 100);
}

TEST(Executable, DeprecatedFlagsReportTheirNoticeFromCommandLineAndEnvironment) {
  TempDir dir;
  const std::string notice = "Flag --sandrel.api-key has been deprecated, Use --corvane-graph.api-key instead";
  ChildRun fromFlag(dir, kExe, {"start", "--sandrel.api-key", "k"});
  EXPECT_EQ(fromFlag.ExitCode(), 1);
  EXPECT_TRUE(Contains(fromFlag.Stderr(), notice)) << fromFlag.Stderr();
  ChildRun fromEnv(dir, kExe, {"start"}, {"SANDREL_API_KEY=k"});
  EXPECT_EQ(fromEnv.ExitCode(), 1);
  EXPECT_TRUE(Contains(fromEnv.Stderr(), notice)) << fromEnv.Stderr();
  // All three runs lack settings that "start" needs and end with code 1, so only the notice tells
  // them apart. This one uses no deprecated flag and must not mention any.
  ChildRun unused(dir, kExe, {"start"});
  EXPECT_EQ(unused.ExitCode(), 1);
  EXPECT_FALSE(Contains(unused.Stderr(), "deprecated")) << unused.Stderr();
}

TEST(Frame, SecondProcessWithTheSamePIDFileIsRefusedAndLeavesTheFileAlone) {
  TempDir dir;
  const std::string pidFile = dir.File("probe.pid");
  ChildRun first(dir, kProbe, {"frame", "--pid-file", pidFile});
  // The probe prints this once it runs, so the second process starts only after the first one
  // holds the lock.
  ASSERT_TRUE(first.WaitForOutput("Waiting for cancellation")) << first.Output();
  const std::string firstPid = std::to_string(first.pid());
  // The whole content is compared: the decimal ID with no line end, which is also what the refusal
  // message of the second process quotes.
  EXPECT_EQ(os::ReadFile(pidFile).value_or(""), firstPid);

  // Invoked through a link: the message names the program as invoked.
  ASSERT_EQ(::symlink(kProbe.c_str(), dir.File("probe-link").c_str()), 0);
  ChildRun second(dir, dir.File("probe-link"), {"frame", "--pid-file", pidFile});
  EXPECT_EQ(second.ExitCode(), 1);
  EXPECT_TRUE(Contains(second.Stderr(), "Can not run process: " + dir.File("probe-link"))) << second.Stderr();
  EXPECT_TRUE(Contains(second.Stderr(), "process is running with the PID: " + firstPid)) << second.Stderr();
  EXPECT_FALSE(Contains(second.Stderr(), "Waiting for cancellation"));
  // The refused process must not have overwritten the holder's ID with its own.
  EXPECT_EQ(os::ReadFile(pidFile).value_or(""), firstPid);

  ASSERT_TRUE(os::SendSignal(first.pid(), os::Signal::kInterrupt));
  EXPECT_EQ(first.ExitCode(), 0);
  EXPECT_EQ(first.Stdout(), "Received signal: interrupt\n");
  // A normal end after the first signal gives code 0 and deletes the file, unlike the fatal exit
  // tested further down.
  EXPECT_TRUE(Missing(pidFile));
  EXPECT_FALSE(Contains(first.Stderr(), "can not"));
}

TEST(Frame, StalePIDFileIsReportedAndTakenOver) {
  struct Case {
    std::string content;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"1234\n", "The lockfile existed for the stale process with PID 1234"},
      {"", "The lockfile existed for the stale process"},
  };
  TempDir dir;
  const std::string pidFile = dir.File("stale.pid");
  for (const auto& c : cases) {
    // Written by the test itself, so the file exists but no process holds a lock on it.
    ASSERT_TRUE(os::WriteFile(pidFile, c.content, 0644));
    ChildRun run(dir, kProbe, {"frame", "--pid-file", pidFile});
    ASSERT_TRUE(run.WaitForOutput("Waiting for cancellation")) << run.Output();
    EXPECT_TRUE(Contains(run.Stderr(), c.warning)) << run.Stderr();
    // The warning for the empty file is the beginning of the one for "1234\n", so the check above
    // cannot tell them apart. This one demands "with PID" for the first case and forbids it for
    // the second.
    EXPECT_EQ(c.content == "1234\n", Contains(run.Stderr(), "with PID")) << run.Stderr();
    EXPECT_EQ(os::ReadFile(pidFile).value_or(""), std::to_string(run.pid()));
    ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kTerminate));
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_EQ(run.Stdout(), "Received signal: terminated\n");
  }
}

TEST(Frame, AFileThatHoldsNoPIDIsRefusedAndLeftAsItIs) {
  TempDir dir;
  // The content "12" would do as a process ID, so the link to this file is refused for being a
  // link and not for what it leads to.
  ASSERT_TRUE(os::WriteFile(dir.File("notes"), "12", 0644));
  ASSERT_EQ(::symlink(dir.File("notes").c_str(), dir.File("link.pid").c_str()), 0);
  ASSERT_TRUE(os::MkdirAll(dir.File("dir.pid"), 0755));
  struct Case {
    std::string path;
    std::string content;  // written first unless empty
    std::string reason;
  };
  // The reasons for refusal are text that is no number, a number of 16 digits, white space alone,
  // a symbolic link and a directory. " \n" is refused although the stale-file test shows a file of
  // zero length being taken over.
  const std::vector<Case> cases = {
      {dir.File("text.pid"), "no number", "holds no process ID, so it is no PID file; it is left as it is"},
      {dir.File("long.pid"), "1234567890123456", "holds no process ID"},
      {dir.File("blank.pid"), " \n", "holds no process ID"},
      {dir.File("link.pid"), "", "is not a regular file, so it is no PID file"},
      {dir.File("dir.pid"), "", "is not a regular file, so it is no PID file"},
  };
  for (const auto& c : cases) {
    // Empty content marks the link and the directory, which were made above and must not be
    // written to here.
    if (!c.content.empty()) {
      ASSERT_TRUE(os::WriteFile(c.path, c.content, 0644));
    }
    ChildRun run(dir, kProbe, {"frame", "--pid-file", c.path});
    EXPECT_EQ(run.ExitCode(), 1) << c.path;
    EXPECT_TRUE(Contains(run.Stderr(), "Can not run process:")) << run.Stderr();
    EXPECT_TRUE(Contains(run.Stderr(), c.path + " " + c.reason)) << run.Stderr();
    EXPECT_FALSE(Contains(run.Stderr(), "Waiting for cancellation")) << run.Stderr();
    if (!c.content.empty()) {
      // The fallback "<gone>" equals none of the contents, so a deleted file shows up as a
      // difference.
      EXPECT_EQ(os::ReadFile(c.path).value_or("<gone>"), c.content);
    }
  }
  EXPECT_EQ(os::ReadFile(dir.File("link.pid")).value_or("<gone>"), "12") << "the link and its target stay";
  EXPECT_EQ(os::ReadFile(dir.File("notes")).value_or("<gone>"), "12");
  EXPECT_TRUE(os::Lstat(dir.File("dir.pid")).value_or(os::FileInfo{}).isDir);
}

TEST(Frame, WithoutPIDFileNothingIsLockedOrReported) {
  TempDir dir;
  ChildRun run(dir, kProbe, {"frame"});
  ASSERT_TRUE(run.WaitForOutput("Waiting for cancellation")) << run.Output();
  ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kInterrupt));
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_FALSE(Contains(run.Stderr(), "lockfile")) << run.Stderr();
}

// With --linger the probe keeps running after it is cancelled, so the first interrupt leaves the
// process alive and only the second one ends it.
TEST(Frame, SecondInterruptRemovesThePIDFileAndExitsWithOne) {
  TempDir dir;
  const std::string pidFile = dir.File("probe.pid");
  ChildRun run(dir, kProbe, {"frame", "--linger", "--pid-file", pidFile});
  ASSERT_TRUE(run.WaitForOutput("Waiting for cancellation")) << run.Output();
  ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kInterrupt));
  // Waiting here makes sure the first signal has been handled. Two interrupts sent at once could
  // merge into one pending signal, and the second would be lost.
  ASSERT_TRUE(run.WaitForOutput("Cancelled")) << run.Output();
  // Cancellation alone ends nothing: the command decides when to end.
  EXPECT_EQ(os::ReadFile(pidFile).value_or(""), std::to_string(run.pid()));
  ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kInterrupt));
  EXPECT_EQ(run.ExitCode(), 1);
  // One line for each signal shows that both arrived, and code 1 sets this forced end apart from
  // the normal one with 0.
  EXPECT_EQ(run.Stdout(), "Received signal: interrupt\nReceived signal: interrupt\n");
  EXPECT_TRUE(Missing(pidFile));
}

TEST(Frame, FatalMessageExitsWithOneAndRunsNoCleanUp) {
  TempDir dir;
  const std::string pidFile = dir.File("probe.pid");
  ChildRun failed(dir, kProbe, {"fatal", "--pid-file", pidFile});
  EXPECT_EQ(failed.ExitCode(), 1);
  EXPECT_TRUE(Contains(failed.Stderr(), "Probe failed on purpose")) << failed.Stderr();
  // A fatal message skips the release, so the file stays behind with the ID of a process that has
  // ended.
  EXPECT_EQ(os::ReadFile(pidFile).value_or(""), std::to_string(failed.pid()));

  // The lock did not outlive the failed process, only its file did. The next run therefore takes
  // the file over and names the old ID as stale instead of refusing to start.
  ChildRun next(dir, kProbe, {"frame", "--pid-file", pidFile});
  ASSERT_TRUE(next.WaitForOutput("Waiting for cancellation")) << next.Output();
  EXPECT_TRUE(Contains(next.Stderr(), fmt::format("stale process with PID {}", failed.pid()))) << next.Stderr();
  ASSERT_TRUE(os::SendSignal(next.pid(), os::Signal::kInterrupt));
  EXPECT_EQ(next.ExitCode(), 0);
}

TEST(Frame, PositionalArgumentEndsTheCommandBeforeThePIDFileIsTouched) {
  TempDir dir;
  const std::string pidFile = dir.File("probe.pid");
  ChildRun run(dir, kProbe, {"frame", "extra", "--pid-file", pidFile});
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_TRUE(Contains(run.Stderr(), "Expected no arguments, got [\"extra\"]")) << run.Stderr();
  // The arguments are checked before the lock is taken, so a mistyped command line leaves no PID
  // file behind.
  EXPECT_TRUE(Missing(pidFile));
}

}  // namespace
}  // namespace corvanesync::cmd

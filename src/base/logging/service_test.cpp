/*
 * Checks the service by its visible results: captured standard error, log files read back from
 * disk, and lines kept by a MemoryWriter. Paths that end the process, or that redirect its
 * descriptor 2, run in death-test children so that the test process is left intact. The UTC
 * setting, the TZ variable and the provider list are shared by the whole process, so the tests
 * that touch them either restore them or register just once.
 */
#include "base/logging/service.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/os/test_util.h"

namespace corvanesync::logging {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

using os::testing::TempDir;

// Returns the whole file as it is, final newline included; a file that cannot be opened gives an
// empty string.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded with
// EXPECT_TRUE and null is returned.
std::shared_ptr<Service> MustNewService(std::string_view level, const LoggerOutputOptions& options) {
  auto svc = NewService(level, options);
  EXPECT_TRUE(svc) << svc.error().Message();
  return svc ? *svc : nullptr;
}

TEST(Service, ComponentLevelsOverrideTheDefaultLevel) {
  testing::internal::CaptureStderr();
  {
    auto svc = MustNewService("debug", {.JSON = true, .Stderr = true});
    svc->MustGetLogger("server.requests").Debug().Msg("request noise");
    svc->MustGetLogger("master.sync").Debug().Msg("sync detail");
    // Taken while the component is still at info; the level change on the next line must not reach
    // this copy.
    const Logger before = svc->MustGetLogger("server.requests");
    svc->MustSetLevel("server.requests", "debug");
    svc->MustGetLogger("server.requests").Debug().Msg("request detail");
    before.Debug().Msg("old copy keeps info");
    // An upper-case level name is accepted too. Warn lies below error, so the next event is
    // filtered.
    svc->MustSetLevel("master.sync", "ERROR");
    svc->MustGetLogger("master.sync").Warn().Msg("now filtered");
    svc->GetRootLogger().Debug().Msg("root at default");
  }
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, Not(HasSubstr("request noise")));
  // Pins the field order: the component stands between level and time. The root logger's line,
  // checked further down, has nothing between them.
  EXPECT_THAT(out, HasSubstr(R"({"level":"debug","component":"master.sync","time":)"));
  EXPECT_THAT(out, HasSubstr(R"("component":"server.requests")"));
  EXPECT_THAT(out, HasSubstr("request detail"));
  EXPECT_THAT(out, Not(HasSubstr("old copy keeps info")));
  EXPECT_THAT(out, Not(HasSubstr("now filtered")));
  EXPECT_THAT(out, HasSubstr(R"({"level":"debug","time":)"));
  EXPECT_THAT(out, HasSubstr("root at default"));
}

TEST(Service, EveryTableComponentStartsAtInfo) {
  // Without options there is no output at all, which is enough here because only the levels are
  // compared.
  auto svc = MustNewService("debug", {});
  for (const auto& [component, level] : defaultLevels) {
    EXPECT_EQ(svc->MustGetLogger(component).GetLevel(), Level::kInfo) << component;
  }
  // Not in the table, so it falls back to the default level, as the root logger does.
  EXPECT_EQ(svc->MustGetLogger("worker.tasks").GetLevel(), Level::kDebug);
  EXPECT_EQ(svc->GetRootLogger().GetLevel(), Level::kDebug);
}

TEST(Service, UnknownDefaultLevelIsReturned) {
  // The level is parsed before the outputs are built, so the error comes back as a result instead
  // of ending the process.
  auto svc = NewService("verbose", {.Stderr = true});
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().Message(), "Unknown log level 'verbose'");
}

TEST(Service, UtcTimeFormatWritesTimesInZ) {
  const char* old_tz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. After that old_tz only tells
  // whether TZ was set, since an unset variable has to be unset again rather than made empty.
  const std::string saved = old_tz ? old_tz : "";
  // POSIX counts hours west of UTC as positive, so this zone is three hours ahead. A host that
  // runs on UTC anyway could otherwise hide a time format that was ignored.
  setenv("TZ", "XYZ-03", 1);
  // Makes the C library read the changed TZ.
  tzset();
  testing::internal::CaptureStderr();
  MustNewService("info", {.JSON = true, .Stderr = true, .TimeFormat = "utc-datestring"})
      ->GetRootLogger()
      .Info()
      .Msg("utc");
  const std::string out = testing::internal::GetCapturedStderr();
  // NewRootLogger switched the whole process to UTC; without this, later tests would run with that
  // setting.
  SetUTCTime(false);
  old_tz ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();
  // Ten characters of date and eight of time, with nothing between the seconds and the Z.
  EXPECT_THAT(out, testing::MatchesRegex(R"(\{"level":"info","time":"[0-9-]{10}T[0-9:]{8}Z","message":"utc"\}\s*)"));
}

TEST(Service, RotateLogFilesReopensThePathAndIsANoOpWithoutAFile) {
  // No log file means no rotate function, which counts as success.
  EXPECT_TRUE(MustNewService("info", {})->RotateLogFiles());

  TempDir dir;
  const fs::path path = dir.path() / "agent.log";
  testing::internal::CaptureStderr();
  auto svc = MustNewService("info", {.Stderr = true, .LogFile = path.string()});
  const Logger log = svc->MustGetLogger("agent");
  log.Info().Msg("before");
  fs::rename(path, dir.path() / "agent.log.1");
  ASSERT_TRUE(svc->RotateLogFiles());
  // The logger was handed out before the rotation; it reaches the new file because it shares the
  // writer that was reopened.
  log.Info().Msg("after");
  const std::string console = testing::internal::GetCapturedStderr();

  // Each file must end with its own line; the time at the start varies, so only the tail is
  // compared.
  EXPECT_THAT(ReadFile(dir.path() / "agent.log.1"), testing::EndsWith("Z INF before component=agent\n"));
  EXPECT_THAT(ReadFile(path), testing::EndsWith("Z INF after component=agent\n"));
  EXPECT_THAT(console, HasSubstr("INF before"));
  EXPECT_THAT(console, HasSubstr("INF after"));
}

inline const ContextKey<std::string> kRequestKey{"request"};

TEST(With, ProvidersAddContextFieldsInRegistrationOrder) {
  // The list is process-wide: register once however often the test runs.
  static const bool registered = [] {
    RegisterContextProvider([](const Context& ctx, LoggerBuilder& b) {
      // Value gives null when the context lacks the key, so the second line below has no "request"
      // field.
      if (const std::string* id = ctx.Value(kRequestKey)) b.Str("request", *id);
    });
    RegisterContextProvider([](const Context&, LoggerBuilder& b) { b.Int("provider", 2); });
    return true;
  }();
  ASSERT_TRUE(registered);

  auto writer = std::make_shared<MemoryWriter>();
  const Logger base = NewLogger({{.writer = writer}}).With().Str("component", "server").Build();
  const Context ctx = WithValue(Background(), kRequestKey, std::string("GET /x"));
  With(ctx, base).Info().Str("own", "field").Msg("handled");
  With(Background(), base).Info().Send();

  auto lines = writer->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Fields come in the order they were added: the base logger's, then the providers', then the
  // event's own, with the time after them.
  EXPECT_THAT(lines[0], testing::StartsWith(R"({"level":"info","component":"server","request":"GET /x",)"
                                            R"("provider":2,"own":"field","time":)"));
  EXPECT_THAT(lines[1], testing::StartsWith(R"({"level":"info","component":"server","provider":2,"time":)"));
}

// Child-process bodies: each ends the process itself.
void LogWithStderrOff(const std::string& path) {
  // Stderr is left false, so opening the log file also points descriptor 2 at it, which the two
  // writes below rely on.
  auto svc = NewService("info", {.JSON = true, .LogFile = path});
  // Exit codes 3 and 4 tell a failed start from a failed write; the parent expects 0.
  if (!svc) std::_Exit(3);
  (*svc)->MustGetLogger("agent").Info().Msg("to the file");
  std::fputs("crash report through stdio\n", stderr);
  // The raw write bypasses the stdio buffer and _Exit need not flush it, so flushing here keeps
  // the text and its place before the raw line.
  std::fflush(stderr);
  const std::string_view raw = "raw write to descriptor 2\n";
  if (::write(STDERR_FILENO, raw.data(), raw.size()) < 0) std::_Exit(4);
  std::_Exit(0);
}

// A death-test child is the test binary run again: it finds the folder its
// parent made by the parent's process id.
fs::path SharedWithChildDir() {
  const pid_t parent = testing::internal::InDeathTestChild() ? ::getppid() : ::getpid();
  return fs::temp_directory_path() / fmt::format("logging-death-{}", parent);
}

TEST(ServiceDeathTest, WithStderrOffTheProcessStandardErrorLandsInTheLogFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = SharedWithChildDir();
  const fs::path path = dir / "agent.log";
  // The child runs this test body again from the top; the parent has made the folder by then.
  if (!testing::internal::InDeathTestChild()) fs::create_directories(dir);
  // The child's standard error must be empty because descriptor 2 leads to the log file by the
  // time anything is written to it.
  EXPECT_EXIT(LogWithStderrOff(path.string()), testing::ExitedWithCode(0), testing::IsEmpty());
  const std::string file = ReadFile(path);
  // Removed before the checks, which work on the copy in memory.
  fs::remove_all(dir);
  EXPECT_THAT(file, testing::StartsWith(R"({"level":"info","component":"agent","time":")"));
  EXPECT_THAT(file, testing::EndsWith(R"(","message":"to the file"})"
                                      "\ncrash report through stdio\nraw write to descriptor 2\n"));
}

TEST(ServiceDeathTest, LogFileInAMissingDirectoryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nothing creates this directory, so opening the file fails in the child.
  const std::string path = (SharedWithChildDir() / "missing" / "agent.log").string();
  // NewService exits the process here, so its result is never seen.
  EXPECT_EXIT((void)NewService("info", {.LogFile = path}), testing::ExitedWithCode(1),
              testing::ContainsRegex("ERR open .*/missing/agent.log: No such file or directory\n"
                                     ".* FTL Failed to initialize logging\n$"));
  EXPECT_FALSE(fs::exists(path));
}

TEST(ServiceDeathTest, UnknownComponentLevelEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Standard error has to be an output here, or the matcher below would have no fatal event to
  // see.
  auto svc = MustNewService("info", {.Stderr = true});
  EXPECT_EXIT(svc->MustSetLevel("server.requests", "verbose"), testing::ExitedWithCode(1),
              HasSubstr("FTL Unknown log level 'verbose'"));
}

}  // namespace
}  // namespace corvanesync::logging

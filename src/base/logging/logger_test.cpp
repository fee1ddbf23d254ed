#include "base/logging/logger.h"

#include <cstdlib>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/logging/format.h"

namespace corvanesync::logging {
namespace {

using namespace std::chrono_literals;

// 2024-05-06T07:08:09Z.
constexpr auto kEpoch = std::chrono::seconds(1714979289);

// Runs a body with TZ set, restoring the previous zone afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct Captured {
  std::shared_ptr<MemoryWriter> writer = std::make_shared<MemoryWriter>();
  ManualClock clock;
  Logger log;

  Captured(Format format, bool color, std::chrono::seconds at)
      : clock(WallTime(at)), log(NewLogger({{.writer = writer, .format = format, .color = color}}, clock)) {}
  std::string Only() const {
    auto lines = writer->Lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines.front();
  }
};

TEST(LogLevel, NamesParseCaseInsensitivelyAndUnknownNamesFail) {
  const std::pair<std::string_view, Level> cases[] = {
      {"debug", Level::kDebug}, {"INFO", Level::kInfo},   {"WARNING", Level::kWarn}, {"Warn", Level::kWarn},
      {"warn", Level::kWarn},   {"Error", Level::kError}, {"fatal", Level::kFatal},  {"PaNiC", Level::kPanic},
  };
  for (const auto& [name, want] : cases) {
    auto got = ParseLevel(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, want) << name;
  }
  for (std::string_view bad : {"verbose", "", "trace", "warnings"}) {
    auto got = ParseLevel(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), fmt::format("Unknown log level '{}'", bad));
  }
  EXPECT_EQ(ParseLevel("Verbose").error().Message(), "Unknown log level 'Verbose'");
}

TEST(JsonForm, MembersComeInFixedOrderAndUtcTimesEndInZ) {
  SetUTCTime(true);
  Captured c(Format::kJSON, false, kEpoch);
  Logger cluster = c.log.With().Str("component", "cluster").Build();
  cluster.Warn()
      .Err(errors::New("dial tcp: refused"))
      .Int("attempt", 3)
      .Float("ratio", 0.25)
      .Bool("leader", false)
      .Str("quote", "say \"hi\"\n")
      .Msg("Cannot reach agency");
  cluster.Info().Send();
  SetUTCTime(false);

  auto lines = c.writer->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"level":"warn","component":"cluster","error":"dial tcp: refused","attempt":3,"ratio":0.25,)"
            R"("leader":false,"quote":"say \"hi\"\n","time":"2024-05-06T07:08:09Z","message":"Cannot reach agency"})"
            "\n");
  EXPECT_EQ(lines[1], R"({"level":"info","component":"cluster","time":"2024-05-06T07:08:09Z"})"
                      "\n");
}

TEST(JsonForm, LocalTimesCarryTheZoneOffset) {
  ScopedTimeZone tz("XYZ-01:30");
  Captured c(Format::kJSON, false, kEpoch + 11s);
  c.log.Info().Msg("hi");
  EXPECT_EQ(c.Only(), R"({"level":"info","time":"2024-05-06T08:38:20+01:30","message":"hi"})"
                      "\n");
}

TEST(JsonForm, ValuesAreEncodedAsJson) {
  Captured c(Format::kJSON, false, kEpoch);
  const std::vector<std::string> endpoints = {"tcp://a:1", "tcp://b:2"};
  c.log.Info()
      .Int("neg", -7)
      .Int("big", std::uint64_t{18446744073709551615u})
      .Float("tiny", 1e-7)
      .Float("huge", 1e21)
      .Float("whole", 3.0)
      .Float("nan", std::nan(""))
      .Dur("took", 1500us)
      .Strs("endpoints", endpoints)
      .Json("doc", nlohmann::json{{"a", 1}})
      .Str("ctl", std::string_view("\x01\xff", 2))
      .Send();
  const std::string line = c.Only();
  EXPECT_THAT(line, testing::HasSubstr(R"("neg":-7,"big":18446744073709551615,"tiny":1e-7,"huge":1e+21,)"
                                       R"("whole":3,"nan":"NaN","took":1.5,"endpoints":["tcp://a:1","tcp://b:2"],)"
                                       R"("doc":{"a":1},"ctl":"\u0001\ufffd")"));
  EXPECT_TRUE(nlohmann::json::accept(line));
}

TEST(ConsoleForm, GoldenLines) {
  ScopedTimeZone tz("UTC0");
  Captured plain(Format::kConsole, false, kEpoch + 1s);
  plain.log.Info().Send();
  plain.log.With()
      .Str("component", "master")
      .Build()
      .Error()
      .Str("zeta", "last")
      .Int("alpha", 1)
      .Err(errors::New("boom failed"))
      .Str("path", "/tmp/x")
      .Msg("Sync failed");
  EXPECT_THAT(plain.writer->Lines(),
              testing::ElementsAre("2024-05-06T07:08:10Z INF\n",
                                   "2024-05-06T07:08:10Z ERR Sync failed error=\"boom failed\" alpha=1 "
                                   "component=master path=/tmp/x zeta=last\n"));

  Captured color(Format::kConsole, true, kEpoch + 2s);
  color.log.Debug().Str("k", "v").Msg("d");
  color.log.Info().Msg("i");
  color.log.Warn().Msg("w");
  color.log.Error().Err(errors::New("bad")).Int("n", 2).Msg("e");
  EXPECT_THAT(color.writer->Lines(),
              testing::ElementsAre("\x1b[90m2024-05-06T07:08:11Z\x1b[0m \x1b[33mDBG\x1b[0m d \x1b[36mk=\x1b[0mv\n",
                                   "\x1b[90m2024-05-06T07:08:11Z\x1b[0m \x1b[32mINF\x1b[0m i\n",
                                   "\x1b[90m2024-05-06T07:08:11Z\x1b[0m \x1b[31mWRN\x1b[0m w\n",
                                   "\x1b[90m2024-05-06T07:08:11Z\x1b[0m \x1b[1m\x1b[31mERR\x1b[0m\x1b[0m e "
                                   "\x1b[36merror=\x1b[0m\x1b[31mbad\x1b[0m \x1b[36mn=\x1b[0m2\n"));
}

TEST(ConsoleForm, TimeIsLocalEvenWhenEventTimesAreUtc) {
  ScopedTimeZone tz("XYZ+05");
  SetUTCTime(true);
  Captured c(Format::kConsole, false, kEpoch + 3s);
  c.log.Info().Msg("m");
  SetUTCTime(false);
  EXPECT_EQ(c.Only(), "2024-05-06T02:08:12-05:00 INF m\n");
}

TEST(ConsoleForm, StringsAreBareOnlyWhenPrintableAsciiWithoutSpaceQuoteOrBackslash) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"a=b,c:d/e", "a=b,c:d/e"},
      {"", ""},  // every byte (none) qualifies
      {"two words", "\"two words\""},
      {"say\"", "\"say\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there", "\"tab\\there\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"del\x7f", "\"del\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"soft\xc2\xad", "\"soft\\u00ad\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    detail::AppendConsoleString(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

// What a peer sent can reach the message and the values; neither may start
// an entry of its own or drive the terminal. A message's line breaks stay
// breaks, with the rest indented under the entry.
TEST(ConsoleForm, ControlCharactersInTheMessageAndValuesCannotForgeALine) {
  ScopedTimeZone tz("UTC0");
  Captured c(Format::kConsole, false, kEpoch + 1s);
  c.log.Info()
      .Str("peer", "x\n2024-05-06T07:08:10Z ERR y")
      .Msg("said \"hi\" \\ \r\n2024-05-06T07:08:10Z ERR forged\x1b[2J");
  EXPECT_THAT(c.writer->Lines(),
              testing::ElementsAre("2024-05-06T07:08:10Z INF said \"hi\" \\ \\r\n    2024-05-06T07:08:10Z ERR "
                                   "forged\\x1b[2J peer=\"x\\n2024-05-06T07:08:10Z ERR y\"\n"));
}

TEST(Logger, EventsBelowTheLevelAreDroppedAndCopiesAreIndependent) {
  Captured c(Format::kJSON, false, kEpoch);
  Logger warn = c.log.AtLevel(Level::kWarn);
  EXPECT_FALSE(warn.Info().Str("k", "v").Enabled());
  warn.Info().Str("k", "v").Msg("dropped");
  warn.Debug().Msgf("dropped {}", 1);
  warn.Warn().Msgf("kept {}", 2);
  c.log.Debug().Msg("root unchanged");
  Logger nop;
  nop.Error().Msg("nowhere");
  auto lines = c.writer->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::HasSubstr(R"("message":"kept 2")"));
  EXPECT_THAT(lines[1], testing::HasSubstr(R"("message":"root unchanged")"));
}

TEST(Logger, SecretsNeverReachALine) {
  const std::string pem = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIIr0SECRETKEYBODY\n-----END EC PRIVATE KEY-----\n";
  for (Format format : {Format::kJSON, Format::kConsole}) {
    Captured c(format, false, kEpoch);
    c.log.With().Str("jwtSecret", "s3cr3t-jwt").Build().Info().Msg("with");
    c.log.Info()
        .Str("password", "hunter2")
        .Str("master.jwt-secret", "s3cr3t-jwt")
        .Str("Authorization", "bearer eyJtoken")
        .Str("key", pem)
        .Stringer("API_SECRET", 42424242)
        .Strs("privateKeys", std::vector<std::string>{"k1-private"})
        .Json("body", nlohmann::json{{"username", "root"}, {"nested", {{"Password", "hunter2"}}}})
        .Err(errors::Newf("parse {}", pem))
        .Msg(pem);
    for (const std::string& line : c.writer->Lines()) {
      for (std::string_view secret : {"hunter2", "s3cr3t-jwt", "eyJtoken", "SECRETKEYBODY", "42424242", "k1-private"}) {
        EXPECT_THAT(line, testing::Not(testing::HasSubstr(secret)));
      }
      EXPECT_THAT(line, testing::HasSubstr("[REDACTED]"));
    }
    EXPECT_THAT(c.writer->Lines().back(), testing::HasSubstr("root"));  // ordinary fields stay
  }
}

void FatalAfterRegisteringCleanup() {
  std::atexit([] { std::fputs("clean-up ran\n", stderr); });
  NewLogger({{.writer = StderrWriter(), .format = Format::kConsole}}).Fatal().Str("why", "test").Msg("Giving up");
}

TEST(LoggerDeathTest, FatalEventIsWrittenThenExitsWithCodeOneWithoutCleanUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      FatalAfterRegisteringCleanup(), testing::ExitedWithCode(1),
      testing::AllOf(testing::HasSubstr("FTL Giving up why=test"), testing::Not(testing::HasSubstr("clean-up"))));
  // Filtered out or not, a fatal event ends the process.
  EXPECT_EXIT(Logger().Fatal().Msg("unseen"), testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace corvanesync::logging

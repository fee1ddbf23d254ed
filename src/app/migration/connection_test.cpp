// The platform connection against the simulated platform over TLS.
#include "app/migration/connection.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/migration/grpc_log.h"

#include "base/logging/logger.h"
#include "base/os/platform.h"
#include "base/os/test_util.h"
#include "base/runtime/eventually.h"
#include "fakeplatform/fakeplatform.h"

namespace corvanesync::migration {
namespace {

using fakeplatform::FakePlatform;
using fakeplatform::Scenario;
using platformapi::Code;
using testutil::Eventually;

// One simulated platform for each test, with its CA certificate saved to a temporary directory so
// that the client can be told to trust it. Members are destroyed in reverse order, so the platform
// goes before the directory.
struct Platform {
  explicit Platform(Scenario scenario = {}) {
    auto started = FakePlatform::Start(std::move(scenario));
    EXPECT_TRUE(started) << started.error().Message();
    fake = std::move(*started);
    caFile = dir.File("ca.pem");
    EXPECT_TRUE(os::WriteFile(caFile, fake->CACertificate(), 0644));
  }
  // Options that pass the version check and the login as they stand. Tests change a single field
  // to provoke one particular outcome.
  CorvaneGraphConnectionOptions Options() const {
    return {.APIKey = "test-key",
            .APISecret = "test-secret",
            .APIEndpoint = fake->Endpoint(),
            .NoVersionCheck = false,
            .ExtraCAFile = caFile};
  }
  os::testing::TempDir dir;
  std::string caFile;
  std::unique_ptr<FakePlatform> fake;
};

// The error text, or an empty string on success. Comparing it with an expected message therefore
// also fails when the connection unexpectedly succeeds.
std::string Text(const Result<std::pair<Connection, std::unique_ptr<CorvaneGraphTokenProvider>>>& r) {
  return r ? "" : r.error().Message();
}

TEST(InitCorvaneGraphConnection, ChecksTheVersionsThenLogsIn) {
  // An odd lifetime different from the other tests' round values shows that the platform's figure
  // is passed on unrounded.
  Platform platform(Scenario{.tokenTTLSeconds = 3601});
  auto conn = InitCorvaneGraphConnection(Background(), platform.Options());
  ASSERT_TRUE(conn) << Text(conn);
  EXPECT_EQ(conn->second->GetToken(), "token-test-key-1");
  EXPECT_EQ(conn->second->CurrentTTL(), 3601);
  // Comparing the whole journal catches a missing call, an extra one and a swapped order alike.
  EXPECT_EQ(platform.fake->Journal(), (std::vector<std::string>{"GetLatestVersion", "AuthenticateAPIKey"}));

  const auto req = platform.fake->LastVersionRequest();
  EXPECT_EQ(req.name(), "corvanesync-migration");
  std::vector<std::string> sent;
  for (const auto& pair : req.expected_api_versions()) {
    sent.push_back(fmt::format("{} {}.{}.{}", pair.api_id(), pair.version().major(), pair.version().minor(),
                               pair.version().patch()));
  }
  // The literal list is deliberately independent of the table in connection.cpp, so an unintended
  // edit to an id, a number or the order shows up here.
  EXPECT_EQ(sent, (std::vector<std::string>{"iam/v1 1.2.3", "replication/v1 1.2.0", "data/v1 2.8.2"}));
}

TEST(InitCorvaneGraphConnection, AnIncompatiblePlatformStopsBeforeTheLogin) {
  Platform platform(Scenario{.compatible = false, .downloadURL = "https://get.example/tool"});
  auto conn = InitCorvaneGraphConnection(Background(), platform.Options());
  // The text has two layers: InitCorvaneGraphConnection puts its prefix before the message that
  // checkAPICompatibility built from the download URL.
  EXPECT_EQ(Text(conn),
            "API compatibility check failed: this tool is not compatible with the current API. Please get the latest "
            "version from https://get.example/tool");
  // No login attempt may be recorded, which pins the order of check and login.
  EXPECT_EQ(platform.fake->Calls(fakeplatform::kAuthenticateAPIKey), 0);
}

TEST(InitCorvaneGraphConnection, WithoutVersionCheckNoToolsCallIsMade) {
  // The platform would report incompatibility if asked, so a successful connection already shows
  // that the answer was not used. The journal then shows that the question was not sent.
  Platform platform(Scenario{.compatible = false});
  auto options = platform.Options();
  options.NoVersionCheck = true;
  auto conn = InitCorvaneGraphConnection(Background(), options);
  ASSERT_TRUE(conn) << Text(conn);
  EXPECT_EQ(platform.fake->Journal(), (std::vector<std::string>{"AuthenticateAPIKey"}));
}

TEST(InitCorvaneGraphConnection, FailuresNameTheirStepAndNeverTheSecret) {
  Platform platform;
  // The failure applies to the next such call only, so the second attempt below passes the version
  // check and reaches the login.
  platform.fake->FailNext(fakeplatform::kGetLatestVersion, Code::kUnavailable, "down");
  EXPECT_EQ(Text(InitCorvaneGraphConnection(Background(), platform.Options())),
            "API compatibility check failed: Failed to call compatibility checker.: rpc error: code = Unavailable "
            "desc = down");

  auto options = platform.Options();
  options.APISecret = "wrong-secret";
  const std::string text = Text(InitCorvaneGraphConnection(Background(), options));
  // Only the start is compared, which leaves the platform's own description free to vary. The
  // secret is searched for in the whole text.
  EXPECT_TRUE(text.starts_with("could not authenticate key ID test-key: rpc error: code = Unauthenticated")) << text;
  EXPECT_EQ(text.find("wrong-secret"), std::string::npos);
}

TEST(InitCorvaneGraphConnection, TrustsOnlyTheSystemRootsWithoutTheExtraCA) {
  Platform platform;
  auto options = platform.Options();
  // Clearing the file makes RootCertificates return an empty string, and gRPC falls back to its
  // default roots, which do not include the simulated platform's CA.
  options.ExtraCAFile.clear();
  auto conn = InitCorvaneGraphConnection(Background(), options);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(
      Text(conn).starts_with("API compatibility check failed: Failed to call compatibility checker.: rpc "
                             "error: code = Unavailable"))
      << Text(conn);
  // The TLS handshake fails before a request can be delivered, so even the version check leaves no
  // entry.
  EXPECT_EQ(platform.fake->Journal().size(), 0u);
}

TEST(InitCorvaneGraphConnection, AnEndpointGivenAsAnHTTPSURLKeepsItsPort) {
  Platform platform;
  auto options = platform.Options();
  // The simulated platform's endpoint has its own port. If the prefix handling lost it, the client
  // would try 443 and the calls would not arrive.
  options.APIEndpoint = "https://" + platform.fake->Endpoint();
  auto conn = InitCorvaneGraphConnection(Background(), options);
  ASSERT_TRUE(conn) << Text(conn);
  EXPECT_EQ(platform.fake->Journal(), (std::vector<std::string>{"GetLatestVersion", "AuthenticateAPIKey"}));
}

TEST(InitCorvaneGraphConnection, AnEmptyOrGarbageExtraCAFileIsAnErrorNamingIt) {
  Platform platform;
  // The two cases fail for different reasons: a file without any bytes, and one with text but no
  // certificate in it.
  for (const auto& [content, reason] :
       {std::pair{"", "the file is empty"}, std::pair{"not a certificate\n", "the file holds no valid certificate"}}) {
    auto options = platform.Options();
    options.ExtraCAFile = platform.dir.File("bad-ca.pem");
    // Both rounds write to the same path, so the second content replaces the first.
    ASSERT_TRUE(os::WriteFile(options.ExtraCAFile, content, 0644));
    EXPECT_EQ(Text(InitCorvaneGraphConnection(Background(), options)),
              fmt::format("invalid CA file {}: {}", options.ExtraCAFile, reason));
  }
  // The CA file is read before the channel is created, so neither round may reach the platform.
  EXPECT_EQ(platform.fake->Journal().size(), 0u);
}

// A handshake with a platform whose CA is not trusted fails inside gRPC,
// which logs it: the line arrives as an event of the routed logger.
TEST(RouteGRPCLogs, GRPCsOwnLinesBecomeEventsOfTheLogger) {
  // The writer is shared: the logger writes into it while the test reads the collected lines back.
  auto memory = std::make_shared<logging::MemoryWriter>();
  RouteGRPCLogs(logging::NewLogger({{.writer = memory, .format = logging::Format::kJSON}})
                    .With()
                    .Str("component", "grpc")
                    .Build());
  Platform platform;
  auto options = platform.Options();
  options.ExtraCAFile.clear();
  ASSERT_FALSE(InitCorvaneGraphConnection(Background(), options));
  auto fromGRPC = [&] {
    for (const auto& line : memory->Lines()) {
      const auto event = nlohmann::json::parse(line);
      // All conditions must hold for one event. The component comes from the logger built above,
      // while a source path under src/core shows that the line originated in gRPC itself.
      if (event.value("level", "") == "error" && event.value("component", "") == "grpc" &&
          event.value("file", "").find("src/core") != std::string::npos && event.contains("line") &&
          !event.value("message", "").empty()) {
        return true;
      }
    }
    return false;
  };
  // Polls instead of looking once, because the line need not be there yet when the failed call
  // returns. A failure prints everything that was collected.
  EXPECT_TRUE(Eventually(fromGRPC)) << fmt::format("{}", fmt::join(memory->Lines(), ""));
  // Hands over a default logger so that gRPC lines from later tests do not go to this test's
  // writer.
  RouteGRPCLogs(logging::Logger());
}

TEST(InitCorvaneGraphConnection, AnUnreachablePlatformIsTheFirstCallsError) {
  Platform platform;
  auto options = platform.Options();
  const os::testing::RefusingLoopbackPort refusing;
  options.APIEndpoint = fmt::format("127.0.0.1:{}", refusing.port());
  // A refused connection answers at once; the deadline only guards the
  // test, and a near one could pass first on a busy machine.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(120));
  auto conn = InitCorvaneGraphConnection(ctx, options);
  // The error carries the version check's prefix, not the one for a failed dial, because creating
  // the channel succeeds without contacting the address.
  EXPECT_TRUE(
      Text(conn).starts_with("API compatibility check failed: Failed to call compatibility checker.: rpc "
                             "error: code = Unavailable"))
      << Text(conn);
}

TEST(GRPCTarget, KeepsAGivenPortDefaultsTo443AndRefusesWhatIsNoTLSHost) {
  struct Case {
    std::string endpoint;
    std::string target;  // empty: refused with `error` in the message
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"api.cloud.corvanegraph.com", "api.cloud.corvanegraph.com:443"},
      {"127.0.0.1:8443", "127.0.0.1:8443"},
      {"localhost:1", "localhost:1"},
      {"localhost:65535", "localhost:65535"},
      {"[::1]:8443", "[::1]:8443"},
      {"[::1]", "[::1]:443"},
      {"::1", "[::1]:443"},
      {"https://api.example:8443", "api.example:8443"},
      {"HTTPS://api.example/", "api.example:443"},
      {"https://[::1]:9000", "[::1]:9000"},
      {"http://api.example:8443", "", "over TLS"},
      {"grpc://api.example", "", "over TLS"},
      {"https://api.example/v1", "", "without a path"},
      {"user@api.example", "", "without a path"},
      {"host:", "", "the port must be a number between 1 and 65535, got \"\""},
      {"host:port", "", "got \"port\""},
      {"host:0", "", "got \"0\""},
      {"host:65536", "", "got \"65536\""},
      {"host:-1", "", "got \"-1\""},
      {"https://:8443", "", "the host is missing"},
      {"", "", "the host is missing"},
      {"[::1", "", "lacks the closing ']'"},
  };
  for (const auto& c : cases) {
    const auto target = GRPCTarget(c.endpoint);
    // An empty target marks a refusal, for which only a fragment of the message is compared.
    if (c.target.empty()) {
      ASSERT_FALSE(target) << c.endpoint << " gave " << *target;
      EXPECT_NE(target.error().Message().find(c.error), std::string::npos) << target.error().Message();
    } else {
      ASSERT_TRUE(target) << c.endpoint << ": " << target.error().Message();
      EXPECT_EQ(*target, c.target) << c.endpoint;
    }
  }
}

TEST(RenewalPeriod, IsHalfTheLifetimeAndNeverZero) {
  // Integer division rounds toward zero: 3601 gives 1800 and 3 gives 1. For 1 and 0 the half is 0,
  // and for -7 it is -3, so the lower bound of 1 applies.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{3601, 1800}, {3600, 1800}, {4, 2}, {3, 1},
                                                          {2, 1},       {1, 1},       {0, 1}, {-7, 1}};
  for (const auto& [ttl, period] : cases) EXPECT_EQ(RenewalPeriod(ttl).count(), period) << ttl;
}

// The renewal loop on a manual clock: waits are timers of that clock, so a
// pending timer means the loop sleeps until its next renewal.
TEST(TokenRenewal, RenewsEveryHalfLifetimeAndTenSecondsAfterAFailure) {
  // The two lifetimes are far apart so that the waits reveal which one was used: 1800 s after the
  // login, 50 s after a renewal.
  Platform platform(Scenario{.tokenTTLSeconds = 3601, .renewedTTLSeconds = 100});
  auto conn = InitCorvaneGraphConnection(Background(), platform.Options());
  ASSERT_TRUE(conn) << Text(conn);
  auto& provider = *conn->second;
  auto memory = std::make_shared<logging::MemoryWriter>();
  const auto log = logging::NewLogger({{.writer = memory, .format = logging::Format::kJSON}});
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  ASSERT_TRUE(provider.StartRenewingTokenAutomatically(ctx, log, clock));
  const auto renewals = [&] { return platform.fake->Calls(fakeplatform::kRenewAPIKeyToken); };
  // Both conditions are needed before the clock moves. The count alone could match while the loop
  // is still handling the reply, and advancing then would start its next timer from a later time
  // than intended.
  const auto sleepsAfter = [&](int n) {
    return Eventually([&] { return renewals() == n && clock.PendingTimers() == 1; });
  };

  ASSERT_TRUE(sleepsAfter(0));
  // One second short of 3601 / 2 = 1800, so no renewal may have been sent.
  clock.Advance(std::chrono::seconds(1799));
  ASSERT_TRUE(sleepsAfter(0));
  // Set up before the clock moves, because the next second triggers the renewal that has to fail.
  platform.fake->FailNext(fakeplatform::kRenewAPIKeyToken, Code::kUnavailable, "busy");
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(sleepsAfter(1));  // failed: next try in 10 s
  // A failed renewal must leave the reported lifetime alone.
  EXPECT_EQ(provider.CurrentTTL(), 3601);
  // Nine of the ten retry seconds pass without another attempt, and the tenth brings the second
  // call.
  clock.Advance(std::chrono::seconds(9));
  ASSERT_TRUE(sleepsAfter(1));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(sleepsAfter(2));  // renewed: lifetime 100 s, next in 50 s
  EXPECT_EQ(provider.CurrentTTL(), 100);
  // The same boundary for the new lifetime: nothing after 49 s, the third call after 50 s. Half of
  // the old lifetime would have meant a wait of 1800 s.
  clock.Advance(std::chrono::seconds(49));
  ASSERT_TRUE(sleepsAfter(2));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(sleepsAfter(3));

  // Two successful renewals later the token is still the one from the login, since renewing
  // changes only the lifetime.
  EXPECT_EQ(provider.GetToken(), "token-test-key-1");
  EXPECT_EQ(platform.fake->Unauthenticated(), 0);
  const auto lines = memory->Lines();
  // One line for each attempt: a warning for the failure, then two successes.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("failed to renew CorvaneGraph API auth token. Will retry later"), std::string::npos);
  EXPECT_NE(lines[1].find("CorvaneGraph API auth token renewed"), std::string::npos);
  // The token is a credential and must not appear in a log line, whether the renewal failed or
  // succeeded.
  for (const auto& line : lines) EXPECT_EQ(line.find("token-test-key-1"), std::string::npos) << line;

  cancel();
  // Cancelling the context must wake the loop from its 50 s wait without the clock moving, which
  // shows as the timer disappearing.
  EXPECT_TRUE(Eventually([&] { return clock.PendingTimers() == 0; }));
}

}  // namespace
}  // namespace corvanesync::migration

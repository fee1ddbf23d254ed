// The replication record's reads and writes against the simulated platform.
#include "app/migration/manager.h"

#include <gtest/gtest.h>

#include "base/os/test_util.h"
#include "base/runtime/eventually.h"
#include "fakeplatform/fakeplatform.h"
#include "tunnel/dialer.h"

namespace corvanesync::migration {
namespace {

using fakeplatform::FakePlatform;
using fakeplatform::Scenario;
using platformapi::Code;

// The expected error texts below spell this ID out as a literal, so a change here must be made
// there too.
constexpr char kDeployment[] = "test-deployment";

// A simulated platform, logged in to.
struct LoggedIn {
  // The steps depend on each other: the scenario gets its ID before it is moved into the fake, and
  // the fake must run before its CA and endpoint can be used.
  explicit LoggedIn(Scenario scenario) {
    scenario.record.set_deployment_id(kDeployment);
    fake = std::move(FakePlatform::Start(std::move(scenario)).value());
    const std::string caFile = dir.File("ca.pem");
    // The connection is told to trust the fake's CA through this file, so it has to be written
    // before the login below.
    EXPECT_TRUE(os::WriteFile(caFile, fake->CACertificate(), 0644));
    auto conn = InitCorvaneGraphConnection(Background(), {.APIKey = "test-key",
                                                          .APISecret = "test-secret",
                                                          .APIEndpoint = fake->Endpoint(),
                                                          .NoVersionCheck = true,
                                                          .ExtraCAFile = caFile});
    EXPECT_TRUE(conn) << conn.error().Message();
    connection = conn->first;
    provider = std::move(conn->second);
  }
  // Copies the token held at this moment into the manager. A later login changes the provider but
  // not a manager made here.
  Manager NewManager(const Context& ctx = Background()) const { return Manager(ctx, connection, provider->GetToken()); }

  // Members are destroyed in reverse order: the provider and the connection go first, then the
  // fake platform they talk to, and the directory last.
  os::testing::TempDir dir;
  std::unique_ptr<FakePlatform> fake;
  Connection connection;
  std::unique_ptr<CorvaneGraphTokenProvider> provider;
};

// A record already started, with known credentials and one scripted step, so tests can tell
// untouched fields from changed ones.
Scenario Running(float progress, std::string message = "") {
  Scenario s;
  s.record.set_started(true);
  s.record.set_certificate_pem("CA PEM");
  s.record.set_tls_keyfile("KEYFILE PEM");
  s.steps = {{.phase = "In-Progress", .progress = progress, .message = std::move(message)}};
  return s;
}

TEST(Manager, FetchConvertsTheRecord) {
  // The message is structured but has no database errors. That part comes out empty and is dropped
  // when the parts are joined, which leaves "r" and "s" on two lines.
  LoggedIn platform(Running(0.5, R"({"reason":"r","sync_errors":"s"})"));
  auto status = platform.NewManager().FetchDeploymentReplicationStatus(kDeployment);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->Started);
  EXPECT_EQ(status->Phase, "In-Progress");
  EXPECT_FLOAT_EQ(status->Progress, 0.5f);
  EXPECT_EQ(status->Message, "r\ns");
  EXPECT_TRUE(status->Access.Equals({.AgentCA = "CA PEM", .ClientAuthKeyfile = "KEYFILE PEM"}));
  // No cancellation options on the record: a stop waits for the data.
  EXPECT_TRUE(status->CancellationOptions.Equal({}));
}

TEST(Manager, ForwarderEndpointShowsAfterTheScriptedReads) {
  Scenario scenario = Running(0);
  // With 2, the first two reads show no endpoint and the third shows the URL, which is the order
  // of the expected values in the loop.
  scenario.forwarderAfterReads = 2;
  LoggedIn platform(std::move(scenario));
  const Manager manager = platform.NewManager();
  // The simulated forwarder's own URL, which the tunnel can dial.
  const std::string url = platform.fake->Forwarder().URL();
  EXPECT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
  for (const std::string& expected : {std::string(), std::string(), url}) {
    auto status = manager.FetchDeploymentReplicationStatus(kDeployment);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->ForwarderEndpoint, expected);
  }
}

// The endpoint the record names is one the tunnel can dial, trusting the
// platform's CA; it takes the bearer token of a login, and no other.
TEST(Manager, TheForwarderTheRecordNamesTakesTheTokenOfALogin) {
  Scenario scenario = Running(0);
  // With 0, the very first read names the endpoint, so the single fetch below is enough.
  scenario.forwarderAfterReads = 0;
  LoggedIn platform(std::move(scenario));
  auto status = platform.NewManager().FetchDeploymentReplicationStatus(kDeployment);
  ASSERT_TRUE(status) << status.error().Message();
  auto transport = http::NewTransport({.tls = {.root_cas_pem = platform.fake->CACertificate()}});
  ASSERT_TRUE(transport);
  auto pieces = tunnel::RoundTripperFor(
      *transport, nullptr, [](std::shared_ptr<tunnel::Stream>, Event) { return Ok(); }, RealClock());
  auto dialer = tunnel::NewDialer(pieces.transport, pieces.upgrader, "POST", status->ForwarderEndpoint);
  const std::vector<std::string> protocols{"PortForwarding-v1"};
  // Taken once and reused for both dials, so the second is refused because the token expired and
  // not because a different one was sent.
  const std::string token = platform.provider->GetToken();
  auto bearer = [&](http::Request& req) { req.header.Set("Authorization", "Bearer " + token); };

  auto dialed = dialer->Dial(bearer, protocols);
  ASSERT_TRUE(dialed) << dialed.error().Message();
  // Polled, since the forwarder may count the tunnel slightly after Dial has returned on this
  // side.
  EXPECT_TRUE(testutil::Eventually([&] { return platform.fake->Forwarder().OpenTunnels() == 1; }));

  platform.fake->ExpireTokens();
  auto refused = dialer->Dial(bearer, protocols);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unable to upgrade connection: missing or invalid bearer token");
}

// The writes run in sequence on one record, so each step also checks what the earlier ones left
// behind.
TEST(Manager, WritesChangeOnlyTheirFieldsOfTheWholeRecord) {
  LoggedIn platform(Running(0.25));
  const Manager manager = platform.NewManager();

  auto options = manager.SetCancellationOptions(kDeployment, {.EnsureInSync = false, .SourceServerMode = "readonly"});
  ASSERT_TRUE(options) << options.error().Message();
  EXPECT_EQ(options->CancellationOptions.String(), "EnsureInSync=false, SourceServerMode=readonly");
  EXPECT_TRUE(platform.fake->Record().has_cancelation_options());
  // Default options map to two false flags: EnsureInSync true is negated, and "default" is not
  // "readonly". The next lines read the platform's own record, because the returned status holds
  // the consistency flag inverted.
  options = manager.SetCancellationOptions(kDeployment, {});
  ASSERT_TRUE(options);
  EXPECT_FALSE(platform.fake->Record().cancelation_options().make_source_deployment_read_only());
  EXPECT_FALSE(platform.fake->Record().cancelation_options().data_consistency_not_required());

  auto stopped = manager.StopCorvaneGraphDeploymentReplication(kDeployment);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_FALSE(stopped->Started);
  // Stop changes only the started flag, so the CA must survive; a write that sent a partial record
  // would lose it here.
  EXPECT_EQ(stopped->Access.AgentCA, "CA PEM");
  EXPECT_EQ(stopped->Phase, "In-Progress");
  EXPECT_FALSE(platform.fake->Record().started());

  auto started =
      manager.StartCorvaneGraphDeploymentReplication(kDeployment, {.AgentCA = "CA2", .ClientAuthKeyfile = "K2"});
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_TRUE(started->Started);
  EXPECT_TRUE(started->Access.Equals({.AgentCA = "CA2", .ClientAuthKeyfile = "K2"}));
  EXPECT_EQ(platform.fake->Record().deployment_id(), kDeployment);
  // Start does not touch the cancellation options, so the value written earlier has to remain.
  EXPECT_FALSE(platform.fake->Record().cancelation_options().data_consistency_not_required());
  // Zero refusals shows that the reads and updates inside each write all carried an accepted
  // token.
  EXPECT_EQ(platform.fake->Unauthenticated(), 0);
}

TEST(Manager, FailuresNameTheOperation) {
  LoggedIn platform(Running(0));
  const Manager manager = platform.NewManager();
  const std::string rpc = "rpc error: code = Internal desc = boom";
  // `method` is the RPC made to fail, `call` the manager method that reaches it, and `text` the
  // whole expected message.
  struct Case {
    std::string_view method;
    std::function<Result<DeploymentReplicationStatus>()> call;
    std::string text;
  };
  // Stop is listed twice on purpose: a failure of its read carries the read's text, a failure of
  // its update carries its own. The lambdas capture by reference and run within this test.
  const std::vector<Case> cases = {
      {fakeplatform::kGetDeploymentReplication, [&] { return manager.FetchDeploymentReplicationStatus(kDeployment); },
       "GetDeploymentReplication failed. id=test-deployment: " + rpc},
      {fakeplatform::kGetDeploymentReplication,
       [&] { return manager.StopCorvaneGraphDeploymentReplication(kDeployment); },
       "GetDeploymentReplication failed. id=test-deployment: " + rpc},
      {fakeplatform::kUpdateDeploymentReplication,
       [&] { return manager.StartCorvaneGraphDeploymentReplication(kDeployment, {}); },
       "could not start CorvaneGraph DeploymentReplication. id=test-deployment: " + rpc},
      {fakeplatform::kUpdateDeploymentReplication, [&] { return manager.SetCancellationOptions(kDeployment, {}); },
       "could not update DeploymentReplication cancellation options: " + rpc},
      {fakeplatform::kUpdateDeploymentReplication,
       [&] { return manager.StopCorvaneGraphDeploymentReplication(kDeployment); },
       "could not stop CorvaneGraph DeploymentReplication: " + rpc},
  };
  for (const auto& c : cases) {
    // The failure hits one call of the named RPC only. The update cases rely on this, since their
    // read must succeed before the update can fail.
    platform.fake->FailNext(c.method, Code::kInternal, "boom");
    auto result = c.call();
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().Message(), c.text);
  }
}

TEST(Manager, AReadCutShortByCancellationHasTheContextsCancellationAsRootCause) {
  LoggedIn platform(Running(0));
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelling before the call makes the outcome certain, with no race against a fast answer.
  cancel();
  auto status = platform.NewManager(ctx).FetchDeploymentReplicationStatus(kDeployment);
  ASSERT_FALSE(status);
  EXPECT_TRUE(errors::IsContextCanceled(status.error()));
  // Both ends of the message are pinned: the operation and gRPC code at the start, the context's
  // own error at the end. The wording between them is left open.
  EXPECT_TRUE(
      status.error().Message().starts_with("GetDeploymentReplication failed. id=test-deployment: rpc error: "
                                           "code = Canceled"))
      << status.error().Message();
  EXPECT_TRUE(status.error().Message().ends_with(": context canceled")) << status.error().Message();
}

TEST(Manager, CallsWithoutTheLoginsTokenAreRefused) {
  LoggedIn platform(Running(0));
  auto status = Manager(Background(), platform.connection, "").FetchDeploymentReplicationStatus(kDeployment);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().Message().find("code = Unauthenticated"), std::string::npos);
  status = Manager(Background(), platform.connection, "forged").FetchDeploymentReplicationStatus(kDeployment);
  ASSERT_FALSE(status);
  // One refusal for the empty token and one for the forged one, so both calls did reach the
  // platform.
  EXPECT_EQ(platform.fake->Unauthenticated(), 2);
}

TEST(Manager, ANewLoginReachesEveryLaterCallOfAManagerThatFollowsItsProvider) {
  LoggedIn platform(Running(0));
  const Manager following(Background(), platform.connection, *platform.provider);
  const Manager fixed = platform.NewManager();
  // Both managers hold the login's first token at this point, one through the provider and one as
  // a copy, and expiry makes it useless to both.
  platform.fake->ExpireTokens();
  auto refused = following.FetchDeploymentReplicationStatus(kDeployment);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(platformapi::IsUnauthenticated(refused.error())) << refused.error().Message();

  ASSERT_TRUE(following.LogInAgain());
  auto status = following.FetchDeploymentReplicationStatus(kDeployment);
  EXPECT_TRUE(status) << status.error().Message();
  // The fixture's login was the first for this key, so the repeated one yields the token numbered
  // 2. The fixed manager still sends the first and stays refused.
  EXPECT_EQ(platform.provider->GetToken(), "token-test-key-2");
  EXPECT_FALSE(fixed.FetchDeploymentReplicationStatus(kDeployment)) << "a manager given a token keeps it";
  EXPECT_FALSE(fixed.LogInAgain());

  // Makes the next login fail, to show that the provider replaces its token only after a login has
  // succeeded.
  platform.fake->FailNext(fakeplatform::kAuthenticateAPIKey, Code::kPermissionDenied, "key revoked");
  auto failed = following.LogInAgain();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("could not authenticate key ID test-key"))
      << failed.error().Message();
  EXPECT_EQ(platform.provider->GetToken(), "token-test-key-2") << "a failed login keeps the token it had";
}

TEST(Manager, FindsNoAgentWithoutAPIDFile) {
  LoggedIn platform(Running(0));
  auto pid = platform.NewManager().FindAlreadyRunningMigrationAgent(platform.dir.File("agent.pid"));
  // A missing PID file is a successful answer with a value below 1, not an error, so a first run
  // needs no special case.
  ASSERT_TRUE(pid);
  EXPECT_LT(*pid, 1);
}

TEST(Manager, FetchesTheTargetDeploymentsFacts) {
  Scenario s = Running(0);
  s.deploymentID = kDeployment;
  s.deployment.set_name("target");
  s.deployment.mutable_status()->set_ready(true);
  // With a single server, the expected version and the disk total of 4096 can only come from this
  // entry.
  auto* server = s.deployment.mutable_status()->add_servers();
  server->set_type("Dbserver");
  server->set_version("3.11.2");
  server->mutable_data_volume_info()->set_total_bytes(4096);
  LoggedIn platform(std::move(s));
  const Manager manager = platform.NewManager();

  auto info = manager.FetchCorvaneGraphDeploymentInfo(kDeployment);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(info->Ready);
  EXPECT_EQ(info->Name, "target");
  EXPECT_EQ(info->Version.String(), "3.11.2");
  EXPECT_EQ(info->TotalDiskSpaceAvailable, 4096);

  // The same call worked just before, so the error below comes from the injected failure alone.
  platform.fake->FailNext(fakeplatform::kGetDeployment, Code::kInternal, "boom");
  auto failed = manager.FetchCorvaneGraphDeploymentInfo(kDeployment);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "GetDeployment failed. id=test-deployment: rpc error: code = Internal desc = boom");
}

}  // namespace
}  // namespace corvanesync::migration

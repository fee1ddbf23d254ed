// The agent's flags and the settings it derives from them, in-process:
// what each flag writes, where values come from, and what the embedded
// master and worker are given.
#include "app/commands/agent_command.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/cli/env.h"
#include "app/commands/scoped_env_testing.h"
#include "base/os/test_util.h"
#include "http/server/testing.h"

namespace corvanesync::cmd {
namespace {

using os::testing::TempDir;
using testing::ScopedEnv;

// A success yields an empty string, so a comparison with an expected message also fails when the
// call unexpectedly succeeds. `Status` values are accepted as well, as the parse checks below rely
// on.
template <class T>
std::string ProblemOf(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

// A run-agent command line parsed as the program parses it (the first
// environment pass included), without running the agent.
struct ParsedAgent {
  // Everything happens in the constructor: the hooks are set, the flags are bound to `agent`'s
  // fields, then `Execute` parses `args` and fills them. A test that needs environment variables
  // must therefore set them before it creates a ParsedAgent, and reads the outcome from `parsed`
  // and `agent` afterwards.
  explicit ParsedAgent(const cli::Args& args) {
    // bindCommandFlags needs a run hook to be set already. An empty one satisfies it and keeps the
    // checks and the run sequence, which could end the test process or dial out, from being
    // started.
    cmd.Run = [](cli::Command&, const cli::Args&) {};
    // The environment pass fills in flags the command line left alone. With
    // CORVANESYNC_SERVER_MASTER_PORT=9100 the port becomes 9100, but an explicit
    // `--server.master-port 9200` still wins, and a value such as "many" leaves the default 8629
    // without failing the parse.
    cmd.PreRun = [](cli::Command& c, const cli::Args&) {
      cli::FlagSet flags = c.AllFlags();
      cli::SetFlagValuesFromEnv(flags);
    };
    // Some defaults, such as those from DEBUG_PROFILE and MONITORING_TOKEN, are read from the
    // environment while the command is being built, before `Execute` sees an argument.
    agent.bindCommandFlags(cmd);
    parsed = cmd.Execute(args);
  }
  // Members are constructed in declaration order and `agent`'s initialiser uses `log` and
  // `logService`, so both have to stay above it.
  logging::Logger log;
  // Stays null here, so a test that assembles services has to put a log service into the settings
  // itself.
  std::shared_ptr<logging::Service> logService;
  cli::Command cmd{"run-agent", "Run migration agent. For internal use"};
  runMigrationAgentCommand agent{"corvanesync-migration", log, logService};
  // A refused command line ends up here as an error value, so a test can inspect it while the
  // process goes on.
  Status parsed = Ok();
};

// Every setting of the agent as text, by the flag that writes it.
std::map<std::string, std::string> Settings(const runMigrationAgentCommand& a) {
  return {{"pid-file", a.pidFile},
          {"dbserver.endpoint", a.service.dbServerEndpoint},
          {"metrics.enabled", fmt::format("{}", a.service.metricsEnabled)},
          {"debug.profile", fmt::format("{}", a.service.debugProfile)},
          {"monitoring.token", a.service.monitoringBearerToken},
          {"master.jwtSecret", a.service.masterJWTSecret},
          {"master.jwt-secret", a.service.masterJWTSecretFile},
          {"corvane-graph.api-key", a.corvaneGraph.APIKey},
          {"corvane-graph.api-secret", a.corvaneGraph.APISecret},
          {"corvane-graph.api-endpoint", a.corvaneGraph.APIEndpoint},
          {"corvane-graph.no-version-check", fmt::format("{}", a.corvaneGraph.NoVersionCheck)},
          {"server.host", a.serverHost},
          {"server.master-port", std::to_string(a.masterPort)},
          {"server.worker-port", std::to_string(a.workerPort)},
          {"server.forwarder-endpoint", a.forwarderEndpoint},
          {"server.client-cafile", a.clientCAFile},
          {"cluster.endpoint", fmt::format("{}", a.clusterEndpoints)},
          {"cluster.jwtSecret", a.clusterJWTSecret},
          {"cluster.jwt-secret", a.clusterJWTSecretFile},
          {"cluster.cacert", a.clusterCACertFile},
          {"cluster.exclude-root-user", fmt::format("{}", a.excludeRootUser)},
          {"mq.channel-prefix", a.channelPrefix},
          {"worker.max-initial-sync-tasks", std::to_string(a.maxInitialSyncTasks)}};
}

TEST(AgentFlags, DefaultsListenOnLoopbackOnly) {
  const ParsedAgent p({});
  ASSERT_TRUE(p.parsed) << ProblemOf(p.parsed);
  const std::map<std::string, std::string> want = {{"pid-file", ""},
                                                   {"dbserver.endpoint", ""},
                                                   {"metrics.enabled", "true"},
                                                   {"debug.profile", "false"},
                                                   {"monitoring.token", ""},
                                                   {"master.jwtSecret", ""},
                                                   {"master.jwt-secret", ""},
                                                   {"corvane-graph.api-key", ""},
                                                   {"corvane-graph.api-secret", ""},
                                                   {"corvane-graph.api-endpoint", "api.cloud.corvanegraph.com"},
                                                   {"corvane-graph.no-version-check", "false"},
                                                   {"server.host", "127.0.0.1"},
                                                   {"server.master-port", "8629"},
                                                   {"server.worker-port", "8729"},
                                                   {"server.forwarder-endpoint", ""},
                                                   {"server.client-cafile", ""},
                                                   {"cluster.endpoint", "[]"},
                                                   {"cluster.jwtSecret", ""},
                                                   {"cluster.jwt-secret", ""},
                                                   {"cluster.cacert", ""},
                                                   {"cluster.exclude-root-user", "false"},
                                                   {"mq.channel-prefix", "migr_agent."},
                                                   {"worker.max-initial-sync-tasks", "16"}};
  EXPECT_EQ(Settings(p.agent), want);
}

TEST(AgentFlags, EachFlagWritesItsSettingFromTheCommandLineOrItsVariable) {
  // `setting` is a key of Settings, which need not be the flag's own spelling: one row below
  // passes a flag with a different prefix from that of the setting it writes.
  struct Case {
    std::map<std::string, std::string> env;
    cli::Args args;
    std::string setting;
    std::string want;
  };
  // A variable's name is the flag's in capitals, with dots and hyphens turned into underscores,
  // behind CORVANESYNC_. So `cluster.jwtSecret` reads CORVANESYNC_CLUSTER_JWTSECRET and
  // `cluster.jwt-secret` reads CORVANESYNC_CLUSTER_JWT_SECRET; a single underscore separates the
  // secret from the path of its file. The list flag both splits at commas and adds up over
  // repeated use, which is how two arguments give three endpoints.
  const std::vector<Case> cases = {
      {{}, {"--pid-file", "/run/a.pid"}, "pid-file", "/run/a.pid"},
      {{}, {"--dbserver.endpoint=tcp://db:8530"}, "dbserver.endpoint", "tcp://db:8530"},
      {{}, {"--metrics.enabled=false"}, "metrics.enabled", "false"},
      {{}, {"--debug.profile"}, "debug.profile", "true"},
      {{}, {"--monitoring.token", "mt"}, "monitoring.token", "mt"},
      {{}, {"--master.jwtSecret", "ms"}, "master.jwtSecret", "ms"},
      {{}, {"--master.jwt-secret", "/s/master"}, "master.jwt-secret", "/s/master"},
      {{}, {"--corvane-graph.api-key", "k"}, "corvane-graph.api-key", "k"},
      {{}, {"--sandrel.api-secret", "s"}, "corvane-graph.api-secret", "s"},
      {{}, {"--corvane-graph.api-endpoint", "p:443"}, "corvane-graph.api-endpoint", "p:443"},
      {{}, {"--corvane-graph.no-version-check"}, "corvane-graph.no-version-check", "true"},
      {{}, {"--server.host", "0.0.0.0"}, "server.host", "0.0.0.0"},
      {{}, {"--server.master-port", "9000"}, "server.master-port", "9000"},
      {{}, {"--server.worker-port=9001"}, "server.worker-port", "9001"},
      {{}, {"--server.forwarder-endpoint", "https://fw"}, "server.forwarder-endpoint", "https://fw"},
      {{}, {"--server.client-cafile", "/ca.crt"}, "server.client-cafile", "/ca.crt"},
      {{},
       {"--cluster.endpoint", "http://a:1,http://b:2", "--cluster.endpoint=http://c:3"},
       "cluster.endpoint",
       R"(["http://a:1", "http://b:2", "http://c:3"])"},
      {{}, {"--cluster.jwtSecret", "cs"}, "cluster.jwtSecret", "cs"},
      {{}, {"--cluster.jwt-secret", "/s/cluster"}, "cluster.jwt-secret", "/s/cluster"},
      {{}, {"--cluster.cacert", "/c/ca.pem"}, "cluster.cacert", "/c/ca.pem"},
      {{{"CORVANESYNC_CLUSTER_CACERT", "/env/ca.pem"}}, {}, "cluster.cacert", "/env/ca.pem"},
      {{}, {"--cluster.exclude-root-user=true"}, "cluster.exclude-root-user", "true"},
      {{}, {"--mq.channel-prefix", "p."}, "mq.channel-prefix", "p."},
      {{}, {"--worker.max-initial-sync-tasks", "0"}, "worker.max-initial-sync-tasks", "0"},
      // The variables: the prefixed one of each flag, the command line first.
      {{{"CORVANESYNC_SERVER_MASTER_PORT", "9100"}}, {}, "server.master-port", "9100"},
      {{{"CORVANESYNC_SERVER_MASTER_PORT", "9100"}}, {"--server.master-port", "9200"}, "server.master-port", "9200"},
      {{{"CORVANESYNC_SERVER_MASTER_PORT", "many"}}, {}, "server.master-port", "8629"},
      {{{"CORVANESYNC_METRICS_ENABLED", "yes"}}, {}, "metrics.enabled", "true"},
      {{{"CORVANESYNC_CLUSTER_JWTSECRET", "from-env"}}, {}, "cluster.jwtSecret", "from-env"},
      {{{"CORVANESYNC_CLUSTER_JWT_SECRET", "/env/file"}}, {}, "cluster.jwt-secret", "/env/file"},
      {{{"CORVANESYNC_MASTER_JWTSECRET", "m"}}, {}, "master.jwtSecret", "m"},
      {{{"CORVANESYNC_CORVANE_GRAPH_API_SECRET", "s"}}, {}, "corvane-graph.api-secret", "s"},
      // The variables without prefix are for the control commands only.
      {{{"CORVANE_GRAPH_API_KEY", "k"}}, {}, "corvane-graph.api-key", ""},
      // Defaults taken from the environment when the command is built.
      {{{"DEBUG_PROFILE", "True"}}, {}, "debug.profile", "true"},
      {{{"DEBUG_PROFILE", "yes"}}, {}, "debug.profile", "false"},
      {{{"MONITORING_TOKEN", "mon"}}, {}, "monitoring.token", "mon"},
  };
  for (const auto& c : cases) {
    // Has to precede the ParsedAgent, whose constructor reads the environment twice: for defaults
    // while binding, then in the pre-run hook. It is scoped to one round, so a case's variables do
    // not leak into the next.
    const ScopedEnv env(c.env);
    const ParsedAgent p(c.args);
    ASSERT_TRUE(p.parsed) << fmt::format("{}: {}", c.args, ProblemOf(p.parsed));
    // `at` throws for a key Settings does not have, so a mistyped setting name cannot pass as an
    // empty value.
    EXPECT_EQ(Settings(p.agent).at(c.setting), c.want) << fmt::format("{} {}", c.args, c.env);
  }
}

// The command line is stricter than the environment: a port of "x" is an error here, while the
// same kind of value in a variable is passed over and the default kept. An unknown flag is refused
// as well.
TEST(AgentFlags, RefusesValuesThatDoNotParse) {
  // The boolean needs its value after an equals sign. Given bare, such a flag means true and the
  // next argument is read separately, as the settings test further down does with
  // `--cluster.exclude-root-user`.
  for (const cli::Args& args : std::vector<cli::Args>{{"--server.master-port", "x"},
                                                      {"--worker.max-initial-sync-tasks", "1.5"},
                                                      {"--cluster.exclude-root-user=maybe"},
                                                      {"--server.bogus", "1"}}) {
    EXPECT_FALSE(ParsedAgent(args).parsed) << fmt::format("{}", args);
  }
}

// Guards against a fixed or repeated fallback secret. With 62 possible characters in 20 places
// there are about 7e35 secrets, so two equal draws point to a broken source, not to chance.
TEST(AgentSecret, TwoStartsWithoutASecretDrawDifferentTwentyCharacterSecrets) {
  ParsedAgent first({});
  ParsedAgent second({});
  first.agent.ensureMasterJWTSecret();
  second.agent.ensureMasterJWTSecret();
  for (const auto* a : {&first.agent, &second.agent}) {
    const std::string& secret = a->service.masterJWTSecret;
    EXPECT_EQ(secret.size(), 20u) << secret;
    // `npos` means that no character lies outside the 62 letters and digits.
    EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos)
        << secret;
  }
  EXPECT_NE(first.agent.service.masterJWTSecret, second.agent.service.masterJWTSecret);
}

// Follows the order of a start: ensureMasterJWTSecret decides whether to draw a secret, then
// verifyMasterJWTSecret reads the file, if one is named, and stores its trimmed content over
// whatever was there. "  from-file\n" thus replaces "given" as "from-file".
TEST(AgentSecret, AGivenSecretOrSecretFileIsKeptAndTheFileWins) {
  TempDir dir;
  ASSERT_TRUE(os::WriteFile(dir.File("master"), "  from-file\n", 0600));
  ASSERT_TRUE(os::WriteFile(dir.File("blank"), " \n", 0600));

  ParsedAgent given({"--master.jwtSecret", "given"});
  given.agent.ensureMasterJWTSecret();
  EXPECT_EQ(given.agent.service.masterJWTSecret, "given");

  ParsedAgent both({"--master.jwtSecret", "given", "--master.jwt-secret", dir.File("master")});
  both.agent.ensureMasterJWTSecret();
  ASSERT_TRUE(verifyMasterJWTSecret(both.agent.service));
  EXPECT_EQ(both.agent.service.masterJWTSecret, "from-file");

  // A file named but blank: no secret is drawn in its place.
  ParsedAgent blank({"--master.jwt-secret", dir.File("blank")});
  // Drawing a secret here would hide the operator's mistake: the agent would start with a secret
  // nobody else knows. The setting is left empty, and the check that follows reports the option by
  // name.
  blank.agent.ensureMasterJWTSecret();
  EXPECT_EQ(ProblemOf(verifyMasterJWTSecret(blank.agent.service)), "Missing --master.jwt-secret");

  // An unreadable file is told apart from a blank one by its message. The comparison stops after
  // the path because the rest is the text of the read error.
  ParsedAgent missing({"--master.jwt-secret", dir.File("none")});
  missing.agent.ensureMasterJWTSecret();
  EXPECT_TRUE(ProblemOf(verifyMasterJWTSecret(missing.agent.service))
                  .starts_with("Failed to read master JWT secret from " + dir.File("none") + ": "));
}

TEST(AgentHost, OnlyLoopbackAddressesCountAsLoopback) {
  const std::map<std::string, bool> cases = {
      {"127.0.0.1", true},    {"127.1.2.3", true}, {"localhost", true},    {"LocalHost", true}, {"::1", true},
      {"[::1]", true},        {"0.0.0.0", false},  {"::", false},          {"10.0.0.1", false}, {"127.0.0.1.5", false},
      {"127.0.0.256", false}, {"", false},         {"127.example", false}, {"host", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(isLoopbackHost(host), loopback) << host;
}

// An https proxy on the tunnel's way is vouched for by the operator's CA
// file as the platform is (and by the system's roots): the tunnel's dial
// gets through the proxy's handshake and asks it for the forwarder. The
// stand-in proxy refuses every CONNECT: the request reaching it is what
// counts.
TEST(AgentTunnel, AnHttpsProxyIsTrustedThroughTheOperatorsCAFile) {
  TempDir dir;
  // This CA signed the certificate the proxy presents below, so trusting the file is what makes
  // the handshake succeed.
  ASSERT_TRUE(os::WriteFile(dir.File("ca.pem"), httpserver::testing::Pki().ca_cert, 0644));
  // The handler runs on the server's thread while the test reads `asked` on its own, hence the
  // lock on both sides.
  std::mutex mu;
  std::vector<std::string> asked;
  // The handler captures `mu` and `asked` by reference. Declaring the server after them means it
  // is destroyed first, while both still exist.
  httpserver::testing::ServerThread proxy(
      [&](const Context&, httpserver::Request& r, httpserver::ResponseWriter& w) {
        {
          std::lock_guard lock(mu);
          // For a CONNECT request the target is the host and port to reach, not a path, so the
          // recorded entry reads "CONNECT forwarder.invalid:443".
          asked.push_back(r.method + " " + r.target);
        }
        w.WriteHeader(403);
      },
      {.tls = certificates::TLSServerConfig{.certificate_pem = httpserver::testing::Pki().server_cert,
                                            .key_pem = httpserver::testing::Pki().server_key}});
  // Both spellings, and no exceptions, whatever the machine's environment.
  const std::string proxyURL = fmt::format("https://127.0.0.1:{}", proxy.server().Port());
  // Comes after the server has started, since its port is part of the URL, and before the
  // transport is made, so that the proxy is in place whenever the variables are read. The empty
  // exception lists matter because an inherited one could make the dial bypass the proxy.
  const ScopedEnv env({{"HTTPS_PROXY", proxyURL}, {"https_proxy", proxyURL}, {"NO_PROXY", ""}, {"no_proxy", ""}});
  // The second round is the control. Without the CA file the proxy's certificate is not trusted,
  // the handshake fails and no request arrives; this shows that the first round succeeds because
  // of the file.
  for (const auto& [caFile, reached] : {std::pair{dir.File("ca.pem"), true}, std::pair{std::string(), false}}) {
    auto options = tunnelTransportOptions(caFile);
    ASSERT_TRUE(options) << options.error().Message();
    auto transport = http::NewTransport(*options);
    ASSERT_TRUE(transport) << transport.error().Message();
    // Bounds the dial, so a handshake or proxy that hangs fails the test after a minute and does
    // not block the run.
    const ScopedContext bound(WithTimeout(Background(), std::chrono::seconds(60)));
    // Fails in both rounds, through the 403 or through the handshake, so its result cannot tell
    // them apart; `asked` does. The `.invalid` domain is reserved and never resolves, so the dial
    // cannot reach a real host.
    EXPECT_FALSE((*transport)->DialRaw(bound.ctx(), "https://forwarder.invalid/"));
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, reached ? std::vector<std::string>{"CONNECT forwarder.invalid:443"} : std::vector<std::string>{})
        << caFile;
    // Empties the record for the next round, still under the lock taken above.
    asked.clear();
  }
}

TEST(AgentSettings, MasterAndWorkerTakeTheAgentsValuesAndServePlainHTTPOnItsHost) {
  // The values given here differ from the flags' defaults, so a setting that was not carried over
  // shows up as the default in the checks below.
  const ParsedAgent p({"--server.host",
                       "0.0.0.0",
                       "--server.master-port",
                       "9000",
                       "--server.worker-port",
                       "9001",
                       "--server.client-cafile",
                       "/ca.crt",
                       "--cluster.endpoint",
                       "http://c:1",
                       "--cluster.jwtSecret",
                       "cs",
                       "--cluster.cacert",
                       "/c/ca.pem",
                       "--cluster.exclude-root-user",
                       "--mq.channel-prefix",
                       "p.",
                       "--worker.max-initial-sync-tasks",
                       "3",
                       "--master.jwtSecret",
                       "ms"});
  ASSERT_TRUE(p.parsed) << ProblemOf(p.parsed);
  const runMasterCommand m = p.agent.masterSettings();
  // Advertised where a peer can dial them, listening on every address.
  EXPECT_EQ(m.serverMyEndpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(m.serverHost, "0.0.0.0");
  EXPECT_EQ(m.serverPort, 9000);
  EXPECT_TRUE(m.serverDisableTLS);
  EXPECT_TRUE(m.masterIncomingSyncDisallowed);
  EXPECT_TRUE(m.masterEndpoints.empty());
  EXPECT_EQ(m.masterClientCAFile, "/ca.crt");
  EXPECT_EQ(m.clusterEndpoints, std::vector<std::string>{"http://c:1"});
  EXPECT_EQ(m.clusterJWTSecret, "cs");
  EXPECT_EQ(m.clusterCACertFile, "/c/ca.pem");
  // From here to the usage percentage the values come from no argument above; masterSettings fills
  // them in itself, and the master and its workers run with them.
  EXPECT_EQ(m.clusterMaxDocumentSize, 524288);
  EXPECT_EQ(m.clusterMinReplicationFactor, 1);
  EXPECT_EQ(m.clusterMaxReplicationFactor, 2147483647);
  EXPECT_TRUE(m.clusterExcludeRootUser);
  EXPECT_EQ(m.mqDirectTokenTTL, std::chrono::hours(6));
  EXPECT_EQ(m.mqDirectMinimumUsageAllowed, 268697600u);
  EXPECT_EQ(m.mqDirectUsagePercentage, 25);
  EXPECT_EQ(m.mqChannelPrefix, "p.");
  EXPECT_EQ(m.service.masterJWTSecret, "ms");

  const runWorkerCommand w = p.agent.workerSettings();
  EXPECT_EQ(w.serverMyEndpoint, "http://127.0.0.1:9001");
  EXPECT_EQ(w.serverHost, "0.0.0.0");
  EXPECT_EQ(w.serverPort, 9001);
  EXPECT_TRUE(w.serverDisableTLS);
  // Has to equal the master's own `serverMyEndpoint`, port 9000 and not the worker's 9001, or the
  // embedded worker would look for its master in the wrong place.
  EXPECT_EQ(w.masterEndpoints, std::vector<std::string>{"http://127.0.0.1:9000"});
  EXPECT_EQ(w.maxInitialSyncTasks, 3);
  EXPECT_EQ(w.mqDirectFetchMessageTimeout, std::chrono::seconds(5));
  EXPECT_EQ(w.service.masterJWTSecret, "ms");

  // The endpoints by listen host: an address that stands for every
  // interface is advertised as loopback of its family, any other as given;
  // an IPv6 host in brackets.
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"0.0.0.0", "127.0.0.1:8629"},   {"::", "[::1]:8629"},
      {"[::]", "[::1]:8629"},          {"::1", "[::1]:8629"},
      {"127.0.0.2", "127.0.0.2:8629"}, {"192.0.2.7", "192.0.2.7:8629"},
  };
  // No ports are given, so the master's default 8629 appears in each URL. Both sides are checked
  // because the worker's list of masters and the master's own endpoint must agree for every kind
  // of host.
  for (const auto& [host, endpoint] : hosts) {
    const ParsedAgent h({"--server.host", host});
    EXPECT_EQ(h.agent.masterSettings().serverMyEndpoint, "http://" + endpoint) << host;
    EXPECT_EQ(h.agent.workerSettings().masterEndpoints, std::vector<std::string>{"http://" + endpoint}) << host;
  }
  // The worker's own endpoint gets the brackets too: without them "::1:8729" could not be split
  // into host and port.
  const ParsedAgent v6({"--server.host", "::1"});
  EXPECT_EQ(v6.agent.workerSettings().serverMyEndpoint, "http://[::1]:8729");
}

TEST(AgentMaster, ProgramVersionCarriesTheBuild) {
  struct Case {
    // An empty `want` can stand for a refusal because no row expects an accepted version to be
    // empty.
    std::string sync, build, want;  // want empty: refused
  };
  // The build follows a plus sign, after any pre-release part. A version that already has a plus
  // gets the build after a hyphen, since semantic versioning allows a single plus:
  // "2.19.4+nightly" becomes "2.19.4+nightly-cb864865". Whatever lacks the three numbers, such as
  // "dev" or "1.2", is refused.
  const std::vector<Case> cases = {
      {"2.19.4", "cb864865", "2.19.4+cb864865"},
      {"2.19.4+nightly", "cb864865", "2.19.4+nightly-cb864865"},
      {"1.0.0-rc.1", "abc", "1.0.0-rc.1+abc"},
      {"dev", "abc", ""},
      {"", "abc", ""},
      {"1.2", "abc", ""},
  };
  for (const auto& c : cases) {
    const auto got = programVersion(c.sync, c.build);
    EXPECT_EQ(got ? *got : "", c.want) << c.sync;
  }
}

// Master settings as the agent fills them, with a client CA file.
runMasterCommand AgentMasterSettings(const std::string& clientCAFile) {
  // The host is an IPv6 address so that the listen address built from it has to show its brackets.
  // The ports and the remaining flags keep their defaults.
  const ParsedAgent p({"--server.host", "::1", "--server.client-cafile", clientCAFile, "--cluster.endpoint",
                       "http://c:1", "--cluster.jwtSecret", "cs", "--master.jwtSecret", "ms",
                       "--cluster.exclude-root-user"});
  // An ASSERT macro returns from the function without a value, which does not compile in one that
  // returns settings, so this is an EXPECT.
  EXPECT_TRUE(p.parsed) << ProblemOf(p.parsed);
  return p.agent.masterSettings();
}

TEST(AgentMaster, WorkerConfigurationAndServerSettingsCarryTheClientCAFile) {
  TempDir dir;
  // Not a real certificate: both methods pass the client CA file on as text without parsing it.
  // The final newline has to survive, unlike the white space around a secret read from a file.
  ASSERT_TRUE(os::WriteFile(dir.File("ca.crt"), "CA PEM TEXT\n", 0644));
  const runMasterCommand m = AgentMasterSettings(dir.File("ca.crt"));

  const auto config = m.workerConfiguration();
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->Cluster.Endpoints, std::vector<std::string>{"http://c:1"});
  EXPECT_EQ(config->Cluster.JWTSecret, "cs");
  EXPECT_EQ(config->Cluster.MaxDocumentSize, 524288);
  EXPECT_EQ(config->Cluster.MinReplicationFactor, 1);
  EXPECT_EQ(config->Cluster.MaxReplicationFactor, 2147483647);
  EXPECT_TRUE(config->Cluster.ExcludeRootUser);
  // No `--cluster.cacert` was given, which is allowed and leaves the field empty. The client CA
  // file, by contrast, is required, as the next test shows.
  EXPECT_TRUE(config->Cluster.CACertificate.empty());
  EXPECT_TRUE(config->HTTPServer.Certificate.empty());
  EXPECT_TRUE(config->MessageQueue.Endpoints.Entries().empty());
  EXPECT_EQ(config->MessageQueue.Authentication.CACertificate, "CA PEM TEXT\n");

  const auto server = m.httpServerConfig();
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_TRUE(server->DisableTLS);
  // Host and port are joined as a listen address, without a scheme; the IPv6 host is bracketed
  // here as it is in the endpoint URL.
  EXPECT_EQ(server->Address, "[::1]:8629");
  EXPECT_EQ(server->ClientCACertificate, "CA PEM TEXT\n");
  EXPECT_EQ(server->Role, syncapi::RoleMaster);
  EXPECT_EQ(server->JWTSecret, "ms");
  // The master's server gets the JWT secret but no bearer token, whereas the worker's server is
  // given both.
  EXPECT_TRUE(server->BearerToken.empty());
  EXPECT_TRUE(server->EnableMetrics);
  EXPECT_FALSE(server->Standalone);
}

TEST(AgentMaster, AClientCAFileThatIsNotNamedOrCannotBeReadIsReportedByItsOption) {
  TempDir dir;
  // An unnamed file parses fine and fails only when the configuration is built, with the option's
  // name in the message. An unreadable one is reported by its path.
  const runMasterCommand unnamed = AgentMasterSettings("");
  EXPECT_EQ(ProblemOf(unnamed.workerConfiguration()), "Missing filename for option --server.client-cafile");
  const runMasterCommand unreadable = AgentMasterSettings(dir.File("none.crt"));
  EXPECT_TRUE(ProblemOf(unreadable.httpServerConfig()).starts_with("Failed to read " + dir.File("none.crt") + ": "));
}

// The operator's CA for the cluster reaches the master's cluster service
// and every worker; a file that holds no certificate is reported by its
// option before anything starts.
TEST(AgentMaster, TheClusterCAFileReachesTheWorkersAndIsCheckedAtAssembly) {
  TempDir dir;
  // Needed although the test is about the cluster's CA: without a readable client CA file
  // workerConfiguration would fail for that reason instead.
  ASSERT_TRUE(os::WriteFile(dir.File("client-ca.crt"), "CA PEM TEXT\n", 0644));
  ASSERT_TRUE(os::WriteFile(dir.File("cluster-ca.pem"), httpserver::testing::Pki().ca_cert, 0644));
  ASSERT_TRUE(os::WriteFile(dir.File("not-a-ca.pem"), "no certificate here\n", 0644));
  runMasterCommand m = AgentMasterSettings(dir.File("client-ca.crt"));
  m.clusterCACertFile = dir.File("cluster-ca.pem");
  const auto config = m.workerConfiguration();
  ASSERT_TRUE(config) << config.error().Message();
  // Workers receive the PEM text itself, not the path, so they do not need access to the master's
  // file.
  EXPECT_EQ(config->Cluster.CACertificate, httpserver::testing::Pki().ca_cert);

  // One file exists but holds no certificate, the other does not exist; both are reported with the
  // same opening words. workerConfiguration and createCluster each check the file for themselves,
  // so neither depends on the other having run first.
  for (const std::string& file : {dir.File("not-a-ca.pem"), dir.File("none.pem")}) {
    m.clusterCACertFile = file;
    const std::string want = "Invalid CA certificate file " + file + " given by --cluster.cacert";
    EXPECT_TRUE(ProblemOf(m.workerConfiguration()).starts_with(want)) << ProblemOf(m.workerConfiguration());
    EXPECT_TRUE(ProblemOf(m.createCluster()).starts_with(want)) << ProblemOf(m.createCluster());
  }
}

TEST(AgentMaster, ChecksReadTheSecretFilesAgainAndRaiseAShortTokenLifetime) {
  TempDir dir;
  ASSERT_TRUE(os::WriteFile(dir.File("cluster"), " cluster-from-file \n", 0600));
  runMasterCommand m = AgentMasterSettings("");
  m.clusterJWTSecretFile = dir.File("cluster");
  m.mqDirectTokenTTL = std::chrono::hours(2);
  // verifyRunFlags changes the settings it checks, so it has to run before they are used: the
  // trimmed file content replaces "cs", and a token lifetime of two hours is raised to three. The
  // missing client CA file does not trouble it.
  ASSERT_TRUE(m.verifyRunFlags());
  EXPECT_EQ(m.clusterJWTSecret, "cluster-from-file");
  EXPECT_EQ(m.mqDirectTokenTTL, std::chrono::hours(3));

  m.serverMyEndpoint.clear();
  EXPECT_EQ(ProblemOf(m.verifyRunFlags()), "Missing --server.endpoint");
  // Restored so that the next failure comes from the secret file. That file is read on each call:
  // the secret loaded earlier is still set, yet the missing file is an error.
  m.serverMyEndpoint = "http://127.0.0.1:8629";
  m.clusterJWTSecretFile = dir.File("none");
  EXPECT_TRUE(ProblemOf(m.verifyRunFlags()).starts_with("Failed to read cluster JWT secret from " + dir.File("none")));
}

TEST(AgentMaster, AssemblyRefusesAClusterWithoutCoordinators) {
  // Without `--cluster.endpoint` the list of coordinators is empty. Parsing accepts that, and it
  // is assembly that turns it into an error.
  runMasterCommand m = ParsedAgent({"--master.jwtSecret", "ms"}).agent.masterSettings();
  // The parsed agent's log service is null, so assembly is given a real one; the failure then
  // comes from the cluster and not from logging.
  m.logService = logging::NewService("info", {}).value();
  const auto parts = m.assemble();
  ASSERT_FALSE(parts);
  EXPECT_TRUE(parts.error().Message().starts_with("Failed to create CorvaneDB cluster service"))
      << parts.error().Message();
}

TEST(AgentWorker, ChecksAndTheDBServerItIsBoundTo) {
  runWorkerCommand w = ParsedAgent({"--master.jwtSecret", "ms"}).agent.workerSettings();
  ASSERT_TRUE(w.verifyRunFlags());
  // The flag itself accepts 0, as the flag tests show; the lower bound is enforced here, when the
  // worker's settings are checked.
  w.maxInitialSyncTasks = 0;
  EXPECT_EQ(ProblemOf(w.verifyRunFlags()), "Argument --worker.max-initial-sync-tasks must be greater than 0");
  // The task limit is still 0 at this point, yet the endpoint is what gets reported: it is checked
  // first, and one problem is returned at a time.
  w.serverMyEndpoint.clear();
  EXPECT_EQ(ProblemOf(w.verifyRunFlags()), "Missing --server.endpoint");

  struct Case {
    std::string endpoint;
    std::optional<std::string> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"tcp://db:8530/path?x=1", "http://db:8530"},
      {"ssl://db:8530", "https://db:8530"},
      {"http://", std::nullopt},
      {"::::", std::nullopt},
  };
  for (const auto& c : cases) {
    w.service.dbServerEndpoint = c.endpoint;
    const auto got = w.dbServerURL();
    if (!c.want) {
      ASSERT_FALSE(got) << c.endpoint;
      EXPECT_TRUE(got.error().Message().starts_with("invalid DB server endpoint: ")) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // `*got` is itself an optional, so this also fails if the endpoint was accepted but taken for
    // absent.
    EXPECT_EQ(*got, c.want) << c.endpoint;
    EXPECT_EQ(w.syncWorkerConfig(*got).DBServerAffinity, *c.want);
  }
  // No endpoint is not an error. The result has three outcomes: an error for a bad endpoint, a
  // success holding nothing when none is set, and a success holding the URL. The middle one gives
  // an empty affinity, so the worker is bound to no DB server.
  w.service.dbServerEndpoint.clear();
  const auto none = w.dbServerURL();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(w.syncWorkerConfig(*none).DBServerAffinity, "");
}

TEST(AgentWorker, ItsServerServesPlainHTTPWithTheMastersCertificateAndToken) {
  const runWorkerCommand w =
      ParsedAgent({"--master.jwtSecret", "ms", "--server.worker-port", "9001"}).agent.workerSettings();
  // Stands in for the configuration the worker receives from its master; only the two fields the
  // server takes from it are filled.
  syncapi::WorkerConfiguration config;
  config.HTTPServer.Certificate = "CERT";
  config.HTTPServer.Key = "KEY";
  const server::ServerConfig s = w.httpServerConfig(config, "worker-token");
  // The certificate and key are passed on although TLS is off, so their presence must not be read
  // as a sign that the server uses TLS.
  EXPECT_TRUE(s.DisableTLS);
  EXPECT_EQ(s.Address, "127.0.0.1:9001");
  EXPECT_EQ(s.TLSCertificate, "CERT");
  EXPECT_EQ(s.TLSKey, "KEY");
  EXPECT_TRUE(s.ClientCACertificate.empty());
  EXPECT_EQ(s.Role, syncapi::RoleWorker);
  // The JWT secret comes from the worker's own settings, while the bearer token is the one passed
  // in next to the configuration.
  EXPECT_EQ(s.JWTSecret, "ms");
  EXPECT_EQ(s.BearerToken, "worker-token");
}

}  // namespace
}  // namespace corvanesync::cmd

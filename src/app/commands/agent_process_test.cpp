// The agent as a process: its checks' messages, its tunnel to the
// simulated platform's forwarder, its own master served through that
// tunnel, its worker configured by and registered with that master, how it
// ends on an interrupt, and what its process list entry shows.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/commands/child_run_testing.h"
#include "app/commands/migration_command.h"
#include "app/migration/agent.h"
#include "base/jwt/jwt.h"
#include "base/utils/strings.h"
#include "fakecluster/fakecluster.h"
#include "fakeplatform/fakeplatform.h"
#include "http/client/transport.h"
#include "http/server/testing.h"

namespace corvanesync::cmd {
namespace {

using testing::ChildRun;
using testing::Contains;
using testing::EventuallyFromChild;
using testing::kExe;
using testing::TempDir;

constexpr char kBanner[] = "Starting corvanesync-migration agent version";
constexpr char kClusterSecret[] = "agent-test-cluster-secret";

bool Exists(const std::string& path) { return os::Lstat(path).has_value(); }

TEST(AgentProcess, FailedChecksEndTheAgentBeforeItsBanner) {
  TempDir dir;
  ASSERT_TRUE(os::WriteFile(dir.File("blank"), "  \n", 0600));
  const std::vector<std::string> platform = {"CORVANESYNC_CORVANE_GRAPH_API_KEY=k",
                                             "CORVANESYNC_CORVANE_GRAPH_API_SECRET=s"};
  const std::string forwarder = "--server.forwarder-endpoint=https://127.0.0.1:1/forwarder";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, {}, "Must provide both --corvane-graph.api-key and --corvane-graph.api-secret"},
      {{},
       {"CORVANE_GRAPH_API_KEY=k", "CORVANE_GRAPH_API_SECRET=s"},
       "Must provide both --corvane-graph.api-key and --corvane-graph.api-secret"},
      {{}, platform, "Missing --server.forwarder-endpoint"},
      {{forwarder, "--server.master-port", "9000", "--server.worker-port", "9000"},
       platform,
       "--server.master-port and --server.worker-port values must be different"},
      {{forwarder, "--master.jwt-secret", dir.File("blank")}, platform, "Missing --master.jwt-secret"},
      {{forwarder, "--master.jwt-secret", dir.File("none")},
       platform,
       "Failed to read master JWT secret from " + dir.File("none")},
      {{forwarder, "--cluster.jwt-secret", dir.File("none")},
       platform,
       "Failed to read cluster JWT secret from " + dir.File("none")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run-agent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildRun run(dir, kExe, args, c.env);
    EXPECT_EQ(run.ExitCode(), 1) << c.message;
    EXPECT_TRUE(Contains(run.Stderr(), c.message)) << c.message << "\n" << run.Stderr();
    EXPECT_FALSE(Contains(run.Stderr(), kBanner)) << run.Stderr();
  }
}

// The simulated platform, and what an agent is given to log in to it.
struct AgentPlatform {
  AgentPlatform() {
    fakeplatform::Scenario scenario;
    scenario.record.set_deployment_id(scenario.deploymentID);
    platform = std::move(fakeplatform::FakePlatform::Start(std::move(scenario)).value());
    EXPECT_TRUE(os::WriteFile(dir.File("platform-ca.pem"), platform->CACertificate(), 0644));
    // Where `start` puts the client CA file: the deployment's access-package
    // directory.
    EXPECT_TRUE(os::MkdirAll(PackageDir(), 0700));
    EXPECT_TRUE(os::WriteFile(ClientCAFile(), "", 0644));
  }
  std::vector<std::string> Env() const {
    return {"CORVANESYNC_CORVANE_GRAPH_API_KEY=test-key",
            "CORVANESYNC_CORVANE_GRAPH_API_SECRET=test-secret",
            "CORVANESYNC_CORVANE_GRAPH_API_ENDPOINT=" + platform->Endpoint(),
            std::string(kExtraCAFileVariable) + "=" + dir.File("platform-ca.pem"),
            std::string("CORVANESYNC_CLUSTER_JWTSECRET=") + kClusterSecret,
            "TMPDIR=" + dir.File("tmp")};
  }
  std::string PackageDir() const { return dir.File("tmp/corvanesync-migration_agent-test"); }
  std::string ClientCAFile() const { return PackageDir() + "/tls-ca.crt"; }
  std::vector<std::string> Args(const std::string& forwarderURL) const {
    return {"run-agent",
            "--pid-file",
            PIDFile(),
            "--server.forwarder-endpoint",
            forwarderURL,
            "--server.client-cafile",
            ClientCAFile(),
            "--server.worker-port",
            std::to_string(os::testing::UnusedLoopbackPort())};
  }
  std::string PIDFile() const { return dir.File("agent.pid"); }

  TempDir dir;
  std::unique_ptr<fakeplatform::FakePlatform> platform;
};

TEST(AgentProcess, AnInterruptDuringTheTunnelWaitEndsWithOneAndKeepsThePIDFile) {
  AgentPlatform p;
  // Nothing listens there: the tunnel never stands.
  const os::testing::RefusingLoopbackPort refusing;
  auto args = p.Args(fmt::format("https://127.0.0.1:{}/forwarder", refusing.port()));
  args.insert(args.end(), {"--server.host", "0.0.0.0"});
  ChildRun run(p.dir, kExe, args, p.Env());
  ASSERT_TRUE(run.WaitForOutput("Attempting to open long-running connection to CorvaneGraph at")) << run.Output();
  ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kInterrupt));
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_TRUE(Contains(run.Stderr(), "Could not start port-forwarding in 30m0s")) << run.Stderr();
  EXPECT_TRUE(Exists(p.PIDFile()));
  EXPECT_TRUE(Contains(run.Stderr(), "--server.host 0.0.0.0 is not a loopback address")) << run.Stderr();
}

// A second agent for the same deployment (the same access-package
// directory) with another PID file ends at once, before it dials the
// platform, naming the running one; the running one goes on waiting for
// its tunnel.
TEST(AgentProcess, ASecondAgentForTheDeploymentIsRefusedWhateverItsPIDFile) {
  AgentPlatform p;
  const os::testing::RefusingLoopbackPort refusing;
  const std::string forwarder = fmt::format("https://127.0.0.1:{}/forwarder", refusing.port());
  ChildRun first(p.dir, kExe, p.Args(forwarder), p.Env());
  ASSERT_TRUE(first.WaitForOutput("Attempting to open long-running connection to CorvaneGraph at")) << first.Output();

  auto args = p.Args(forwarder);
  args[2] = p.dir.File("other.pid");
  ChildRun second(p.dir, kExe, args, p.Env());
  EXPECT_EQ(second.ExitCode(), 1) << second.Output();
  EXPECT_TRUE(Contains(second.Stderr(), fmt::format("A migration agent already runs for this deployment: PID {}, PID "
                                                    "file {}.",
                                                    first.pid(), p.PIDFile())))
      << second.Stderr();
  EXPECT_FALSE(Contains(second.Stderr(), "Attempting to open long-running connection")) << second.Stderr();

  EXPECT_TRUE(os::ProcessExists(first.pid()).value_or(false));
  ASSERT_TRUE(os::SendSignal(first.pid(), os::Signal::kInterrupt));
  EXPECT_EQ(first.ExitCode(), 1) << first.Output();
}

// An agent run by hand with a client CA file outside any access package
// writes nothing beside it: a file named like the lock there is left as it
// is, and the agent runs without the lock, saying so.
TEST(AgentProcess, AClientCAFileOutsideAnAccessPackageGetsNoLockBesideIt) {
  AgentPlatform p;
  ASSERT_TRUE(os::MkdirAll(p.dir.File("elsewhere"), 0755));
  ASSERT_TRUE(os::WriteFile(p.dir.File("elsewhere/ca.crt"), "", 0644));
  ASSERT_TRUE(os::WriteFile(p.dir.File("elsewhere/agent.lock"), "precious\n", 0644));
  const os::testing::RefusingLoopbackPort refusing;
  auto args = p.Args(fmt::format("https://127.0.0.1:{}/forwarder", refusing.port()));
  args[6] = p.dir.File("elsewhere/ca.crt");
  ChildRun run(p.dir, kExe, args, p.Env());
  ASSERT_TRUE(run.WaitForOutput("Attempting to open long-running connection to CorvaneGraph at")) << run.Output();
  EXPECT_TRUE(Contains(run.Stderr(), "A second agent for this deployment would not be refused")) << run.Stderr();
  EXPECT_TRUE(Contains(run.Stderr(), "is not the CA file of an access package")) << run.Stderr();
  EXPECT_EQ(os::ReadFile(p.dir.File("elsewhere/agent.lock")).value_or(""), "precious\n");
  EXPECT_FALSE(Exists(p.PackageDir() + "/agent.lock"));
  ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kInterrupt));
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_EQ(os::ReadFile(p.dir.File("elsewhere/agent.lock")).value_or(""), "precious\n");
}

// The simulated cluster the agent's master and worker run on.
std::unique_ptr<fakecluster::Cluster> StartAgentCluster() {
  fakecluster::ClusterOptions opts;
  opts.coordinators = 1;
  opts.agents = 1;
  opts.dbservers = 1;
  opts.jwt_secret = kClusterSecret;
  return fakecluster::Cluster::Start(opts).value();
}

TEST(AgentProcess, ServesItsMasterThroughTheTunnelRegistersItsWorkerAndStopsCleanlyOnInterrupt) {
  AgentPlatform p;
  const auto cluster = StartAgentCluster();
  auto args = p.Args(p.platform->Forwarder().URL());
  const std::string workerPort = args.back();
  const std::string masterSecret = "agent-test-master-secret";
  args.insert(args.end(), {"--server.master-port", std::to_string(os::testing::UnusedLoopbackPort()),
                           "--cluster.endpoint", cluster->endpoints().front(), "--master.jwtSecret", masterSecret});
  ChildRun run(p.dir, kExe, args, p.Env());
  ASSERT_TRUE(EventuallyFromChild([&] { return p.platform->Forwarder().OpenTunnels() == 1; })) << run.Output();
  // It says so to `start` only once its worker listens too.
  ASSERT_TRUE(run.WaitForOutput(migration::kAgentMasterListening)) << run.Output();
  EXPECT_TRUE(os::DialTCP4("127.0.0.1", std::stoi(workerPort)));

  // What the forwarder receives reaches the agent's own master: once it
  // leads (it answers 503 before), it serves a request with the master
  // secret, and refuses one without credentials on a route that takes only
  // that secret (without TLS, routes that also take a client certificate
  // admit every caller behind the tunnel).
  auto transport = http::NewTransport({}).value();
  // Each call with a bound of its own: the waits below add up.
  const auto send = [&transport](const http::Request& request) {
    const ScopedContext ctx{WithTimeout(Background(), testing::kChildBound)};
    return transport->Do(ctx.ctx(), request);
  };
  const auto call = [&](const std::string& url) {
    http::Request request{.url = url};
    request.header.Set("Authorization", jwt::CreateCorvaneSyncJwtAuthorizationHeader(masterSecret).value());
    return send(request);
  };
  const std::string viaTunnel = fmt::format("http://127.0.0.1:{}", p.platform->Forwarder().LocalPort());
  int status = 0;
  EXPECT_TRUE(EventuallyFromChild([&] {
    const auto served = call(viaTunnel + "/_api/sync");
    status = served ? served->status : 0;
    return status == 200;
  })) << status
      << "\n"
      << run.Output();
  const auto refused = send({.url = viaTunnel + "/_api/mq/channel/agent-test/is-relevant"});
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->status, 401);

  // The worker took its configuration from that master, registered with it
  // and serves.
  const std::string workerEndpoint = "http://127.0.0.1:" + workerPort;
  std::string workers;
  EXPECT_TRUE(EventuallyFromChild([&] {
    const auto listed = call(viaTunnel + "/_api/worker");
    workers = listed && listed->status == 200 ? listed->body : "";
    return Contains(workers, workerEndpoint);
  })) << workers
      << "\n"
      << run.Output();
  // The worker registers from its own task, which may run before its
  // server listens.
  EXPECT_TRUE(EventuallyFromChild([&] {
    const auto served = call(workerEndpoint + "/_api/version");
    status = served ? served->status : 0;
    return served.has_value();
  })) << run.Output();
  EXPECT_EQ(status, 200);

  // No secret shows in the process list, not even one given there.
  const auto cmdline = os::ReadFile(fmt::format("/proc/{}/cmdline", run.pid()));
  ASSERT_TRUE(cmdline);
  EXPECT_TRUE(Contains(*cmdline, "run-agent")) << *cmdline;
  for (const std::string& secret : {masterSecret, std::string("test-secret"), std::string(kClusterSecret)}) {
    EXPECT_FALSE(Contains(*cmdline, secret)) << secret;
  }

  ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kInterrupt));
  EXPECT_EQ(run.ExitCode(), 0) << run.Output();
  EXPECT_FALSE(Exists(p.PIDFile()));
  EXPECT_FALSE(Contains(run.Stderr(), "Failed to run migration agent")) << run.Stderr();
  // The worker unregistered while its master still served; unless the
  // interrupt came while the answer to its first registration was still
  // on its way, as the master listing it does not wait for that: then it
  // never learnt its ID, and the master lets the registration lapse.
  const std::string output = run.Output();
  const std::vector<std::string_view> lines = utils::Split(output, '\n');
  const bool registrationCut = std::ranges::any_of(lines, [](std::string_view line) {
    return line.find("Registration failed, retrying") != line.npos && line.find("context canceled") != line.npos;
  });
  if (!registrationCut) {
    EXPECT_TRUE(Contains(run.Output(), "Unregistering worker")) << run.Output();
  }
  EXPECT_FALSE(Contains(run.Output(), "Failed to unregister worker")) << run.Output();
}

// With a port of its servers taken, the agent ends (with its worker's, once
// its master has configured the worker) without ever having said that it
// listens: `start` must not have gone on by then. Whatever holds the
// master's port is never sent a request signed with the master secret.
TEST(AgentProcess, WithAPortOfItsServersTakenEndsWithoutSayingItListens) {
  for (const bool worker : {false, true}) {
    AgentPlatform p;
    const auto cluster = StartAgentCluster();
    auto args = p.Args(p.platform->Forwarder().URL());
    const int workerPort = std::stoi(args.back());
    const int masterPort = os::testing::UnusedLoopbackPort();
    args.insert(args.end(), {"--server.master-port", std::to_string(masterPort), "--cluster.endpoint",
                             cluster->endpoints().front()});
    const int taken = worker ? workerPort : masterPort;
    std::mutex mu;
    std::vector<std::string> signedRequests;
    httpserver::testing::ServerThread holder(
        [&](const Context&, httpserver::Request& r, httpserver::ResponseWriter& w) {
          if (r.header.Has("authorization")) {
            std::lock_guard lock(mu);
            signedRequests.push_back(r.method + " " + r.target);
          }
          w.WriteHeader(503);
        },
        {.address = fmt::format("127.0.0.1:{}", taken)});
    ChildRun run(p.dir, kExe, args, p.Env());
    EXPECT_EQ(run.ExitCode(), 1) << worker << run.Output();
    EXPECT_TRUE(Contains(run.Stderr(), fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", taken)))
        << worker << run.Stderr();
    EXPECT_TRUE(Contains(run.Stderr(), "Failed to run migration agent")) << worker << run.Stderr();
    EXPECT_FALSE(Contains(run.Stdout(), migration::kAgentMasterListening)) << worker << run.Stdout();
    if (!worker) {
      std::lock_guard lock(mu);
      EXPECT_EQ(signedRequests, std::vector<std::string>{});
    }
  }
}

// A termination ends the agent within seconds however far it got: here
// its master cannot lead (the agency answers 503 to everything), so its
// worker keeps asking for a configuration that does not come.
TEST(AgentProcess, ATerminationEndsTheAgentWhileItsWorkerWaitsForItsConfiguration) {
  AgentPlatform p;
  const auto cluster = StartAgentCluster();
  cluster->agent(0).InjectFault(fakecluster::Fault::Respond(503, R"({"error":true,"code":503})"));
  auto args = p.Args(p.platform->Forwarder().URL());
  args.insert(args.end(), {"--server.master-port", std::to_string(os::testing::UnusedLoopbackPort()),
                           "--cluster.endpoint", cluster->endpoints().front()});
  ChildRun run(p.dir, kExe, args, p.Env());
  ASSERT_TRUE(run.WaitForOutput("Fetching configuration from master")) << run.Output();
  ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kTerminate));
  EXPECT_EQ(run.ExitCode(), 0) << run.Output();
  EXPECT_FALSE(Exists(p.PIDFile()));
}

}  // namespace
}  // namespace corvanesync::cmd

// The agent as a process: its checks' messages, its tunnel to the
// simulated platform's forwarder, its worker configured by a stand-in
// master on the master's port (the agent has no master of its own yet),
// how it ends on an interrupt, and what its process list entry shows.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/commands/child_run_testing.h"
#include "app/commands/migration_command.h"
#include "base/utils/strings.h"
#include "fakecluster/fakecluster.h"
#include "fakemaster/fakemaster.h"
#include "fakeplatform/fakeplatform.h"
#include "http/client/transport.h"

namespace corvanesync::cmd {
namespace {

using testing::ChildRun;
using testing::Contains;
using testing::EventuallyFromChild;
using testing::kExe;
using testing::TempDir;

constexpr char kBanner[] = "Starting corvanesync-migration agent version";
constexpr char kClusterSecret[] = "agent-test-cluster-secret";

// The port of a "http://host:port" URL.
int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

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
    EXPECT_TRUE(os::WriteFile(dir.File("client-ca.crt"), "", 0644));
  }
  std::vector<std::string> Env() const {
    return {"CORVANESYNC_CORVANE_GRAPH_API_KEY=test-key", "CORVANESYNC_CORVANE_GRAPH_API_SECRET=test-secret",
            "CORVANESYNC_CORVANE_GRAPH_API_ENDPOINT=" + platform->Endpoint(),
            std::string(kExtraCAFileVariable) + "=" + dir.File("platform-ca.pem"),
            std::string("CORVANESYNC_CLUSTER_JWTSECRET=") + kClusterSecret};
  }
  std::vector<std::string> Args(const std::string& forwarderURL) const {
    return {"run-agent",
            "--pid-file",
            PIDFile(),
            "--server.forwarder-endpoint",
            forwarderURL,
            "--server.client-cafile",
            dir.File("client-ca.crt"),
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
  auto args = p.Args(fmt::format("https://127.0.0.1:{}/forwarder", os::testing::UnusedLoopbackPort()));
  args.insert(args.end(), {"--server.host", "0.0.0.0"});
  ChildRun run(p.dir, kExe, args, p.Env());
  ASSERT_TRUE(run.WaitForOutput("Attempting to open long-running connection to CorvaneGraph at")) << run.Output();
  ASSERT_TRUE(os::SendSignal(run.pid(), os::Signal::kInterrupt));
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_TRUE(Contains(run.Stderr(), "Could not start port-forwarding in 30m0s")) << run.Stderr();
  EXPECT_TRUE(Exists(p.PIDFile()));
  EXPECT_TRUE(Contains(run.Stderr(), "--server.host 0.0.0.0 is not a loopback address")) << run.Stderr();
}

// A simulated cluster, and a stand-in master that configures the agent's
// worker for it.
struct StandInMaster {
  StandInMaster() {
    fakecluster::ClusterOptions opts;
    opts.coordinators = 1;
    opts.agents = 1;
    opts.dbservers = 1;
    opts.jwt_secret = kClusterSecret;
    cluster = fakecluster::Cluster::Start(opts).value();
    syncapi::WorkerConfiguration config;
    config.Cluster.Endpoints = cluster->endpoints();
    config.Cluster.JWTSecret = kClusterSecret;
    config.Cluster.MaxDocumentSize = 524288;
    config.MessageQueue.Endpoints = syncapi::Endpoint{master.Endpoint()};
    master.Workers().SetConfiguration(config);
  }
  std::unique_ptr<fakecluster::Cluster> cluster;
  fakemaster::FakeMaster master;
};

TEST(AgentProcess, OpensTheTunnelRunsItsWorkerAndStopsCleanlyOnInterrupt) {
  AgentPlatform p;
  StandInMaster m;
  auto args = p.Args(p.platform->Forwarder().URL());
  const std::string workerPort = args.back();
  const std::string masterSecret = fakemaster::FakeMaster::kJWTSecret;
  args.insert(args.end(), {"--server.master-port", std::to_string(PortOf(m.master.Endpoint())), "--cluster.endpoint",
                           m.cluster->endpoints().front(), "--master.jwtSecret", masterSecret});
  ChildRun run(p.dir, kExe, args, p.Env());

  // The tunnel stands, and what the forwarder receives reaches the
  // master's port (the stand-in refuses a request without credentials).
  ASSERT_TRUE(EventuallyFromChild([&] { return p.platform->Forwarder().OpenTunnels() == 1; })) << run.Output();
  auto transport = http::NewTransport({}).value();
  const ScopedContext ctx{WithTimeout(Background(), testing::kChildBound)};
  const auto viaTunnel = transport->Do(
      ctx.ctx(), {.url = fmt::format("http://127.0.0.1:{}/_api/endpoints", p.platform->Forwarder().LocalPort())});
  ASSERT_TRUE(viaTunnel) << viaTunnel.error().Message();
  EXPECT_EQ(viaTunnel->status, 401);

  // The worker took its configuration, registered and serves.
  ASSERT_TRUE(EventuallyFromChild([&] { return !m.master.Workers().Registrations().empty(); })) << run.Output();
  const auto registration = m.master.Workers().Registrations().front().request;
  EXPECT_EQ(registration.Endpoint, "http://127.0.0.1:" + workerPort);
  http::Request version{.url = registration.Endpoint + "/_api/version"};
  version.header.Set("Authorization", "Bearer " + registration.Token);
  // The worker registers from its own task, which may run before its
  // server listens.
  int status = 0;
  ASSERT_TRUE(EventuallyFromChild([&] {
    const auto served = transport->Do(ctx.ctx(), version);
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
}

}  // namespace
}  // namespace corvanesync::cmd

// The whole migration end to end: `start` on a simulated source cluster
// launches the real agent, which opens its tunnel to the simulated
// platform; the platform's own sync master and worker (its target side)
// synchronize from the agent's master through that tunnel into the
// deployment's simulated cluster, and the commands follow the replication
// as an operator would.
#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/commands/child_run_testing.h"
#include "app/commands/migration_command.h"
#include "app/migration/agent.h"
#include "base/runtime/context.h"
#include "base/runtime/eventually.h"
#include "base/utils/defer.h"
#include "fakecluster/fakecluster.h"
#include "fakeplatform/fakeplatform.h"
#include "fixtures/collection_contents.h"
#include "http/client/transport.h"
#include "http/server/testing.h"
#include "twoclusters/comparison.h"

namespace corvanesync::cmd {
namespace {

using httpserver::testing::Pki;
using testing::ChildRun;
using testing::Contains;
using testing::EventuallyFromChild;
using testing::kExe;
using testing::TempDir;

// A whole migration, however busy the machine: the initial comparison and
// the stop wait on several of the master's loops in turn.
constexpr Duration kMigrationBound = std::chrono::minutes(5);

constexpr std::string_view kSourceTokensPath = "/corvanedb/corvanesync/directMQTokens/tokens";

// The collections of the source and their shard counts, a few documents
// each.
using SourceCollection = twoclusters::SampleCollection;
const std::vector<SourceCollection> kSourceCollections = {
    {"shop", "orders", 2}, {"shop", "customers", 1}, {"crm", "contacts", 3}, {"logs", "events", 1}};
constexpr int kDocumentsPerCollection = 40;
// Of those, the first are replaced and the next removed while the
// synchronization runs.
constexpr int kReplaced = 10;
constexpr int kRemoved = 5;

// The system collection of the users, with `users` written into it (each
// replacing one of the same key).
void PutUsers(fakecluster::Cluster& cluster, const std::vector<nlohmann::json>& users) {
  if (!cluster.documents().Properties("_system", "_users")) {
    ASSERT_TRUE(cluster.documents().CreateCollection("_system", {{"name", "_users"}, {"isSystem", true}}));
  }
  const std::string body = nlohmann::json(users).dump();
  auto parsed = fakecluster::ParseDocuments(body, false);
  ASSERT_TRUE(parsed);
  fakecluster::WriteOptions replace;
  replace.overwrite_mode = "replace";
  ASSERT_TRUE(cluster.documents().Write("_system", "_users", fakecluster::WriteOp::kInsert, *parsed, replace));
}

// A source cluster with data, a platform that plays the deployment, and
// the environment every command of the migration is run with.
struct EndToEnd {
  EndToEnd() {
    // Over TLS with a certificate of the operator's own CA, which `start`
    // hands on to the agent.
    source = fakecluster::Cluster::Start({.coordinators = 1,
                                          .agents = 1,
                                          .dbservers = 2,
                                          .tls = certificates::TLSServerConfig{.certificate_pem = Pki().server_cert,
                                                                               .key_pem = Pki().server_key}})
                 .value();
    for (const auto& c : kSourceCollections) {
      if (!source->databases().Has(c.database)) {
        EXPECT_TRUE(source->databases().Create(c.database));
      }
      EXPECT_TRUE(source->documents().CreateCollection(c.database, {{"name", c.name}, {"numberOfShards", c.shards}}));
      Write(c, 0, kDocumentsPerCollection);
    }
    PutUsers(*source, twoclusters::SourceUsers());
    fakeplatform::Scenario scenario;
    scenario.record.set_deployment_id(scenario.deploymentID);
    scenario.deployment = fakeplatform::ReadyDeployment("target", 2, "3.11.4", int64_t{1} << 40);
    scenario.forwarderAfterReads = 0;
    // A scripted course before the start, as the platform program always
    // has: once started, the target side's reports replace it.
    scenario.steps = {{.phase = "", .progress = 0}};
    scenario.target = fakeplatform::TargetSideScenario{.dbservers = 2, .logFile = dir.File("target.log")};
    platform = std::move(fakeplatform::FakePlatform::Start(std::move(scenario)).value());
    // The deployment's root user is its own.
    PutUsers(*platform->TargetCluster(), {twoclusters::TargetRootUser()});
    EXPECT_TRUE(os::WriteFile(dir.File("platform-ca.pem"), platform->CACertificate(), 0644));
    EXPECT_TRUE(os::WriteFile(dir.File("source-jwt"), source->jwt_secret() + "\n", 0600));
    EXPECT_TRUE(os::WriteFile(dir.File("source-ca.pem"), Pki().ca_cert, 0644));
    EXPECT_TRUE(os::MkdirAll(dir.File("tmp"), 0700));
  }
  ~EndToEnd() {
    if (::testing::Test::HasFailure()) {
      for (const char* log : {"agent.log", "target.log"}) {
        std::cerr << "---- " << log << "\n" << os::ReadFile(dir.File(log)).value_or("<none>") << "\n";
      }
    }
    // Only the agent itself: a PID file left by one that ended may name
    // another process by now.
    if (const os::Pid pid = Agent(); pid > 0 && migration::isMigrationAgent(pid, dir.File("agent.pid"))) {
      (void)os::SendSignal(pid, os::Signal::kKill);
    }
  }

  // Documents k<from> .. k<to - 1>, each body naming its generation.
  void Write(const SourceCollection& c, int from, int to, fakecluster::WriteOp op = fakecluster::WriteOp::kInsert,
             int generation = 0) {
    nlohmann::json docs = nlohmann::json::array();
    for (int i = from; i < to; ++i) {
      docs.push_back({{"_key", fmt::format("k{}", i)}, {"n", i}, {"db", c.database}, {"generation", generation}});
    }
    const std::string body = docs.dump();
    auto parsed = fakecluster::ParseDocuments(body, false);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(source->documents().Write(c.database, c.name, op, *parsed, {}));
  }

  // No agent executable is named: `start` launches itself as the agent.
  std::vector<std::string> Env() const {
    return {"CORVANE_GRAPH_API_KEY=test-key",
            "CORVANE_GRAPH_API_SECRET=test-secret",
            "CORVANE_GRAPH_DEPLOYMENT_ID=test-deployment",
            "CORVANE_GRAPH_API_ENDPOINT=" + platform->Endpoint(),
            std::string(kExtraCAFileVariable) + "=" + dir.File("platform-ca.pem"),
            "CORVANESYNC_AGENT_PID_FILE=" + dir.File("agent.pid"),
            "CORVANESYNC_SOURCE_ENDPOINT=" + source->endpoints().front(),
            "CORVANESYNC_SOURCE_JWT_SECRET=" + dir.File("source-jwt"),
            "CORVANESYNC_SOURCE_CACERT=" + dir.File("source-ca.pem"),
            "TMPDIR=" + dir.File("tmp")};
  }
  ChildRun Run(const std::vector<std::string>& args) const { return ChildRun(dir, kExe, args, Env()); }
  ChildRun Start(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = {"start",
                                     "--watch=false",
                                     "--agent.master-port",
                                     std::to_string(masterPort),
                                     "--agent.worker-port",
                                     std::to_string(workerPort),
                                     "--agent.log-file",
                                     dir.File("agent.log"),
                                     "--agent.log-level",
                                     "debug"};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }

  os::Pid Agent() const {
    const auto text = os::ReadFile(dir.File("agent.pid"));
    return text ? static_cast<os::Pid>(std::atoi(text->c_str())) : 0;
  }
  std::string TargetState() const {
    const auto status = platform->TargetStatus();
    return status ? status->Status.String() : "<not read yet>";
  }

  TempDir dir;
  std::unique_ptr<fakecluster::Cluster> source;
  std::unique_ptr<fakeplatform::FakePlatform> platform;
  const int masterPort = os::testing::UnusedLoopbackPort();
  const int workerPort = os::testing::UnusedLoopbackPort();
};

// A data channel of the agent's tasks, as its master keeps them in the
// source's agency; "" before there is one.
std::string AgentDataChannel(const EndToEnd& e) {
  const auto tasks = e.source->agency().Get("/corvanedb/corvanesync/taskRegistry/tasks");
  if (!tasks.is_object()) return "";
  for (const auto& [id, entry] : tasks.items()) {
    const auto& channels = entry["task"]["channels"];
    if (channels.is_object() && channels.contains("data")) return channels["data"].get<std::string>();
  }
  return "";
}

// What another local process gets from the running agent without the
// master secret or a login: nothing at all. Each request with the answer
// it gets, "" when it gets none.
std::vector<std::string> AnswersToALocalCallerWithoutCredentials(const EndToEnd& e) {
  const std::string channel = AgentDataChannel(e);
  EXPECT_FALSE(channel.empty());
  struct Probe {
    int port;
    std::string method;
    std::string target;
    std::string body;
    std::string authorization;
  };
  const std::vector<Probe> probes = {
      // A message-queue token valid for hours, the task list with its
      // channels, a new outgoing synchronization.
      {e.masterPort, "GET", "/_api/mq/config", "", ""},
      {e.masterPort, "GET", "/_api/task", "", ""},
      {e.masterPort, "POST", "/_api/sync/outgoing", "{}", ""},
      {e.masterPort, "GET", "/_api/version", "", ""},
      {e.masterPort, "GET", "/_api/sync", "", ""},
      // A topic token for the channel, or its messages, to any bearer.
      {e.masterPort, "GET", "/_api/mq/direct/channel/" + channel + "/endpoint", "", "bearer made-up"},
      {e.masterPort, "GET", "/_api/mq/direct/channel/" + channel + "/messages", "", "bearer made-up"},
      {e.workerPort, "GET", "/_api/version", "", ""},
      {e.workerPort, "POST", "/_api/task", "{}", ""},
      {e.workerPort, "GET", "/_api/mq/direct/channel/" + channel + "/messages", "", "bearer made-up"},
  };
  auto transport = http::NewTransport({}).value();
  std::vector<std::string> answers;
  for (const Probe& p : probes) {
    http::Request request{.method = p.method, .url = fmt::format("http://127.0.0.1:{}{}", p.port, p.target)};
    request.body = p.body;
    if (!p.authorization.empty()) request.header.Set("Authorization", p.authorization);
    const ScopedContext bound(WithTimeout(Background(), testing::kChildBound));
    auto answer = transport->Do(bound.ctx(), request);
    answers.push_back(fmt::format("{} :{}{} -> {}", p.method, p.port == e.masterPort ? "master" : "worker", p.target,
                                  answer ? std::to_string(answer->status) : ""));
  }
  return answers;
}

// Each probe's line with the answer a caller without credentials must get.
std::vector<std::string> Refused(const std::vector<std::string>& answers) {
  std::vector<std::string> refused;
  for (const std::string& a : answers) refused.push_back(a.substr(0, a.rfind("-> ") + 3) + "401");
  return refused;
}

// Key -> body of one of the test's collections.
std::map<std::string, nlohmann::json> Contents(fakecluster::Cluster& cluster, const SourceCollection& c) {
  return testing::CollectionContents(cluster, c.database, c.name);
}

TEST(MigrationEndToEnd, TheTargetMasterReachesTheAgentsMasterThroughTheTunnelAndSynchronizes) {
  EndToEnd e;
  EXPECT_TRUE(e.source->agency().Get(kSourceTokensPath).is_null());
  auto start = e.Start();
  ASSERT_EQ(start.ExitCode(), 0) << start.Output();
  ASSERT_TRUE(EventuallyFromChild([&] { return e.Agent() > 0; }));
  const std::string args = os::ReadFile(fmt::format("/proc/{}/cmdline", e.Agent())).value_or("");
  EXPECT_TRUE(Contains(args, "run-agent")) << args;

  // Through the forwarder's local port the platform's master asks the
  // agent's for its configuration and finds the two sides compatible.
  ASSERT_TRUE(testutil::Eventually([&] { return e.platform->TargetCompatibility().has_value(); }, kMigrationBound));
  const auto compatibility = *e.platform->TargetCompatibility();
  EXPECT_TRUE(compatibility.Errors.empty()) << fmt::format("{}", fmt::join(compatibility.Errors, "; "));

  // Then it synchronizes from there: the target records the forwarder as
  // its source and begins ("initializing", later phases once the target's
  // drivers move it on), and the agent's master handed it a queue token,
  // which it keeps in the source's agency.
  const std::vector<std::string> active = {"initializing", "initial-sync", "running"};
  ASSERT_TRUE(testutil::Eventually([&] { return std::ranges::count(active, e.TargetState()) == 1; }, kMigrationBound))
      << e.TargetState();
  EXPECT_EQ(e.platform->TargetStatus()->Source.Entries(),
            std::vector<std::string>{fmt::format("http://127.0.0.1:{}", e.platform->Forwarder().LocalPort())});
  const auto tokens = e.source->agency().Get(kSourceTokensPath);
  EXPECT_TRUE(tokens.is_object() && !tokens.empty()) << tokens;

  // What the operator sees is the target master's status.
  auto status = e.Run({"status"});
  ASSERT_EQ(status.ExitCode(), 0) << status.Output();
  EXPECT_TRUE(Contains(status.Output(), "Phase: In-Progress")) << status.Output();
  EXPECT_TRUE(Contains(status.Output(), "shards in sync")) << status.Output();

  // A stop cancels the synchronization at the target, and the platform
  // reports "Stopping" while the target's drivers wind it down (or
  // "Completed" once they have).
  auto stop = e.Run({"stop", "--abort"});
  const auto phase = [&] { return e.platform->Record().status().phase(); };
  ASSERT_TRUE(testutil::Eventually(
      [&] { return (phase() == "Stopping" && e.TargetState() == "cancelling") || phase() == "Completed"; },
      kMigrationBound))
      << phase() << " " << e.TargetState();
  EXPECT_FALSE(e.platform->Record().started());
  if (phase() == "Stopping") {
    ASSERT_TRUE(os::SendSignal(stop.pid(), os::Signal::kInterrupt));
  }
  EXPECT_NE(stop.ExitCode(), -1) << stop.Output();
}

TEST(MigrationEndToEnd, MovesSeveralDatabasesAndEndsWithTheTargetEqualToTheSourceKeyByKeyAndByChecksums) {
  EndToEnd e;
  auto start = e.Start();
  ASSERT_EQ(start.ExitCode(), 0) << start.Output();
  ASSERT_TRUE(EventuallyFromChild([&] { return e.Agent() > 0; }));
  const os::Pid agent = e.Agent();

  // Writes made while the synchronization runs follow: inserts, and
  // replacements and removals of documents the target already holds.
  ASSERT_TRUE(testutil::Eventually([&] { return e.TargetState() == "running"; }, kMigrationBound)) << e.TargetState();
  // While the platform's side copies through the tunnel, a local process
  // on the agent's ports gets nothing.
  const auto answers = AnswersToALocalCallerWithoutCredentials(e);
  EXPECT_EQ(answers, Refused(answers));
  for (const auto& c : kSourceCollections) {
    e.Write(c, kDocumentsPerCollection, 2 * kDocumentsPerCollection);
    e.Write(c, 0, kReplaced, fakecluster::WriteOp::kReplace, 1);
    e.Write(c, kReplaced, kReplaced + kRemoved, fakecluster::WriteOp::kRemove);
  }

  // Every shard is in sync only once nothing more can change at the source.
  auto readOnly = e.Run({"set-server-mode", "--source.server-mode", "readonly"});
  ASSERT_EQ(readOnly.ExitCode(), 0) << readOnly.Output();
  std::string last;
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        auto inSync = e.Run({"status", "--return-all-in-sync"});
        const int code = inSync.ExitCode();
        last = inSync.Output();
        return code == 0;
      },
      kMigrationBound))
      << last;
  // The target master's checksum routes, which ask the agent's master for
  // the source's through the tunnel, find every shard and every
  // collection's indexes equal, the users' too: both sides leave the root
  // user out, which the deployment keeps as its own.
  const auto master = e.platform->TargetMaster();
  ASSERT_NE(master, nullptr);
  const ScopedContext call(WithTimeout(Background(), kMigrationBound));
  auto compared = kSourceCollections;
  compared.push_back({"_system", "_users", 1});
  EXPECT_EQ(twoclusters::ChecksumDifferences(call.ctx(), *master, compared, {}), std::vector<std::string>{});
  const auto users = testing::CollectionContents(*e.platform->TargetCluster(), "_system", "_users");
  ASSERT_TRUE(users.contains("root") && users.contains("alice"));
  EXPECT_EQ(users.at("root")["authData"], twoclusters::TargetRootUser()["authData"]);

  auto stop = e.Run({"stop"});
  ASSERT_EQ(stop.ExitCode(), 0) << stop.Output();
  EXPECT_TRUE(Contains(stop.Output(), "Done.")) << stop.Output();
  // An agent that outlived the termination time was sent the kill signal;
  // it is gone once the system has taken it down.
  EXPECT_TRUE(EventuallyFromChild([&] { return !os::ProcessExists(agent).value_or(true); }));
  EXPECT_EQ(e.platform->Record().status().phase(), "Completed");

  for (const auto& c : kSourceCollections) {
    const auto want = Contents(*e.source, c);
    EXPECT_EQ(want.size(), static_cast<size_t>(2 * kDocumentsPerCollection - kRemoved)) << c.database << "/" << c.name;
    EXPECT_EQ(testing::ContentDifferences(want, Contents(*e.platform->TargetCluster(), c)), std::vector<std::string>{})
        << c.database << "/" << c.name;
  }
}

// `start` stopped (Ctrl+Z) while it watches stops reading the agent's
// standard error; the agent, logging at debug, goes on logging and copying
// long after the pipe is full.
TEST(MigrationEndToEnd, AStoppedStartHoldsUpNeitherTheAgentsLogNorItsCopy) {
  EndToEnd e;
  auto start =
      e.Run({"start", "--agent.master-port", std::to_string(e.masterPort), "--agent.worker-port",
             std::to_string(e.workerPort), "--agent.log-file", e.dir.File("agent.log"), "--agent.log-level", "debug"});
  ASSERT_TRUE(start.WaitForOutput("Monitoring synchronization status in real-time")) << start.Output();
  ASSERT_TRUE(testutil::Eventually([&] { return e.TargetState() == "running"; }, kMigrationBound)) << e.TargetState();
  ASSERT_TRUE(os::SendSignal(start.pid(), os::Signal::kStop));
  const utils::Defer resume{[&] {
    (void)os::SendSignal(start.pid(), os::Signal::kContinue);
    (void)os::SendSignal(start.pid(), os::Signal::kInterrupt);
  }};

  // Twice what a pipe holds, each line logged on stderr too; writes keep
  // the agent busy meanwhile.
  const SourceCollection& orders = kSourceCollections.front();
  const auto logSize = [&] { return os::ReadFile(e.dir.File("agent.log")).value_or("").size(); };
  const size_t stoppedAt = logSize();
  int next = kDocumentsPerCollection;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        e.Write(orders, next, next + 1);
        ++next;
        return logSize() > stoppedAt + 128 * 1024;
      },
      kMigrationBound))
      << logSize() - stoppedAt;
  e.Write(orders, next, next + 1);
  EXPECT_TRUE(testutil::Eventually(
      [&] { return Contents(*e.platform->TargetCluster(), orders).contains(fmt::format("k{}", next)); },
      kMigrationBound));
}

// Another program holds the port the agent's master is to listen on, and
// answers HTTP there: `start` finds it taken before it asks the platform
// for anything or launches an agent, and says which port and why, instead
// of taking the other program's answers for the agent's. Nobody calls that
// program, least of all with a token signed by the master secret.
TEST(MigrationEndToEnd, StartWithTheMastersPortHeldIsRefusedBeforeThePlatformIsAsked) {
  EndToEnd e;
  auto held = os::ListenLoopback(e.masterPort);
  ASSERT_TRUE(held) << held.error().Message();
  std::mutex mu;
  std::vector<std::string> requests;  // guarded by mu
  std::jthread holder([&, fd = held->get()] {
    while (auto conn = os::Accept(fd)) {
      std::array<char, 4096> request;
      auto n = os::ReadSome(conn->get(), request);
      {
        std::lock_guard lock(mu);
        requests.emplace_back(request.data(), n.value_or(0));
      }
      (void)os::SendAll(conn->get(), "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  });
  const utils::Defer stopHolding{[&] { os::ShutdownSocket(held->get()); }};
  auto start = e.Start();
  EXPECT_EQ(start.ExitCode(), 1) << start.Output();
  const std::string out = start.Output();
  EXPECT_TRUE(Contains(out, fmt::format("The migration agent could not listen on 127.0.0.1:{} (--agent.master-port): "
                                        "bind: Address already in use",
                                        e.masterPort)))
      << out;
  EXPECT_FALSE(Contains(out, "Starting agent...")) << out;
  EXPECT_FALSE(Contains(out, "The migration agent's sync master listens.")) << out;
  EXPECT_EQ(e.platform->Calls(fakeplatform::kUpdateDeploymentReplication), 0);
  std::lock_guard lock(mu);
  EXPECT_TRUE(requests.empty());
}

// A second `start` for the same deployment with another PID file (the
// variable not exported in a new shell) is refused, naming the running
// agent and how to reach it, before it launches anything; the first agent
// keeps its master's leadership and goes on copying.
TEST(MigrationEndToEnd, ASecondStartWithAnotherPIDFileIsRefusedAndTheFirstAgentRunsOn) {
  EndToEnd e;
  auto first = e.Start();
  ASSERT_EQ(first.ExitCode(), 0) << first.Output();
  ASSERT_TRUE(EventuallyFromChild([&] { return e.Agent() > 0; }));
  const os::Pid agent = e.Agent();
  ASSERT_TRUE(testutil::Eventually([&] { return e.TargetState() == "running"; }, kMigrationBound)) << e.TargetState();

  // Should a second agent have been launched all the same, it ends with
  // the test.
  const utils::Defer endSecond{[&] {
    const auto text = os::ReadFile(e.dir.File("other.pid"));
    const os::Pid second = text ? static_cast<os::Pid>(std::atoi(text->c_str())) : 0;
    if (second > 0 && migration::isMigrationAgent(second, e.dir.File("other.pid"))) {
      (void)os::SendSignal(second, os::Signal::kKill);
    }
  }};
  auto second = e.Run({"start", "--watch=false", "--agent.pid-file", e.dir.File("other.pid"), "--agent.master-port",
                       std::to_string(os::testing::UnusedLoopbackPort()), "--agent.worker-port",
                       std::to_string(os::testing::UnusedLoopbackPort())});
  EXPECT_EQ(second.ExitCode(), 1) << second.Output();
  EXPECT_TRUE(Contains(second.Output(), fmt::format("A migration agent already runs for this deployment: PID {}, PID "
                                                    "file {}. Reach it with --agent.pid-file {}",
                                                    agent, e.dir.File("agent.pid"), e.dir.File("agent.pid"))))
      << second.Output();
  EXPECT_FALSE(Contains(second.Output(), "Starting agent...")) << second.Output();

  // With the other PID file, `status` finds the running agent all the same.
  auto status = e.Run({"status", "--agent.pid-file", e.dir.File("other.pid")});
  EXPECT_EQ(status.ExitCode(), 0) << status.Output();
  EXPECT_TRUE(Contains(status.Output(), fmt::format("PID {}, PID file {}", agent, e.dir.File("agent.pid"))))
      << status.Output();
  EXPECT_FALSE(Contains(status.Output(), "no migration agent of this deployment runs")) << status.Output();

  // Undisturbed: a write made now arrives at the target, and the agent's
  // master never lost its leadership.
  const SourceCollection& orders = kSourceCollections.front();
  e.Write(orders, kDocumentsPerCollection, kDocumentsPerCollection + 1);
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        return Contents(*e.platform->TargetCluster(), orders).contains(fmt::format("k{}", kDocumentsPerCollection));
      },
      kMigrationBound));
  EXPECT_TRUE(os::ProcessExists(agent).value_or(false));
  EXPECT_EQ(e.Agent(), agent);
  const std::string log = os::ReadFile(e.dir.File("agent.log")).value_or("");
  EXPECT_FALSE(Contains(log, "Leadership lapsed")) << log;
}

}  // namespace
}  // namespace corvanesync::cmd

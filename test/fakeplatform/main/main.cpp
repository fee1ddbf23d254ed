// fakeplatform: serves a simulated CorvaneGraph platform on loopback until
// interrupted (SIGINT or SIGTERM).
//
//   fakeplatform --ca-file FILE [--port P] [--api-key K] [--api-secret-file F]
//                [--deployment-id D] [--started] [--phase P]
//                [--progress 0.2,0.5,1] [--message TEXT] [--incompatible]
//                [--token-ttl SECONDS] [--renewed-token-ttl SECONDS] [--ready-dbservers N]
//                [--after-start-progress 0.2,0.5,1] [--forwarder-after-reads N]
//                [--forwarder-local-port P] [--target-dbservers N [--target-log-file F]]
//
// Writes the test CA's certificate to --ca-file, then prints the line
// "listening on 127.0.0.1:<port>" and after it "forwarder <URL> forwards
// 127.0.0.1:<local port>". Each read of the replication record
// takes the next --progress value (the last repeats) with --phase and
// --message. The API secret comes from a file so that it never shows in a
// process list (default "test-secret").
//
// --ready-dbservers N makes the deployment ready for a migration, with N DB
// servers of version 3.11.4 and 1 TiB each. Once a start request starts the
// replication, each read takes the next --after-start-progress value (phase
// "In-Progress"), and the forwarder endpoint shows from the read after
// --forwarder-after-reads reads on. The forwarder sends every connection
// made to its local port (--forwarder-local-port, default any free port)
// through the agent's tunnel.
//
// --target-dbservers N plays the deployment too: a simulated cluster of N
// DB servers, announced as "target cluster <coordinator URL>", on which a
// started replication runs the platform's sync master and worker; they
// synchronize from the agent through the tunnel once it stands, and the
// record's phase and progress follow the target master's status instead
// of the values above (logged to --target-log-file).
#include <cstdio>
#include <sstream>

#include <CLI/CLI.hpp>

#include "base/os/platform.h"
#include "base/os/signals.h"
#include "base/utils/strings.h"
#include "fakeplatform/fakeplatform.h"

namespace fp = corvanesync::fakeplatform;

int main(int argc, char** argv) {
  fp::Scenario scenario;
  std::string caFile;
  std::string secretFile;
  int port = 0;
  bool started = false;
  bool incompatible = false;
  std::string phase;
  std::string progress = "0";
  std::string message;
  int readyDBServers = 0;
  std::string afterStartProgress;
  int targetDBServers = 0;
  std::string targetLogFile;
  CLI::App app{"Simulated CorvaneGraph platform"};
  app.add_option("--ca-file", caFile, "Where to write the test CA certificate")->required();
  app.add_option("--port", port, "Port to listen on (0: any free port)");
  app.add_option("--api-key", scenario.apiKey, "The API key ID that logs in");
  app.add_option("--api-secret-file", secretFile, "File holding the API key's secret");
  app.add_option("--deployment-id", scenario.deploymentID, "The deployment's ID");
  app.add_flag("--started", started, "The replication is started");
  app.add_option("--phase", phase, "The replication's phase");
  app.add_option("--progress", progress, "Progress per read, comma-separated");
  app.add_option("--message", message, "The replication's status message");
  app.add_flag("--incompatible", incompatible, "Report the tool as incompatible");
  app.add_option("--token-ttl", scenario.tokenTTLSeconds, "Token lifetime in seconds");
  app.add_option("--renewed-token-ttl", scenario.renewedTTLSeconds, "Token lifetime a renewal reports, in seconds");
  app.add_option("--ready-dbservers", readyDBServers, "A deployment ready for a migration, with N DB servers");
  app.add_option("--after-start-progress", afterStartProgress, "Progress per read once started, comma-separated");
  app.add_option("--forwarder-after-reads", scenario.forwarderAfterReads,
                 "Reads of a started record before the forwarder endpoint shows (-1: never)");
  app.add_option("--forwarder-local-port", scenario.forwarderLocalPort,
                 "Port whose connections the forwarder sends through the tunnel (0: any free port)");
  app.add_option("--target-dbservers", targetDBServers,
                 "Run the deployment's side of the migration on a simulated cluster with N DB servers");
  app.add_option("--target-log-file", targetLogFile, "Where the deployment's sync master and worker log");
  CLI11_PARSE(app, argc, argv);

  if (!secretFile.empty()) {
    auto secret = corvanesync::os::ReadFile(secretFile);
    if (!secret) {
      std::fprintf(stderr, "fakeplatform: %s\n", secret.error().Message().c_str());
      return 1;
    }
    scenario.apiSecret = std::string(corvanesync::utils::TrimSpace(*secret));
  }
  scenario.compatible = !incompatible;
  scenario.record.set_deployment_id(scenario.deploymentID);
  scenario.record.set_started(started);
  auto steps = [&](const std::string& list, const std::string& stepPhase) {
    std::vector<fp::Step> out;
    std::stringstream values(list);
    for (std::string value; std::getline(values, value, ',');) {
      out.push_back({.phase = stepPhase, .progress = std::stof(value), .message = message});
    }
    return out;
  };
  try {
    scenario.steps = steps(progress, phase);
    scenario.afterStart = steps(afterStartProgress, "In-Progress");
  } catch (const std::exception&) {
    std::fprintf(stderr, "fakeplatform: a progress value is not a number\n");
    return 1;
  }
  if (targetDBServers > 0)
    scenario.target = fp::TargetSideScenario{.dbservers = targetDBServers, .logFile = targetLogFile};
  if (readyDBServers > 0) {
    scenario.deployment = fp::ReadyDeployment(scenario.deploymentID, readyDBServers, "3.11.4", int64_t{1} << 40);
  }

  auto platform = fp::FakePlatform::Start(std::move(scenario), port);
  if (!platform) {
    std::fprintf(stderr, "fakeplatform: %s\n", platform.error().Message().c_str());
    return 1;
  }
  if (auto st = corvanesync::os::WriteFile(caFile, (*platform)->CACertificate(), 0644); !st) {
    std::fprintf(stderr, "fakeplatform: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto [ctx, cancel] = corvanesync::WithCancel(corvanesync::Background());
  auto watcher = corvanesync::os::CancelOnSignal(cancel);
  if (!watcher) {
    std::fprintf(stderr, "fakeplatform: %s\n", watcher.error().Message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*platform)->Endpoint().c_str());
  std::printf("forwarder %s forwards 127.0.0.1:%d\n", (*platform)->Forwarder().URL().c_str(),
              (*platform)->Forwarder().LocalPort());
  if (const auto* target = (*platform)->TargetCluster()) {
    std::printf("target cluster %s\n", target->endpoints().front().c_str());
  }
  std::fflush(stdout);
  corvanesync::WaitAny({ctx.Done()});
  return 0;
}

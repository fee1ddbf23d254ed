// fakeplatform: serves a simulated CorvaneGraph platform on loopback until
// interrupted (SIGINT or SIGTERM).
//
//   fakeplatform --ca-file FILE [--port P] [--api-key K] [--api-secret-file F]
//                [--deployment-id D] [--started] [--phase P]
//                [--progress 0.2,0.5,1] [--message TEXT] [--incompatible]
//                [--token-ttl SECONDS]
//
// Writes the test CA's certificate to --ca-file, then prints one line
// "listening on 127.0.0.1:<port>". Each read of the replication record
// takes the next --progress value (the last repeats) with --phase and
// --message. The API secret comes from a file so that it never shows in a
// process list (default "test-secret").
#include <cstdio>
#include <sstream>

#include <CLI/CLI.hpp>

#include "fakeplatform/fakeplatform.h"
#include "pkg/os/platform.h"
#include "pkg/os/signals.h"
#include "pkg/utils/strings.h"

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
  std::stringstream values(progress);
  for (std::string value; std::getline(values, value, ',');) {
    scenario.steps.push_back({.phase = phase, .progress = std::stof(value), .message = message});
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
  std::fflush(stdout);
  corvanesync::WaitAny({ctx.Done()});
  return 0;
}

// A stand-in for the migration agent in the command tests. Like the real
// agent it locks and writes the PID file named by its --pid-file, locks its
// deployment's agent.lock (beside its --server.client-cafile) and runs
// until SIGTERM or SIGINT, and its master and worker answer on 127.0.0.1 at
// the ports of its --server.master-port and --server.worker-port, if it can
// listen there (a port of 0: not at all): every request is refused 401, as
// the real servers refuse one without credentials; once every port it was
// given listens it says so on its standard output, in the real agent's words
// (migration::kAgentMasterListening). It writes its argument list (one per
// line) and the three secret variables (or "<unset>") to "<pid file>.dump",
// so a test can check exactly what the control process passed.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/os/lockfile.h"
#include "base/os/platform.h"
#include "base/os/signals.h"
#include "base/runtime/context.h"
#include "base/runtime/event.h"

namespace os = corvanesync::os;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  std::string pidFile;
  int masterPort = 0;
  int workerPort = 0;
  std::string clientCAFile;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--pid-file") pidFile = args[i + 1];
    if (args[i] == "--server.master-port") masterPort = std::atoi(args[i + 1].c_str());
    if (args[i] == "--server.worker-port") workerPort = std::atoi(args[i + 1].c_str());
    if (args[i] == "--server.client-cafile") clientCAFile = args[i + 1];
  }
  if (pidFile.empty()) return 2;

  std::string dump;
  for (const auto& a : args) dump += a + "\n";
  for (const char* name :
       {"CORVANESYNC_CORVANE_GRAPH_API_KEY", "CORVANESYNC_CORVANE_GRAPH_API_SECRET", "CORVANESYNC_CLUSTER_JWTSECRET"}) {
    dump += std::string(name) + "=" + os::LookupEnv(name).value_or("<unset>") + "\n";
  }
  auto [ctx, cancel] = corvanesync::WithCancel(corvanesync::Background());
  auto signals = os::CancelOnSignal(cancel);
  if (!signals) return 2;
  auto lock = os::LockFile::TryLock(pidFile, std::to_string(os::CurrentPid()));
  if (!lock) return 4;
  std::optional<os::LockFile> deploymentLock;
  if (!clientCAFile.empty()) {
    const auto dir = std::filesystem::path(clientCAFile).parent_path();
    auto locked =
        os::LockFile::TryLock((dir / "agent.lock").string(), std::to_string(os::CurrentPid()) + "\n" +
                                                                 std::filesystem::absolute(pidFile).string() + "\n");
    if (!locked) return 4;
    deploymentLock = std::move(*locked);
  }
  if (!os::WriteFile(pidFile + ".dump", dump, 0600)) return 2;
  std::vector<os::UniqueFd> listeners;
  for (const int port : {masterPort, workerPort}) {
    if (port <= 0) continue;
    if (auto listener = os::ListenLoopback(port)) listeners.push_back(std::move(*listener));
  }
  std::vector<std::jthread> servers;
  for (const auto& listener : listeners) {
    servers.emplace_back([fd = listener.get()] {
      while (auto conn = os::Accept(fd)) {
        std::array<char, 4096> request;
        (void)os::ReadSome(conn->get(), request);
        (void)os::SendAll(conn->get(), "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
    });
  }
  const size_t given = (masterPort > 0 ? 1 : 0) + (workerPort > 0 ? 1 : 0);
  if (given > 0 && listeners.size() == given) {
    (void)os::WriteAll(1, "The migration agent's sync master listens.\n");
  }
  const corvanesync::Event done[] = {ctx.Done()};
  corvanesync::WaitAny(done, std::nullopt);
  for (const auto& listener : listeners) os::ShutdownSocket(listener.get());
  return 0;
}

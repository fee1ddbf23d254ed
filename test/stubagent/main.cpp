// A stand-in for the migration agent in the command tests. Like the real
// agent it locks and writes the PID file named by its --pid-file and runs
// until SIGTERM or SIGINT. It writes its argument list (one per line) and
// the three secret variables (or "<unset>") to "<pid file>.dump", so a test
// can check exactly what the control process passed.
#include <string>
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
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--pid-file") pidFile = args[i + 1];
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
  if (!os::WriteFile(pidFile + ".dump", dump, 0600)) return 2;
  const corvanesync::Event done[] = {ctx.Done()};
  corvanesync::WaitAny(done, std::nullopt);
  return 0;
}

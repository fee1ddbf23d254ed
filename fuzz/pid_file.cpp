// PID-file contents, as the control commands read the agent's file and as
// the process frame checks a file before it takes the lock over. The two
// readings must agree: a content the frame takes for a process ID names
// the same process when the agent is looked for.
#include <memory>
#include <string>

#include "app/commands/base_command.h"
#include "base/logging/logger.h"
#include "base/os/platform.h"
#include "base/os/process.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvanesync;
  static const std::string path = os::TempDir() + "/corvanesync-fuzz-pid-" + std::to_string(os::CurrentPid()) + ".pid";
  CS_FUZZ_CHECK(os::WriteFile(path, fuzz::AsText(data, size), 0600).has_value());

  logging::Logger log;
  std::shared_ptr<logging::Service> logService;
  cmd::baseCommand frame("corvanesync-fuzz", log, logService);
  frame.pidFile = path;
  const auto framePid = frame.readPIDFile();
  (void)frame.checkPIDFileIsOurs();

  const auto running = os::FindRunningProcess(path);
  if (framePid && *framePid > 0) {
    CS_FUZZ_CHECK(running.has_value());
    CS_FUZZ_CHECK(*running == -1 || *running == *framePid);
  }
  if (running) CS_FUZZ_CHECK(*running == -1 || *running > 0);
  return 0;
}

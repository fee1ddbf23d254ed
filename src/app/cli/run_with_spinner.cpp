/*
 * The operation stays on the calling thread while the display runs on a second one, and a trigger
 * tells the display when to finish.
 */
#include "app/cli/run_with_spinner.h"

#include <thread>

#include "base/os/platform.h"
#include "base/runtime/thread.h"

namespace corvanesync::cli {
namespace {

constexpr Duration kThrottleInterval = std::chrono::milliseconds(500);
constexpr Duration kThrottle = std::chrono::seconds(10);

}  // namespace

Status RunWithDisplay(spinner::Progress& display, const std::function<Status()>& operation,
                      const spinner::ProgressFunc& progress) {
  trigger::Trigger done;
  // The thread borrows `done`, `display` and `progress` by reference, so it must be joined before
  // this function returns.
  auto shown = CS_TRY(StartThread([&] { display.Run(done, progress); }));
  Status result = operation();
  // Has to precede the join, which otherwise waits for a display that was not told to end.
  done.Fire();
  shown.join();
  return result;
}

Status RunWithSpinner(const std::function<Status()>& operation, const spinner::ProgressFunc& progress) {
  std::unique_ptr<spinner::Progress> display;
  if (os::IsTerminal(1)) {
    display = spinner::NewSpinner();
  } else {
    display = spinner::NewThrottleSpinner(kThrottleInterval, kThrottle, true);
  }
  return RunWithDisplay(*display, operation, progress);
}

}  // namespace corvanesync::cli

#include "base/logging/console.h"

#include <mutex>
#include <shared_mutex>

#include "base/os/platform.h"

namespace corvanesync::logging {
namespace {

// Writers share the lock; attaching and detaching take it alone, so a
// display is never detached (and destroyed) while a write passes through it.
std::shared_mutex g_mu;
ConsoleDisplay* g_display = nullptr;  // guarded by g_mu

}  // namespace

void AttachConsoleDisplay(ConsoleDisplay& display) {
  std::unique_lock lock(g_mu);
  g_display = &display;
}

void DetachConsoleDisplay(const ConsoleDisplay& display) {
  std::unique_lock lock(g_mu);
  if (g_display == &display) g_display = nullptr;
}

void WriteConsole(int fd, std::string_view text) {
  std::shared_lock lock(g_mu);
  if (g_display != nullptr) {
    g_display->WriteAbove(fd, text);
  } else {
    (void)os::WriteAll(fd, text);
  }
}

}  // namespace corvanesync::logging

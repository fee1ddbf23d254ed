#include "syncapi/server/pprof.h"

#include <fmt/format.h>

#include "base/os/platform.h"

namespace corvanesync::server {

namespace {

void WriteText(const Call& c, int status, std::string_view text) {
  c.w.header().Set("Content-Type", "text/plain; charset=utf-8");
  c.w.header().Set("X-Content-Type-Options", "nosniff");
  c.w.WriteHeader(status);
  (void)c.w.Write(text);  // a failed write means the client has gone
}

void Index(const Call& c) {
  c.w.header().Set("Content-Type", "text/html; charset=utf-8");
  c.w.WriteHeader(200);
  (void)c.w.Write(  // a failed write means the client has gone
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "/debug/pprof/<br>\n<br>\nProfiles:<br>\n"
      "<a href=\"process\">process</a>: the kernel's view of the process (state, memory, threads)<br>\n"
      "<br>\nNot available on this platform: profile, symbol, trace<br>\n</body></html>\n");
}

}  // namespace

void pprof(const Call& c) {
  std::string name = c.params.Get("path");
  if (name.starts_with('/')) name.erase(0, 1);
  if (name == "profile" || name == "symbol" || name == "trace") {
    return WriteText(c, 501, fmt::format("{} is not available: this build has no runtime profiler\n", name));
  }
  if (name == "process") {
    auto status = os::ReadFile("/proc/self/status");
    if (!status) return WriteText(c, 500, "cannot read the process status: " + status.error().Message() + "\n");
    return WriteText(c, 200, *status);
  }
  if (!name.empty()) return WriteText(c, 404, "Unknown profile\n");
  Index(c);
}

}  // namespace corvanesync::server

#include "syncapi/server/pprof.h"

#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "base/os/platform.h"
#include "base/profiling/profiler.h"

namespace corvanesync::server {

namespace {

// A CPU profile's length when the request names none, and the longest one
// taken: the server's write timeout is an hour.
constexpr int kDefaultProfileSeconds = 30;
constexpr int kMaxProfileSeconds = 50 * 60;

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
      "<a href=\"profile\">profile</a>: a CPU profile over ?seconds=N (30 by default), for the pprof tool<br>\n"
      "<br>\nNot available on this platform: symbol, trace<br>\n</body></html>\n");
}

// The length asked for in "seconds", or an error text.
Result<int> ProfileSeconds(const httpserver::Request& req) {
  auto text = req.Query("seconds");
  if (!text) return kDefaultProfileSeconds;
  int seconds = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, seconds);
  if (ec != std::errc() || ptr != end || seconds < 1 || seconds > kMaxProfileSeconds) {
    return Fail(errors::Newf("seconds must be a whole number from 1 to {}", kMaxProfileSeconds));
  }
  return seconds;
}

void CPUProfile(const Call& c) {
  auto seconds = ProfileSeconds(c.req);
  if (!seconds) return WriteText(c, 400, seconds.error().Message() + "\n");
  if (!profiling::Unavailable().empty()) {
    return WriteText(c, 501, fmt::format("profile is not available: {}\n", profiling::Unavailable()));
  }
  static std::atomic<int> taken{0};
  const std::string scratch = fmt::format("{}/corvanesync-cpu-{}-{}.prof", os::TempDir(), os::CurrentPid(), ++taken);
  // A client that goes away ends the profile early; nobody reads it then.
  auto profile = profiling::CPUProfileFor(c.ctx, std::chrono::seconds(*seconds), scratch);
  if (!profile) return WriteText(c, 500, "Could not take a CPU profile: " + profile.error().Message() + "\n");
  c.w.header().Set("Content-Type", "application/octet-stream");
  c.w.header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  c.w.WriteHeader(200);
  (void)c.w.Write(*profile);  // a failed write means the client has gone
}

}  // namespace

void pprof(const Call& c) {
  std::string name = c.params.Get("path");
  if (name.starts_with('/')) name.erase(0, 1);
  if (name == "profile") return CPUProfile(c);
  if (name == "symbol" || name == "trace") {
    return WriteText(c, 501, fmt::format("{} is not available: this build has no symbol or trace service\n", name));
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

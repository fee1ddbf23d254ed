/*
 * Puts the gperftools CPU and heap profilers behind functions that report failure as a Status. CPU
 * profiling is guarded by one process-wide flag, claimed by a start and released by a stop; the
 * timed profile is a start, a wait and a stop around a scratch file. Heap profiling keeps no state
 * here and depends on whether the weak tcmalloc symbols were resolved.
 */
#include "base/profiling/profiler.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#include "base/os/platform.h"
#include "base/trigger/trigger.h"

#if CORVANESYNC_PROFILER
#include <gperftools/heap-profiler.h>
#include <gperftools/profiler.h>

// The heap profiler lives in tcmalloc, which only the executable links:
// elsewhere these are null, and heap profiles are not to be had.
#pragma weak HeapProfilerStart
#pragma weak HeapProfilerStop
#pragma weak GetHeapProfile
#endif

namespace corvanesync::profiling {

namespace {

constexpr unsigned kProfileFileMode = 0644;

// Set while a CPU profile runs: gperftools keeps one per process.
std::atomic<bool> cpuRunning{false};

#if CORVANESYNC_PROFILER
bool HasHeapProfiler() {
  // Weak symbols: the address is null when tcmalloc is not linked.
  void (*start)(const char*) = &HeapProfilerStart;
  return start != nullptr;
}
#endif

}  // namespace

std::string_view Unavailable() {
#if CORVANESYNC_PROFILER
  return {};
#else
  return "profiling is not available in a sanitizer build";
#endif
}

Status StartCPUProfile(const std::string& path) {
  if (!Unavailable().empty()) return Fail(errors::New(std::string(Unavailable())));
  // Tests and claims the flag in one step, so of two threads starting together only one goes on.
  // The refused caller leaves it set, as it belongs to the running profile.
  if (cpuRunning.exchange(true)) return Fail(errors::New("a CPU profile is already running"));
#if CORVANESYNC_PROFILER
  if (ProfilerStart(path.c_str()) != 0) return Ok();
#endif
  // Gives the claim back; otherwise each later start would be refused as already running.
  cpuRunning = false;
  return Fail(errors::Newf("cannot write a CPU profile to {}", path));
}

void StopCPUProfile() {
#if CORVANESYNC_PROFILER
  if (cpuRunning) ProfilerStop();
#endif
  cpuRunning = false;
}

Result<std::string> CPUProfileFor(const Context& ctx, Duration duration, const std::string& scratch) {
  CS_CHECK(StartCPUProfile(scratch));
  (void)trigger::WaitWithContext(ctx, duration);
  StopCPUProfile();
  // Read only after the stop, because ProfilerStop is what flushes the remaining samples to the
  // file.
  auto bytes = os::ReadFile(scratch);
  (void)os::RemoveFile(scratch);
  return bytes;
}

Status StartHeapProfile(const std::string& path) {
  if (!Unavailable().empty()) return Fail(errors::New(std::string(Unavailable())));
#if CORVANESYNC_PROFILER
  if (HasHeapProfiler()) {
    HeapProfilerStart(path.c_str());
    return Ok();
  }
#endif
  (void)path;
  return Fail(errors::New("no heap profiler: this build does not use tcmalloc"));
}

Status WriteHeapProfile(const std::string& path) {
  if (!Unavailable().empty()) return Fail(errors::New(std::string(Unavailable())));
#if CORVANESYNC_PROFILER
  if (HasHeapProfiler()) {
    // Taken before HeapProfilerStop, which discards the recorded data. The text is malloc'ed and
    // ours to release, hence std::free as deleter.
    std::unique_ptr<char, decltype(&std::free)> profile(GetHeapProfile(), &std::free);
    HeapProfilerStop();
    if (!profile) return Fail(errors::New("the heap profiler was not running"));
    return os::WriteFile(path, profile.get(), kProfileFileMode);
  }
#endif
  (void)path;
  return Fail(errors::New("no heap profiler: this build does not use tcmalloc"));
}

}  // namespace corvanesync::profiling

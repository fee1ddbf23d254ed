// The process's CPU and heap profilers, on gperftools: what the command
// line's PPROF_CPU_FILENAME and PPROF_MEMORY_FILENAME and a server's
// "/debug/pprof/profile" use. Profiles are in gperftools' format, which
// its pprof tool reads together with the executable.
//
// A sanitizer build has neither profiler (the sanitizers own the allocator
// and the profiling signal): every operation then fails with the text of
// Unavailable(). The heap profiler comes with tcmalloc, which only the
// executable links; elsewhere the heap operations fail likewise.
//
// Thread-safety: safe from any thread; one CPU profile runs at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/runtime/context.h"

namespace corvanesync::profiling {

// Why this build cannot profile at all; empty when it can.
std::string_view Unavailable();

// Starts the CPU profile into `path`. Fails when this build cannot
// profile, when a CPU profile runs already, or when the file cannot be
// written.
Status StartCPUProfile(const std::string& path);
// Ends the CPU profile StartCPUProfile began and completes its file.
void StopCPUProfile();

// A CPU profile of the whole process over `duration` (cut short when
// `ctx` ends), as the bytes of its file; `scratch` is the file it is
// written to on the way and removed after.
Result<std::string> CPUProfileFor(const Context& ctx, Duration duration, const std::string& scratch);

// Starts recording every allocation for a heap profile. A record of
// every allocated gigabyte is also written beside `path`, as
// "<path>.NNNN.heap", as the heap profiler does.
Status StartHeapProfile(const std::string& path);
// Writes the heap in use now (what was allocated since the start and not
// freed yet) to `path`, and stops recording.
Status WriteHeapProfile(const std::string& path);

}  // namespace corvanesync::profiling

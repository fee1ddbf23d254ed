// The profiling dispatch behind "/debug/pprof/*path", registered only when
// profiling is asked for, without authentication.
//
// This platform build has no sampling profiler: "profile" (CPU), "symbol"
// and "trace" answer 501 with a text that says so. The index ("" or any
// other name) lists the named profiles it can serve and serves the one
// named: "process" is the kernel's view of the process (state, memory,
// threads, context switches). Any other name, "cmdline" included (the
// command line may hold secrets), answers 404.
#pragma once

#include "syncapi/server/routes.h"

namespace corvanesync::server {

void pprof(const Call& c);

}  // namespace corvanesync::server

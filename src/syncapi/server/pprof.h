// The profiling dispatch behind "/debug/pprof/*path", registered only when
// profiling is asked for, without authentication.
//
// "profile" answers a CPU profile of the process over "?seconds=N" (30 by
// default) in gperftools' format (base/profiling); a build without the
// profiler (sanitizers) answers 501 saying so, and so do "symbol" and
// "trace", which no build serves. The index ("" or any other name) lists
// the named profiles it can serve and serves the one named: "process" is
// the kernel's view of the process (state, memory, threads, context
// switches). Any other name, "cmdline" included (the command line may hold
// secrets), answers 404.
#pragma once

#include "syncapi/server/routes.h"

namespace corvanesync::server {

void pprof(const Call& c);

}  // namespace corvanesync::server

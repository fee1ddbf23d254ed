// Processes named by PID files: finding the agent, stopping it, and the
// attributes with which the control process starts it.
#pragma once

#include <chrono>
#include <string>

#include "base/errors/error.h"
#include "base/os/platform.h"
#include "base/runtime/context.h"

namespace corvanesync::os {

// A process looked up by ID. On Linux it holds nothing open: the ID alone
// names the process, and a lookup of a gone process still succeeds
// (CheckProcessIsRunning then says false).
struct Process {
  Pid pid = 0;
};

// Fails for an ID below 1, which names no single process (0 and negative
// IDs would address process groups or every process).
Result<Process> FindProcess(Pid pid);

// Whether the process runs. When the system cannot tell, it counts as
// running, so nobody treats a live process as gone.
bool CheckProcessIsRunning(const Process& process);

// The PID that the file names when that process runs; -1 when the file does
// not exist or the process does not run. Errors:
//   "could not read agent PID file <path>: <cause>"
//   "could not convert agent pid file content to PID: '<trimmed content>'"
//   "while searching for process with PID <pid>: <cause>"
Result<Pid> FindRunningProcess(const std::string& pidFile);

// Sends SIGTERM, then checks every 500 ms whether the process still runs and
// returns success once it does not. When `terminationTimeout` has passed or
// `ctx` has ended while it still runs, sends SIGKILL and returns success
// once it has gone (a zombie counts as gone), or after at most 5 s more. A
// process that is already gone counts as stopped. Does not reap: a child of
// the caller is left for WaitProcess. Errors:
//   "while searching for process with PID <pid>: <cause>"
//   "could not send termination signal to PID <pid>: <cause>"
//   "could not kill process with PID <pid>: <cause>"
Status StopProcessGracefully(const Context& ctx, Pid pid, Duration terminationTimeout);

// The attributes that start a child detached from our process group and
// terminal, so that the agent outlives the control process and its Ctrl+C.
SysProcAttr GetDetachedSysProcAttr();

}  // namespace corvanesync::os

// One migration agent per deployment. Two agents for one deployment take
// the master's leadership from each other until one of them ends; a PID
// file cannot keep the second out, since another shell may name another
// one. So the agent also locks a file in the deployment's access-package
// directory (the directory of its client CA file) for as long as it runs,
// and writes its PID and PID file into it: a second agent is refused, and
// `start` and `status` can name the running one. The lock is an flock
// (os::LockFile): an agent that crashed leaves at most a file that nobody
// holds, which the next agent takes over.
//
// Blocks on the file system only.
#pragma once

#include <optional>
#include <string>

#include "base/errors/error.h"
#include "base/os/lockfile.h"
#include "base/os/platform.h"

namespace corvanesync::migration {

// The agent lock in the access-package directory `dir`.
std::string agentLockPath(const std::string& dir);

// What the lock file says of the agent that holds it.
struct RunningAgent {
  os::Pid PID = 0;
  std::string PIDFile = {};  // absolute; empty when the agent has none
};

// "A migration agent already runs for this deployment: PID <n>, PID file
// <path>. Reach it with --agent.pid-file <path> (or export
// CORVANESYNC_AGENT_PID_FILE=<path>) for status, stop and start."
std::string describeRunningAgent(const RunningAgent& agent);

// Whether err is LockDeploymentAgent's refusal: another agent holds the
// lock.
bool IsAgentRunning(const Error& err);

// Locks the file for this process, writing its PID and `pidFile` (made
// absolute) into it. Held until the LockFile is released or the process
// ends. Fails with describeRunningAgent's text (IsAgentRunning) when a
// running agent holds it, and with the system's error,
// wrapped with "can not lock the migration agent", otherwise.
Result<os::LockFile> LockDeploymentAgent(const std::string& dir, const std::string& pidFile);

// The agent that holds the lock in `dir`; none when the file is missing,
// names nobody, or names a process that does not hold it (one that ended).
Result<std::optional<RunningAgent>> FindDeploymentAgent(const std::string& dir);

}  // namespace corvanesync::migration

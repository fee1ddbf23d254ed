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
// names nobody, or names a process that does not hold it (one that ended)
// or that is no migration agent (isMigrationAgent).
Result<std::optional<RunningAgent>> FindDeploymentAgent(const std::string& dir);

// The migration agent of a deployment as a command finds it.
struct DeploymentAgent {
  // The deployment's agent: the one that holds the deployment's lock.
  std::optional<RunningAgent> agent = {};
  // Whether the command's PID file is that agent's: it names the agent,
  // or the agent's lock names it (a PID file deleted under the agent).
  bool namedByPIDFile = false;
  // A migration agent that the command's PID file names but that serves
  // another deployment (with a shared PID file); below 1 when none.
  // Nothing is done to it.
  os::Pid foreign = -1;
  // The file that `agent` holds locked, which it must still hold when it
  // is acted on: the deployment's lock, or its PID file.
  std::string heldFile = {};
};

// The agent of the deployment whose access-package directory is `dir` (the
// holder of its lock), and what `pidFile` names. An agent that the PID file
// names is this deployment's when its client CA file lies in a directory
// named as `dir` (it may hold no lock there: one just starting, or one
// started with another temporary folder), else another deployment's.
// Errors: those of FindDeploymentAgent and of os::FindRunningProcess.
Result<DeploymentAgent> FindAgentOfDeployment(const std::string& dir, const std::string& pidFile);

// "The PID file <path> names the migration agent of another deployment
// (PID <n>); it is left alone."
std::string describeForeignAgent(const std::string& pidFile, os::Pid pid);

}  // namespace corvanesync::migration

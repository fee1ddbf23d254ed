#include "app/migration/agent.h"

#include <filesystem>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/os/lockfile.h"

namespace corvanesync::migration {
namespace {

constexpr Duration kAgentStartupWait = std::chrono::seconds(2);

// The secret settings of the agent, each read by `run-agent` from its
// variable because the flag is not on its command line.
constexpr std::string_view kAPIKeyVariable = "CORVANESYNC_CORVANE_GRAPH_API_KEY";
constexpr std::string_view kAPISecretVariable = "CORVANESYNC_CORVANE_GRAPH_API_SECRET";
constexpr std::string_view kJWTSecretVariable = "CORVANESYNC_CLUSTER_JWTSECRET";

std::string commandLine(const std::string& binPath, const std::vector<std::string>& args) {
  return fmt::format("{} {}", binPath, fmt::join(args, " "));
}

}  // namespace

Result<std::string> AgentBinPath() {
  if (auto bin = os::LookupEnv(kAgentBinVariable); bin && !bin->empty()) return *bin;
  return os::Executable();
}

std::vector<std::string> agentArguments(const AgentConfig& cfg, const AgentAccessPackage& access) {
  std::vector<std::string> args = {"run-agent",
                                   "--log.color=false",
                                   "--log.level",
                                   cfg.LogLevel,
                                   "--log.file",
                                   cfg.LogFile,
                                   "--pid-file",
                                   cfg.PIDFile,
                                   "--corvane-graph.api-endpoint",
                                   cfg.APIEndpoint,
                                   "--server.master-port",
                                   std::to_string(cfg.MasterPort),
                                   "--server.worker-port",
                                   std::to_string(cfg.WorkerPort),
                                   "--server.host",
                                   cfg.ListenHost,
                                   "--server.client-cafile",
                                   access.ClientAuthCAPath,
                                   "--server.forwarder-endpoint",
                                   cfg.ForwarderEndpoint,
                                   "--cluster.exclude-root-user=true",
                                   "--worker.max-initial-sync-tasks",
                                   std::to_string(cfg.ArgsWorker.MaxInitialSyncTasks)};
  for (const auto& endpoint : cfg.ClusterEndpoints) {
    args.push_back("--cluster.endpoint");
    args.push_back(endpoint);
  }
  if (!cfg.ClusterCACertFile.empty()) {
    args.push_back("--cluster.cacert");
    args.push_back(cfg.ClusterCACertFile);
  }
  return args;
}

std::vector<std::string> agentEnvironment(const AgentConfig& cfg, std::vector<std::string> own) {
  const std::pair<std::string_view, const std::string*> secrets[] = {{kAPIKeyVariable, &cfg.APIKey},
                                                                     {kAPISecretVariable, &cfg.APISecret},
                                                                     {kJWTSecretVariable, &cfg.ClusterJWTSecret}};
  for (const auto& [name, value] : secrets) {
    std::erase_if(own, [name](const std::string& entry) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    if (!value->empty()) own.push_back(fmt::format("{}={}", name, *value));
  }
  return own;
}

Status ensurePIDFileDirectoryExists(const std::string& pidFile) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(pidFile, ec);
  if (ec || pidFile.empty()) return Fail(errors::Newf("Failed to create absolute path for pid file {}", pidFile));
  if (auto made = os::MkdirAll(abs.parent_path().string(), 0755); !made) {
    return Fail(errors::Wrapf(made.error(), "Could not create base directory for pid file {}", abs.string()));
  }
  return Ok();
}

Result<os::Pid> agentStarter::Start(const Context& ctx, const AgentConfig& cfg,
                                    const AgentAccessPackage& access) const {
  CS_TRY(ensurePIDFileDirectoryExists(cfg.PIDFile));
  const std::vector<std::string> args = agentArguments(cfg, access);
  const std::string cmdLine = commandLine(cfg.BinPath, args);
  auto pid = os::StartProcess(
      {.path = cfg.BinPath, .args = args, .env = agentEnvironment(cfg, os::Environ()), .attr = {.new_session = true}});
  if (!pid) return Fail(errors::Wrapf(pid.error(), "Could not start agent. Cmd: {}", cmdLine));

  auto ended = os::WaitProcess(ctx, *pid, kAgentStartupWait);
  if (!ended) return Fail(errors::Wrapf(ended.error(), "Could not release child process: {}", cmdLine));
  if (ended->has_value()) {
    const std::string seeLog = cfg.LogFile.empty() ? "" : fmt::format("See log file at '{}' for details.", cfg.LogFile);
    return Fail(errors::Newf("agent process exited unexpectedly.{} Cmd: {}", seeLog, cmdLine));
  }
  // The agent outlives us; should it end while we still run, reap it so
  // that its PID does not look alive.
  std::thread([child = *pid] { (void)os::WaitProcess(Background(), child); }).detach();
  return *pid;
}

bool isMigrationAgent(os::Pid pid, const std::string& pidFile) {
  auto args = os::ProcessArgs(pid);
  if (!args || args->size() < 2 || (*args)[1] != "run-agent") return false;
  return os::HoldsLock(pid, pidFile).value_or(false);
}

}  // namespace corvanesync::migration

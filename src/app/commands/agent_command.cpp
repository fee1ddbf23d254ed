#include "app/commands/agent_command.h"

#include <charconv>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/commands/flag_checks.h"
#include "app/migration/access_package.h"
#include "app/migration/agent.h"
#include "app/migration/agent_lock.h"
#include "base/os/platform.h"
#include "base/retry/retry.h"
#include "base/utils/duration.h"
#include "base/utils/host_port.h"
#include "base/utils/random_text.h"
#include "base/utils/strings.h"
#include "http/client/transport.h"
#include "tunnel/client.h"

namespace corvanesync::cmd {
namespace {

constexpr std::string_view kAgentDefaultHost = "127.0.0.1";
constexpr int kStdout = 1;
constexpr Duration kTunnelWaitTimeout = std::chrono::minutes(30);
constexpr Duration kTunnelMinRetryInterval = std::chrono::seconds(2);
constexpr Duration kTunnelMaxRetryInterval = std::chrono::seconds(10);
// The local queues' memory budget when the system's memory is tiny.
constexpr uint64_t kAgentMQMinimumUsageAllowed = 268697600;
constexpr int kAgentMQUsagePercentage = 25;
constexpr size_t kGeneratedMasterSecretLength = 20;
constexpr int kAgentDefaultMasterPort = migration::kAgentDefaultPorts.master;
constexpr int kAgentDefaultWorkerPort = migration::kAgentDefaultPorts.worker;
constexpr int kAgentDefaultMaxInitialSyncTasks = 16;
constexpr int64_t kAgentMinReplicationFactor = 1;
// The largest 32-bit value, though the workers' bound is 64 bits wide.
constexpr int64_t kAgentMaxReplicationFactor = std::numeric_limits<int32_t>::max();
constexpr Duration kAgentDirectMQTokenTTL = std::chrono::hours(6);
constexpr Duration kAgentFetchMessageTimeout = std::chrono::seconds(5);

bool isIPv4Loopback(std::string_view host) {
  const auto parts = utils::Split(host, '.');
  if (parts.size() != 4) return false;
  for (const auto& part : parts) {
    int value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
  }
  return parts[0] == "127";
}

// The master's HTTP server as the tunnel reaches it: each stream is handed
// to it inside the process, so that only the tunnel's callers, never a
// local process on the master's port, pass without a credential.
class masterConnector {
 public:
  void Set(std::shared_ptr<server::Server> server) {
    std::lock_guard lock(mu_);
    server_ = std::move(server);
  }
  Result<os::UniqueFd> Connect() const {
    std::shared_ptr<server::Server> server;
    {
      std::lock_guard lock(mu_);
      server = server_;
    }
    if (!server) return Fail(errors::New("the sync master is not running"));
    return server->Connect();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<server::Server> server_;  // guarded by mu_
};

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return utils::EqualFold(host, "localhost") || host == "::1" || isIPv4Loopback(host);
}

std::string nonLoopbackListenWarning(std::string_view flag, std::string_view host) {
  return fmt::format(
      "{} {} is not a loopback address: the agent's sync master and worker listen there in plain HTTP, reachable from "
      "the network. They answer only callers with the master secret or a cluster administrator's login (others get "
      "401), but nothing on the way is encrypted.",
      flag, host);
}

std::string selfEndpoint(std::string_view host, int port) { return "http://" + utils::JoinHostPort(host, port); }

std::string advertisedHost(std::string_view listenHost) {
  if (listenHost.empty() || listenHost == "0.0.0.0") return "127.0.0.1";
  if (listenHost == "::" || listenHost == "[::]") return "::1";
  return std::string(listenHost);
}

Result<http::TransportOptions> tunnelTransportOptions(const std::string& extraCAFile) {
  // The tunnel, and an https proxy on its way, trust what the platform
  // connection trusts.
  const std::string roots = CS_TRY(migration::RootCertificates(extraCAFile));
  return http::TransportOptions{.tls = {.root_cas_pem = roots}, .proxy_root_cas_pem = roots};
}

void runMigrationAgentCommand::bindCommandFlags(cli::Command& cmd) {
  baseRunCommand::bindCommandFlags(cmd);
  corvaneGraphCommand::bindCommandFlags(cmd);
  auto& flags = cmd.Flags();
  flags.String("server.host", serverHost, std::string(kAgentDefaultHost), "Host address to listen on");
  flags.Int("server.master-port", masterPort, kAgentDefaultMasterPort, "Port for master to listen on");
  flags.Int("server.worker-port", workerPort, kAgentDefaultWorkerPort, "Port for worker to listen on");
  flags.String("server.forwarder-endpoint", forwarderEndpoint, "",
               "Endpoint for forwarding service to start streaming connection");
  flags.String("server.client-cafile", clientCAFile, "",
               "File containing CA certificate used for verifying remote client certificates");
  flags.StringList("cluster.endpoint", clusterEndpoints, "Addresses of coordinators in the local CorvaneDB cluster");
  flags.String("cluster.jwtSecret", clusterJWTSecret, "", "JWT secret used to access the local CorvaneDB cluster");
  flags.String("cluster.jwt-secret", clusterJWTSecretFile, "",
               "File containing JWT secret used to access the local CorvaneDB cluster");
  flags.String("cluster.cacert", clusterCACertFile, "",
               "File containing CA certificate used for verifying the local CorvaneDB cluster's certificates");
  flags.Bool("cluster.exclude-root-user", excludeRootUser, false, "Exclude root user from synchronization");
  flags.String("mq.channel-prefix", channelPrefix, "migr_agent.",
               "Prefix for names of channels that contain message going to this master");
  flags.Int("worker.max-initial-sync-tasks", maxInitialSyncTasks, kAgentDefaultMaxInitialSyncTasks,
            "How many tasks can be in initial-sync phase at the same time per worker");
}

void runMigrationAgentCommand::ensureMasterJWTSecret() {
  if (service.masterJWTSecretFile.empty() && service.masterJWTSecret.empty()) {
    service.masterJWTSecret = utils::RandomAlphanumeric(kGeneratedMasterSecretLength);
  }
}

void runMigrationAgentCommand::MustVerifyRunFlags() {
  ensureMasterJWTSecret();
  baseRunCommand::MustVerifyRunFlags();
  corvaneGraphCommand::MustVerifyRunFlags(log);
  if (!clusterJWTSecretFile.empty()) {
    const auto content = os::ReadFile(clusterJWTSecretFile);
    if (!content) {
      log.Fatal().Err(content.error()).Msgf("Failed to read cluster JWT secret from {}", clusterJWTSecretFile);
    }
    clusterJWTSecret = std::string(utils::TrimSpace(*content));
  }
  if (forwarderEndpoint.empty()) log.Fatal().Msg("Missing --server.forwarder-endpoint");
  if (masterPort == workerPort) {
    log.Fatal().Msg("--server.master-port and --server.worker-port values must be different");
  }
  if (!isLoopbackHost(serverHost)) log.Warn().Msg(nonLoopbackListenWarning("--server.host", serverHost));
}

runMasterCommand runMigrationAgentCommand::masterSettings() const {
  return {.log = log,
          .logService = logService,
          .service = service,
          .serverHost = serverHost,
          .serverPort = masterPort,
          .serverMyEndpoint = selfEndpoint(advertisedHost(serverHost), masterPort),
          .serverDisableTLS = true,
          .masterClientCAFile = clientCAFile,
          .masterIncomingSyncDisallowed = true,
          .clusterJWTSecret = clusterJWTSecret,
          .clusterJWTSecretFile = clusterJWTSecretFile,
          .clusterCACertFile = clusterCACertFile,
          .clusterEndpoints = clusterEndpoints,
          .clusterMaxDocumentSize = cluster::DefaultMaxDocumentSize,
          .clusterMinReplicationFactor = kAgentMinReplicationFactor,
          .clusterMaxReplicationFactor = kAgentMaxReplicationFactor,
          .clusterExcludeRootUser = excludeRootUser,
          .mqDirectTokenTTL = kAgentDirectMQTokenTTL,
          .mqDirectMinimumUsageAllowed = kAgentMQMinimumUsageAllowed,
          .mqDirectUsagePercentage = kAgentMQUsagePercentage,
          .mqChannelPrefix = channelPrefix};
}

runWorkerCommand runMigrationAgentCommand::workerSettings() const {
  return {.log = log,
          .logService = logService,
          .service = service,
          .serverHost = serverHost,
          .serverPort = workerPort,
          .serverMyEndpoint = selfEndpoint(advertisedHost(serverHost), workerPort),
          .serverDisableTLS = true,
          .maxInitialSyncTasks = maxInitialSyncTasks,
          .mqDirectMinimumUsageAllowed = kAgentMQMinimumUsageAllowed,
          .mqDirectUsagePercentage = kAgentMQUsagePercentage,
          .mqDirectFetchMessageTimeout = kAgentFetchMessageTimeout,
          .masterEndpoints = {selfEndpoint(advertisedHost(serverHost), masterPort)}};
}

void runMigrationAgentCommand::RunMigrationAgent(const cli::Args& args) {
  // `start` reads our standard error only while it runs.
  if (auto ignored = os::IgnoreBrokenPipe(); !ignored) log.Fatal().Err(ignored.error()).Msg("Can not ignore SIGPIPE");
  MustVerifyRunFlags();
  auto [rootCtx, cleanup] = PreRun("agent", args);
  // Held until the process ends: a second agent for the deployment, with
  // whatever PID file, is refused. The lock lives in the deployment's
  // access-package directory, where `start` puts the client CA file; a CA
  // file elsewhere (a run by hand) gets nothing written beside it, and the
  // agent runs without the lock.
  std::optional<os::LockFile> deploymentLock;
  if (!clientCAFile.empty()) {
    auto locked = [&]() -> Result<os::LockFile> {
      const std::string dir = CS_TRY(migration::accessPackageDirOf(clientCAFile));
      return migration::LockDeploymentAgent(dir, pidFile);
    }();
    if (locked) {
      deploymentLock = std::move(*locked);
    } else if (migration::IsAgentRunning(locked.error())) {
      log.Fatal().Msg(locked.error().Message());
    } else {
      log.Warn().Err(locked.error()).Msg("A second agent for this deployment would not be refused");
    }
  }

  auto platform = initCorvaneGraphConnection(rootCtx, log);
  if (!platform) log.Fatal().Err(platform.error()).Msg("");
  const migration::CorvaneGraphTokenProvider& tokens = *platform->second;

  auto options = tunnelTransportOptions(os::LookupEnv(kExtraCAFileVariable).value_or(""));
  if (!options) log.Fatal().Err(options.error()).Msg("Could not create new PortForwarderClient");
  auto transport = http::NewTransport(*options);
  if (!transport) log.Fatal().Err(transport.error()).Msg("Could not create new PortForwarderClient");
  // Declared before the tunnel client, whose bridges use it until it goes.
  masterConnector toMaster;
  tunnel::Config tunnelConfig{
      .DialEndpoint = forwarderEndpoint,
      .DialMethod = "POST",
      .ForwardPort = masterPort,
      .Dial = [&toMaster] { return toMaster.Connect(); },
      .Decorator = [&tokens](http::Request& r) { r.header.Set("Authorization", "Bearer " + tokens.GetToken()); },
      .Debug = log.Enabled(logging::Level::kDebug),
      .Transport = *transport};
  auto client = tunnel::New(tunnelConfig, log);
  if (!client) log.Fatal().Err(client.error()).Msg("Could not create new PortForwarderClient");
  tunnel::PortForwarderClient& forwarder = **client;

  log.Info().Msgf("Attempting to open long-running connection to CorvaneGraph at {}...", forwarderEndpoint);
  // Joined once the tunnel is closed below: the loop ends then.
  std::jthread forwarding(
      [&] { forwarder.StartForwarding(rootCtx, kTunnelMinRetryInterval, kTunnelMaxRetryInterval); });
  {
    const ScopedContext tunnelWait{WithTimeout(rootCtx, kTunnelWaitTimeout)};
    const auto ready = retry::WithTimeoutContext(tunnelWait.ctx(), [&forwarder](const Context&) -> Status {
      if (forwarder.Ready()) return Ok();
      return Fail(errors::New("connection not established yet"));
    });
    if (!ready) {
      log.Fatal()
          .Err(ready.error())
          .Msgf("Could not start port-forwarding in {}", utils::FormatDuration(kTunnelWaitTimeout));
    }
  }

  // Declared before the group: the group's members use them until it ends.
  runMasterCommand master = masterSettings();
  runWorkerCommand worker = workerSettings();
  Status result = Ok();
  {
    // The master stops after the worker: the worker's last act is to
    // unregister with it, which a master already gone would leave the
    // worker retrying for half a minute.
    auto [masterCtx, stopMaster] = WithCancel(Background());
    ErrorGroup group(rootCtx);
    master.MustVerifyRunFlags();
    const std::shared_ptr<server::Server> masterServer = master.StartMasterServices(group, masterCtx);
    toMaster.Set(masterServer);
    // The worker calls the master with a token signed by the master secret:
    // only once the master holds its port, never whatever else might. A
    // listener that fails ends the group instead.
    if (WaitAny({masterServer->Listening(), group.ctx().Done()}) == 0) {
      ErrorGroup workerGroup(group.ctx());
      worker.MustVerifyRunFlags();
      worker.StartWorkerServices(cleanup, workerGroup);
      // Told to whoever started this agent (see migration::launchedAgent)
      // once both ports are ours: with the worker's taken, the agent ends
      // right after its master listens, and `start` must not have gone on.
      // The worker listens only once its master configured it.
      if (WaitAny({worker.serverMade, workerGroup.ctx().Done()}) == 0 &&
          WaitAny({worker.workerServer->Listening(), workerGroup.ctx().Done()}) == 0) {
        (void)os::WriteAll(kStdout, fmt::format("{}\n", migration::kAgentMasterListening));
      }
      result = workerGroup.Wait();
    }
    stopMaster();
    const Status masterResult = group.Wait();
    toMaster.Set(nullptr);
    if (result || errors::IsContextCanceled(errors::Cause(result.error()))) result = masterResult;
  }
  if (!result && !errors::IsContextCanceled(errors::Cause(result.error()))) {
    log.Fatal().Err(result.error()).Msg("Failed to run migration agent");
  }
  (void)forwarder.Close();
  forwarding.join();
  cleanup();
  deploymentLock.reset();
}

}  // namespace corvanesync::cmd

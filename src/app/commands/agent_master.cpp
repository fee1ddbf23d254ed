/*
 * Turns checked settings into a running sync master. The checks come first and change the settings
 * they check: a cluster secret file's content replaces the secret field, and a short token
 * lifetime is raised. The const builders then only read those fields, so starting without the
 * checks would build from unprepared values. Starting collects all the pieces in one value, stops
 * at the first that fails, and adds tasks to the group only once everything is built.
 */
#include "app/commands/agent_master.h"

#include <regex>

#include <fmt/format.h>

#include "app/commands/flag_checks.h"
#include "base/certificates/tls_config.h"
#include "base/utils/host_port.h"
#include "base/utils/strings.h"
#include "base/version/version.h"
#include "cluster/service/config.h"

namespace corvanesync::cmd {
namespace {

// The whole content of the file named by the option.
Result<std::string> readOptionFile(std::string_view option, const std::string& file) {
  // Only a missing path is refused here; a file that exists but is empty passes, and its empty
  // content is returned.
  if (file.empty()) return Fail(errors::Newf("Missing filename for option --{}", option));
  return CS_TRY_WRAPF(os::ReadFile(file), "Failed to read {}", file);
}

// Shared by both readers of the client CA file, so that their errors name the same option.
constexpr std::string_view kClientCAFileOption = "server.client-cafile";

// The cluster CA file's certificates; empty without a file.
Result<std::string> readClusterCA(const std::string& file) {
  if (file.empty()) return std::string();
  return CS_TRY_WRAPF(certificates::ReadCACertificateFile(file),
                      "Invalid CA certificate file {} given by --cluster.cacert", file);
}

}  // namespace

Result<std::string> programVersion(std::string_view syncVersion, std::string_view build) {
  // Group 1 is the version with its pre-release part, group 2 the build metadata without the "+":
  // "2.19.4-rc.1+7" gives "2.19.4-rc.1" and "7". Being static, the pattern is compiled once.
  static const std::regex semver(R"(^(\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?)(?:\+([0-9A-Za-z.-]+))?$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(syncVersion.begin(), syncVersion.end(), m, semver)) {
    return Fail(errors::Newf("sync version \"{}\" is no semantic version", syncVersion));
  }
  // A semantic version may hold only one "+", so a second piece of metadata is joined with "-":
  // "2.19.4+7" and build "cb864865" give "2.19.4+7-cb864865".
  if (m[2].matched) return fmt::format("{}+{}-{}", m[1].str(), m[2].str(), build);
  return fmt::format("{}+{}", m[1].str(), build);
}

Status runMasterCommand::verifyRunFlags() {
  CS_CHECK(verifyMasterJWTSecret(service));
  if (serverMyEndpoint.empty()) return Fail(errors::New("Missing --server.endpoint"));
  // Without a file, a secret set directly in the field stays as it is.
  if (!clusterJWTSecretFile.empty()) {
    const auto content = CS_TRY_WRAPF(os::ReadFile(clusterJWTSecretFile), "Failed to read cluster JWT secret from {}",
                                      clusterJWTSecretFile);
    // Trimmed because a trailing newline in the file would otherwise become part of the secret.
    clusterJWTSecret = std::string(utils::TrimSpace(content));
  }
  // A lifetime of 1 h, or the field's default of zero, becomes 3 h and the run goes on; exactly 3
  // h passes without the warning.
  if (mqDirectTokenTTL < kMinDirectMQTokenTTL) {
    log.Warn().Msg("Token TTL has changed to minimum allowed duration which is 3 hour");
    mqDirectTokenTTL = kMinDirectMQTokenTTL;
  }
  return Ok();
}

void runMasterCommand::MustVerifyRunFlags() { MustPass(log, verifyRunFlags()); }

Result<std::shared_ptr<cluster::Cluster>> runMasterCommand::createCluster() const {
  // An unreadable or invalid cluster CA file returns from inside this argument list, before any
  // cluster service is created.
  auto config = std::make_shared<cluster::MasterConfig>(clusterEndpoints, clusterJWTSecret, clusterJWTSecretFile,
                                                        serverMyEndpoint, clusterMaxDocumentSize,
                                                        CS_TRY(readClusterCA(clusterCACertFile)));
  auto created = CS_TRY(
      cluster::Cluster::NewCluster(config, {.auth = logService->MustGetLogger("cluster.auth"),
                                            .update = logService->MustGetLogger("cluster.update"),
                                            .loggerEvents = logService->MustGetLogger("cluster.logger-events")}));
  // Shared because both the assembled parts and the task that runs the cluster hold on to it.
  return std::shared_ptr<cluster::Cluster>(std::move(created));
}

Result<std::shared_ptr<direct::DirectLocalMQ>> runMasterCommand::createLocalMessageQueue() const {
  return CS_TRY_WRAP(direct::NewDirectMessageQueueLocal({.MinimumUsageAllowed = mqDirectMinimumUsageAllowed,
                                                         .UsagePercentage = mqDirectUsagePercentage},
                                                        *logService),
                     "NewDirectMessageQueueLocal failed");
}

Result<syncapi::WorkerConfiguration> runMasterCommand::workerConfiguration() const {
  syncapi::WorkerConfiguration config;
  config.Cluster.Endpoints = clusterEndpoints;
  config.Cluster.JWTSecret = clusterJWTSecret;
  config.Cluster.MaxDocumentSize = clusterMaxDocumentSize;
  config.Cluster.MinReplicationFactor = clusterMinReplicationFactor;
  config.Cluster.MaxReplicationFactor = clusterMaxReplicationFactor;
  config.Cluster.ExcludeRootUser = clusterExcludeRootUser;
  // Workers get the certificates' content rather than a path, so they need no access to the
  // master's file. No path is valid here and leaves this empty.
  config.Cluster.CACertificate = CS_TRY(readClusterCA(clusterCACertFile));
  config.MessageQueue.Endpoints = syncapi::Endpoint(masterEndpoints);
  // Unlike the cluster CA, this file is required: an empty path fails the whole configuration.
  config.MessageQueue.Authentication.CACertificate = CS_TRY(readOptionFile(kClientCAFileOption, masterClientCAFile));
  return config;
}

Result<server::ServerConfig> runMasterCommand::httpServerConfig() const {
  return server::ServerConfig{
      .DisableTLS = serverDisableTLS,
      .InProcessOnlyWithoutTLS = true,
      .Address = utils::JoinHostPort(serverHost, serverPort),
      .TLSKeyFile = serverTLSKeyFile,
      .ClientCACertificate = CS_TRY(readOptionFile(kClientCAFileOption, masterClientCAFile)),
      .ProjectVersion = version::ExtractSyncVersion(),
      .ProjectBuild = std::string(version::Build()),
      .Role = syncapi::RoleMaster,
      .JWTSecret = service.masterJWTSecret,
      .EnableMetrics = service.metricsEnabled,
      .MonitoringBearerToken = service.monitoringBearerToken,
      .Profile = service.debugProfile,
  };
}

// Nothing runs yet at this stage, so an early return only drops the parts built so far.
Result<syncMasterParts> runMasterCommand::assemble() const {
  syncMasterParts parts;
  parts.cluster = CS_TRY_WRAP(createCluster(), "Failed to create CorvaneDB cluster service");
  parts.localQueue = CS_TRY_WRAP(createLocalMessageQueue(), "Failed to create message queue");
  parts.programVersion = CS_TRY(programVersion(version::ExtractSyncVersion(), version::Build()));
  parts.workerConfiguration = CS_TRY(workerConfiguration());
  parts.httpServer = CS_TRY(httpServerConfig());
  return parts;
}

std::shared_ptr<server::Server> runMasterCommand::StartMasterServices(ErrorGroup& group, const Context& runCtx) const {
  auto parts = assemble();
  // The fatal message ends the process, which is why the parts can be used below without another
  // check.
  if (!parts) log.Fatal().Msg(parts.error().Message());
  // The task ignores the context the group passes in and follows runCtx. It copies the cluster
  // pointer, which must happen before the parts are moved away in the next statement.
  group.Go([cluster = parts->cluster, runCtx](const Context&) { return cluster->Run(runCtx, false); });
  return startSyncMaster(group, runCtx, *this, std::move(*parts));
}

}  // namespace corvanesync::cmd

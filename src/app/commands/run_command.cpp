/*
 * Gives the service commands their common flags, the check of the master JWT secret and the
 * start-up steps. Binding ties each flag to a field of `service`, so parsing fills that record,
 * and verification then replaces the secret in place with the file's content. A copy of `service`
 * taken before MustVerifyRunFlags therefore lacks a secret that was given by file. The two
 * environment defaults are read while binding, not when the command runs.
 */
#include "app/commands/run_command.h"

#include <array>

#include "app/commands/flag_checks.h"
#include "base/os/file_limits.h"
#include "base/utils/strings.h"

namespace corvanesync::cmd {
namespace {

// A sync worker holds a connection and a file per shard, far more than
// the usual soft limit of 1024.
constexpr uint64_t kRunServiceFileLimit = 65536;

}  // namespace

// The match is exact: "tRUE" or "1 " is in neither list and gives `defaultValue`, even when that
// is true.
bool getBoolEnvVar(std::string_view name, bool defaultValue) {
  const auto value = os::LookupEnv(std::string(name));
  if (!value) return defaultValue;
  constexpr std::array<std::string_view, 6> truths = {"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::array<std::string_view, 6> falsehoods = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : truths) {
    if (*value == t) return true;
  }
  for (auto f : falsehoods) {
    if (*value == f) return false;
  }
  return defaultValue;
}

Status verifyMasterJWTSecret(runServiceFlags& flags) {
  if (!flags.masterJWTSecretFile.empty()) {
    const auto content = CS_TRY_WRAPF(os::ReadFile(flags.masterJWTSecretFile),
                                      "Failed to read master JWT secret from {}", flags.masterJWTSecretFile);
    // A file holding "abc\n" gives "abc". One with only white space gives an empty secret, which
    // also overwrites a value from --master.jwtSecret and so fails the check below.
    flags.masterJWTSecret = std::string(utils::TrimSpace(content));
  }
  if (flags.masterJWTSecret.empty()) return Fail(errors::New("Missing --master.jwt-secret"));
  return Ok();
}

void baseRunCommand::bindCommandFlags(cli::Command& cmd) {
  baseCommand::bindCommandFlags(cmd);
  auto& flags = cmd.Flags();
  flags.String("dbserver.endpoint", service.dbServerEndpoint, "",
               "If set then worker can connect only to the given DB server");
  flags.Bool("metrics.enabled", service.metricsEnabled, true, "Enable /metrics endpoint");
  flags.Bool("debug.profile", service.debugProfile, getBoolEnvVar("DEBUG_PROFILE", false),
             "If set, activate profiling");
  flags.String("monitoring.token", service.monitoringBearerToken, os::LookupEnv("MONITORING_TOKEN").value_or(""),
               "Bearer token used for authentication of version, role, health & metrics");
  // Takes the secret itself, while master.jwt-secret below takes a path. They fill separate
  // fields, which lets verifyMasterJWTSecret prefer the file.
  flags.String("master.jwtSecret", service.masterJWTSecret, "",
               "JWT secret used to access the Sync Master (from Sync Worker)");
  flags.MarkDeprecated("master.jwtSecret", "Use master.jwt-secret instead");
  flags.String("master.jwt-secret", service.masterJWTSecretFile, "",
               "File containing JWT secret used to access the Sync Master (from Sync Worker)");
}

void baseRunCommand::MustVerifyRunFlags() { MustPass(log, verifyMasterJWTSecret(service)); }

// Passes on the frame's context and function unchanged. This overload hides baseCommand's PreRun
// for derived classes, which would need to qualify the name to skip these steps.
std::pair<Context, std::function<void()>> baseRunCommand::PreRun(std::string_view instanceName, const cli::Args& args) {
  logProgramInfo(instanceName);
  showAndIncreaseFileLimits();
  return baseCommand::PreRun(args);
}

void baseRunCommand::showAndIncreaseFileLimits() {
  const auto change = os::ShowAndIncreaseFileLimits(kRunServiceFileLimit);
  // Failing to raise the limit is only a warning; the command goes on with the limit it has.
  if (!change) {
    log.Warn().Err(change.error()).Msg("Could not raise the limit of open files");
  } else if (change->changed()) {
    log.Info().Msgf("Limit of open files raised from {} to {}", change->before.soft, change->after.soft);
  } else {
    log.Info().Msgf("Limit of open files is {}", change->before.soft);
  }
}

}  // namespace corvanesync::cmd

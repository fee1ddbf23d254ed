#include "app/commands/flag_checks.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "app/migration/connection.h"
#include "base/logging/logger.h"
#include "base/utils/host_port.h"
#include "base/utils/strings.h"
#include "syncapi/endpoint.h"

namespace corvanesync::cmd {
namespace {

constexpr int kMaxPort = 65535;
constexpr std::array<std::string_view, 4> kClusterSchemes = {"http", "https", "tcp", "ssl"};

// Why `endpoint` is no coordinator endpoint.
Status ClusterEndpointProblem(std::string_view endpoint) {
  const size_t schemeEnd = endpoint.find("://");
  const std::string_view scheme = schemeEnd == std::string_view::npos ? "" : endpoint.substr(0, schemeEnd);
  if (std::ranges::none_of(kClusterSchemes, [&](std::string_view s) { return utils::EqualFold(s, scheme); })) {
    return Fail(errors::New("the scheme must be http, https, tcp or ssl"));
  }
  CS_CHECK(syncapi::ParseEndpoint(endpoint, true));
  std::string_view authority = endpoint.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  CS_CHECK(utils::SplitHostPort(authority));
  return Ok();
}

}  // namespace

Status CheckPort(std::string_view flag, int port) {
  if (port >= 1 && port <= kMaxPort) return Ok();
  return Fail(errors::Newf("--{} must be a port between 1 and {}, got {}", flag, kMaxPort, port));
}

Status CheckDistinctPorts(std::string_view flag, int port, std::string_view otherFlag, int otherPort) {
  if (port != otherPort) return Ok();
  return Fail(errors::Newf("--{} and --{} must be different ports, both are {}", flag, otherFlag, port));
}

Status CheckAtLeast(std::string_view flag, int value, int min) {
  if (value >= min) return Ok();
  return Fail(errors::Newf("--{} must be at least {}, got {}", flag, min, value));
}

Status CheckClusterEndpoint(std::string_view flag, std::string_view endpoint) {
  CS_CHECK_WRAPF(ClusterEndpointProblem(endpoint), "--{} \"{}\" is no coordinator endpoint", flag, endpoint);
  return Ok();
}

Status CheckPlatformEndpoint(std::string_view flag, std::string_view endpoint) {
  CS_CHECK_WRAPF(migration::GRPCTarget(endpoint), "--{} \"{}\" is no platform endpoint", flag, endpoint);
  return Ok();
}

Status CheckLogLevel(std::string_view flag, std::string_view value) {
  for (std::string_view entry : utils::Split(value, ',')) {
    const size_t eq = entry.find('=');
    const std::string_view level = eq == std::string_view::npos ? entry : entry.substr(eq + 1);
    CS_CHECK_WRAPF(logging::ParseLevel(level), "--{} \"{}\" is no log level", flag, value);
  }
  return Ok();
}

Status CheckLogFile(std::string_view flag, const std::string& path) {
  if (path.empty()) return Ok();
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::absolute(path, ec);
  if (ec) return Fail(errors::Newf("--{} \"{}\" is no log file: {}", flag, path, ec.message()));
  // A file that does not exist yet is fine: the agent creates it.
  if (std::filesystem::is_directory(file, ec)) {
    return Fail(errors::Newf("--{} \"{}\" is no log file: it is a folder", flag, path));
  }
  if (!std::filesystem::is_directory(file.parent_path(), ec)) {
    return Fail(errors::Newf("--{} \"{}\" is no log file: the folder {} does not exist", flag, path,
                             file.parent_path().string()));
  }
  return Ok();
}

void MustPass(const logging::Logger& log, const Status& check) {
  if (!check) log.Fatal().Msg(check.error().Message());
}

}  // namespace corvanesync::cmd

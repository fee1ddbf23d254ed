/*
 * Checks flag values before they are used, so that a bad one is reported under its flag's name
 * instead of failing later in another process. Each check returns a Status whose message names the
 * flag and the value, and MustPass turns a failed one into the end of the process. The file checks
 * share AppendableFile, which resolves links and then asks whether the target could be opened or
 * its folders made, without creating anything under those names.
 */
#include "app/commands/flag_checks.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "app/migration/connection.h"
#include "base/logging/logger.h"
#include "base/os/platform.h"
#include "base/utils/host_port.h"
#include "base/utils/strings.h"
#include "http/server/server.h"
#include "syncapi/endpoint.h"

namespace corvanesync::cmd {
namespace {

constexpr int kMaxPort = 65535;
constexpr std::array<std::string_view, 4> kClusterSchemes = {"http", "https", "tcp", "ssl"};

// Why `endpoint` is no coordinator endpoint.
Status ClusterEndpointProblem(std::string_view endpoint) {
  const size_t schemeEnd = endpoint.find("://");
  // Without "://" the scheme is empty and matches none of the list, so a bare db1:8529 is refused
  // here. Past this check schemeEnd is a real position.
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

// AppendableFile for `file`, absolute and with its links followed.
Status AppendableTarget(const std::filesystem::path& file, bool foldersMayBeMissing) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) return Fail(errors::New("it is a folder"));
  const std::filesystem::path folder = file.parent_path();
  std::filesystem::path outermostMissing;
  // Climbs from the file's folder until something exists and remembers the highest missing folder.
  // For /var/log/a/b/x.log with /var/log present, that is /var/log/a. The root is its own parent,
  // which ends the loop.
  for (auto p = folder; p != p.parent_path(); p = p.parent_path()) {
    auto info = os::Lstat(p.string());
    // An error other than "not found" also ends the climb, leaving the checks below to report the
    // problem.
    if (info || !os::IsNotExist(info.error())) break;
    outermostMissing = p;
  }
  if (outermostMissing.empty()) return os::CheckAppendable(file.string());
  if (!foldersMayBeMissing) return Fail(errors::Newf("the folder {} does not exist", folder.string()));
  // In a folder of its own making, the process can create its file.
  return os::CheckMkdir(outermostMissing.string());
}

// Whether another process could open `path` for appending, as it will,
// and make its missing folders first when `foldersMayBeMissing`. Nothing is
// made under the names asked about: that process, launched meanwhile, may
// make those very ones.
Status AppendableFile(const std::string& path, bool foldersMayBeMissing) {
  std::error_code ec;
  const std::filesystem::path given = std::filesystem::absolute(path, ec);
  if (ec) return Fail(errors::New(ec.message()));
  // A link is asked about where it leads: an open creates the file there.
  const std::filesystem::path file = CS_TRY(os::FollowLinks(given.string()));
  if (os::IsDescriptorLink(file.string())) {
    return Fail(errors::Newf(
        "it leads to {}, a descriptor of whichever process opens it: the agent's standard output and error are "
        "pipes that start reads only while it runs, and it inherits no other descriptor",
        file.string()));
  }
  // Names the target in the error, because the path the user gave does not show it. This looks at
  // the last component alone; links among the parent folders are followed without being mentioned.
  if (auto link = os::Lstat(given.string()); link && link->isSymlink) {
    CS_CHECK_WRAPF(AppendableTarget(file, foldersMayBeMissing), "it leads to {}", file.string());
    return Ok();
  }
  return AppendableTarget(file, foldersMayBeMissing);
}

}  // namespace

// Port 0, which would let the system pick one, is refused too.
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
  // Tries the conversion to a gRPC target and keeps just its error; the target itself is not used.
  CS_CHECK_WRAPF(migration::GRPCTarget(endpoint), "--{} \"{}\" is no platform endpoint", flag, endpoint);
  return Ok();
}

Status CheckLogLevel(std::string_view flag, std::string_view value) {
  // Takes a comma-separated list whose entries are a level or name=level: info,cluster=debug
  // checks info and then debug. The names are not checked.
  for (std::string_view entry : utils::Split(value, ',')) {
    const size_t eq = entry.find('=');
    const std::string_view level = eq == std::string_view::npos ? entry : entry.substr(eq + 1);
    CS_CHECK_WRAPF(logging::ParseLevel(level), "--{} \"{}\" is no log level", flag, value);
  }
  return Ok();
}

Status CheckLogFile(std::string_view flag, const std::string& path) {
  if (path.empty()) return Ok();
  // Unlike for a PID file, the folder must already exist.
  CS_CHECK_WRAPF(AppendableFile(path, false), "--{} \"{}\" is no log file", flag, path);
  return Ok();
}

Status CheckPIDFile(std::string_view flag, const std::string& path) {
  if (path.empty()) return Ok();
  // The lock refuses to write through a link, or into anything else.
  if (auto info = os::Lstat(path); info && !info->isRegular) {
    return Fail(errors::Newf("--{} \"{}\" is no PID file: it is not a regular file", flag, path));
  }
  CS_CHECK_WRAPF(AppendableFile(path, true), "--{} \"{}\" is no PID file", flag, path);
  return Ok();
}

Status CheckListenHost(std::string_view flag, std::string_view host, int port) {
  // "[::1]" is refused with the advice to write ::1. The size check keeps a lone bracket from
  // counting as a pair.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return Fail(errors::Newf("--{} \"{}\" is no listen address: give it without brackets, as {}", flag, host,
                             host.substr(1, host.size() - 2)));
  }
  CS_CHECK_WRAPF(httpserver::CheckAddress(utils::JoinHostPort(host, port)), "--{} \"{}\" is no listen address", flag,
                 host);
  return Ok();
}

// Returns only when the check passed, so callers may rely on the checked values afterwards.
void MustPass(const logging::Logger& log, const Status& check) {
  if (!check) log.Fatal().Msg(check.error().Message());
}

}  // namespace corvanesync::cmd

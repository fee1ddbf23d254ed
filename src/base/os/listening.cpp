#include "base/os/listening.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/os/syscall_error.h"
#include "base/utils/defer.h"
#include "base/utils/strings.h"

namespace corvanesync::os {
namespace {

// The state of a listening socket in the tables.
constexpr std::string_view kTCPListen = "0A";

// Adds the inodes of the sockets that listen on `port` in `table`, a
// /proc/<pid>/net/tcp or tcp6 table: a header line, then one line per
// socket, "sl local_address rem_address st ... inode ...", the local
// address as "<hex address>:<hex port>".
void addListeningInodes(std::string_view table, int port, std::set<std::string, std::less<>>& inodes) {
  bool header = true;
  for (const auto line : utils::Split(table, '\n')) {
    if (std::exchange(header, false)) continue;
    std::vector<std::string_view> fields;
    for (const auto field : utils::Split(line, ' ')) {
      if (!field.empty()) fields.push_back(field);
    }
    if (fields.size() < 10 || fields[3] != kTCPListen) continue;
    const std::string_view local = fields[1];
    const size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    int found = -1;
    const auto [end, ec] = std::from_chars(local.data() + colon + 1, local.data() + local.size(), found, 16);
    if (ec == std::errc() && end == local.data() + local.size() && found == port) inodes.emplace(fields[9]);
  }
}

}  // namespace

Result<bool> ListensOn(Pid pid, int port) {
  const std::string proc = fmt::format("/proc/{}", pid);
  std::set<std::string, std::less<>> inodes;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    auto content = ReadFile(proc + table);
    // A system without IPv6 has no tcp6 table.
    if (!content && !(IsNotExist(content.error()) && std::string_view(table) == "/net/tcp6")) {
      return Fail(content.error());
    }
    if (content) addListeningInodes(*content, port, inodes);
  }
  if (inodes.empty()) return false;

  const std::string fds = proc + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return Fail(errors::Wrapf(SysErr("opendir"), "{}", fds));
  const utils::Defer close{[dir] { ::closedir(dir); }};
  constexpr std::string_view kSocket = "socket:[";
  while (const dirent* entry = ::readdir(dir)) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target.data(), target.size());
    // "." and "..", and a descriptor closed meanwhile.
    if (n < 0) continue;
    target.resize(static_cast<size_t>(n));
    if (!target.starts_with(kSocket) || !target.ends_with(']')) continue;
    if (inodes.contains(std::string_view(target).substr(kSocket.size(), target.size() - kSocket.size() - 1))) {
      return true;
    }
  }
  return false;
}

}  // namespace corvanesync::os

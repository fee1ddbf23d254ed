/*
 * Finds a name for the host by trying an environment variable, the machine ID file and the network
 * interfaces in that order; the first non-empty answer wins, and an empty string means that none
 * gave one.
 */
#include "pkg/hostid/hostid.h"

namespace corvanesync::hostid {
namespace {

constexpr const char* kMachineIDPath = "/etc/machine-id";

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

}  // namespace

std::string GetHostID() { return GetHostIDFrom(kMachineIDPath); }

std::string GetHostIDFrom(const std::string& machineIDPath) {
  for (const char* name : {"HOST", "NODE_NAME"}) {
    if (auto value = os::LookupEnv(name); value && !value->empty()) return *value;
  }
  if (auto content = os::ReadFile(machineIDPath)) {
    // A file of nothing but whitespace trims to an empty string and falls through to the
    // interfaces.
    if (std::string id = TrimSpace(*content); !id.empty()) return id;
  }
  if (auto interfaces = os::Interfaces()) return FirstInterfaceAddress(*interfaces);
  return "";
}

std::string FirstInterfaceAddress(const std::vector<os::NetInterface>& interfaces) {
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.addresses) {
      // An interface without a usable address does not end the search.
      if (a.prefix_length) return a.ip;
    }
  }
  return "";
}

}  // namespace corvanesync::hostid

/*
 * Looks the identifier up afresh on every call, caching nothing, and falls from the environment to
 * the machine-id file to the network interfaces whenever a source gives no text.
 */
#include "base/hostid/hostid.h"

#include "base/utils/strings.h"

namespace corvanesync::hostid {
namespace {

constexpr const char* kMachineIDPath = "/etc/machine-id";

}  // namespace

std::string GetHostID() { return GetHostIDFrom(kMachineIDPath); }

std::string GetHostIDFrom(const std::string& machineIDPath) {
  for (const char* name : {"HOST", "NODE_NAME"}) {
    if (auto value = os::LookupEnv(name); value && !value->empty()) return *value;
  }
  if (auto content = os::ReadFile(machineIDPath)) {
    // A file holding just white space trims to empty and falls through like an unreadable one.
    if (std::string id(utils::TrimSpace(*content)); !id.empty()) return id;
  }
  if (auto interfaces = os::Interfaces()) return FirstInterfaceAddress(*interfaces);
  return "";
}

std::string FirstInterfaceAddress(const std::vector<os::NetInterface>& interfaces) {
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.addresses) {
      // Skips the address, not the interface: a later address of the same interface may still
      // qualify.
      if (a.prefix_length) return a.ip;
    }
  }
  return "";
}

}  // namespace corvanesync::hostid

// A stable identifier of the host, which masters and workers record about
// themselves so that operators can tell where each one runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/os/platform.h"

namespace corvanesync::hostid {

// The first non-empty of: the environment variable "HOST", then
// "NODE_NAME", then the content of "/etc/machine-id" without surrounding
// white space, then the address of the first up, non-loopback network
// interface (FirstInterfaceAddress). The empty string when none gives one.
std::string GetHostID();

// GetHostID with the machine-id file read from `machineIDPath`.
std::string GetHostIDFrom(const std::string& machineIDPath);

// The IP address (as text) of the first address with a prefix length of the
// first interface that is up, is not a loopback and has such an address;
// "" when there is none.
std::string FirstInterfaceAddress(const std::vector<os::NetInterface>& interfaces);

}  // namespace corvanesync::hostid

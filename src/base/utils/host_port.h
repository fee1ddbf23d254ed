// Network addresses as an operator types them on a command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace corvanesync::utils {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 address
  std::optional<int> port;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; an IPv6 address
// without brackets ("::1") is a host alone. Fails with "the host is missing"
// for an empty host and with "the port must be a number between 1 and
// 65535, got \"<port>\"" for any other port text.
Result<HostPort> SplitHostPort(std::string_view address);

// "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, int port);

}  // namespace corvanesync::utils

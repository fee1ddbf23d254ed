/*
 * Tells whether an endpoint's host text already names a port and, if not, appends its scheme's
 * default from a small table.
 */
#include "tunnel/netutil.h"

#include <array>
#include <utility>

namespace corvanesync::tunnel {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kDefaultPorts{{
    {"http", "80"},
    {"https", "443"},
    {"socks5", "1080"},
}};

}  // namespace

bool HasPort(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const size_t bracket = host.rfind(']');
  // In "[::1]" the last colon is at 2, before the bracket at 4; in "[::1]:9000" it is at 5, after
  // it.
  return bracket == std::string_view::npos || colon > bracket;
}

std::string CanonicalAddr(std::string_view scheme, std::string_view host) {
  if (HasPort(host)) return std::string(host);
  std::string_view port;
  for (const auto& [s, p] : kDefaultPorts) {
    if (s == scheme) port = p;
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace corvanesync::tunnel

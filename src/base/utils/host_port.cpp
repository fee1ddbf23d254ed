/*
 * Splits an address into host and optional port, and joins the two again. A bracketed host ends at
 * its ']'; otherwise a single colon marks a port, and two or more mean a bare IPv6 address. The
 * host is not checked beyond being non-empty.
 */
#include "base/utils/host_port.h"

#include <algorithm>
#include <cctype>

namespace corvanesync::utils {
namespace {

constexpr int kMaxPort = 65535;

// The limit of five characters keeps std::stoi within int. Text that is not all digits leaves
// `port` at 0, so the range check refuses it too.
Result<int> ParsePort(std::string_view text) {
  const bool digits = !text.empty() && text.size() <= 5 &&
                      std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
  const int port = digits ? std::stoi(std::string(text)) : 0;
  if (port < 1 || port > kMaxPort) {
    return Fail(errors::Newf("the port must be a number between 1 and {}, got \"{}\"", kMaxPort, text));
  }
  return port;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort out;
  std::string_view portText;
  bool hasPort = false;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return Fail(errors::Newf("\"{}\" lacks the closing ']'", address));
    out.host = address.substr(1, close - 1);
    const std::string_view rest = address.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return Fail(errors::Newf("\"{}\" has text after ']'", address));
    // A colon with nothing after it still counts as a port, so "[::1]:" fails in ParsePort.
    hasPort = !rest.empty();
    portText = hasPort ? rest.substr(1) : rest;
  } else if (const size_t colon = address.find(':');
             colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    out.host = address.substr(0, colon);
    hasPort = true;
    portText = address.substr(colon + 1);
  } else {
    out.host = address;
  }
  if (out.host.empty()) return Fail(errors::New("the host is missing"));
  if (hasPort) out.port = CS_TRY(ParsePort(portText));
  return out;
}

// `host` must come without brackets, as SplitHostPort returns it; "[::1]" would get a second pair.
std::string JoinHostPort(std::string_view host, int port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

}  // namespace corvanesync::utils

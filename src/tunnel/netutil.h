// Addresses of the tunnel's endpoint URL.
#pragma once

#include <string>
#include <string_view>

namespace corvanesync::tunnel {

// True when the last ":" of a URL's host text ("host", "host:port",
// "[v6]", "[v6]:port") comes after its last "]": the text names a port.
bool HasPort(std::string_view host);

// The host text with a port: its own, else the default port of `scheme`
// ("http" 80, "https" 443, "socks5" 1080). A scheme without a default gets
// an empty port ("host:"), which no dial accepts.
std::string CanonicalAddr(std::string_view scheme, std::string_view host);

}  // namespace corvanesync::tunnel

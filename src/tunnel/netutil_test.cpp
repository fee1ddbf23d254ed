/*
 * Runs one table of schemes and hosts through both functions, checking whether a port is seen and
 * which address results.
 */
#include "tunnel/netutil.h"

#include <gtest/gtest.h>

namespace corvanesync::tunnel {
namespace {

TEST(CanonicalAddr, AHostWithoutPortGetsItsSchemesDefault) {
  struct Case {
    std::string scheme;
    std::string host;
    bool hasPort;
    std::string addr;
  };
  // Bracketed hosts are here because the colons inside them must not count as a port; rows with a
  // port show that it wins over the scheme's default.
  const Case cases[] = {
      {"https", "fw.example", false, "fw.example:443"}, {"http", "fw.example", false, "fw.example:80"},
      {"socks5", "proxy", false, "proxy:1080"},         {"https", "fw.example:8443", true, "fw.example:8443"},
      {"https", "[::1]", false, "[::1]:443"},           {"https", "[::1]:9000", true, "[::1]:9000"},
      {"wss", "fw.example", false, "fw.example:"},  // no default: no dial accepts it
      {"wss", "fw.example:7", true, "fw.example:7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasPort(c.host), c.hasPort) << c.host;
    EXPECT_EQ(CanonicalAddr(c.scheme, c.host), c.addr) << c.scheme << " " << c.host;
  }
}

}  // namespace
}  // namespace corvanesync::tunnel

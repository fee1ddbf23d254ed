// Loopback ports for servers whose URL must be known before they listen (a
// master announces its own endpoint, a worker registers with it): for the
// test harnesses and the simulated platform, which runs beside them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

#include "base/os/platform.h"
#include "base/os/unique_fd.h"

namespace corvanesync::os::testing {

// A TCP socket bound to 127.0.0.1:`port` (0: a port the system picks) and
// never listened on; an invalid descriptor when the port is taken.
inline UniqueFd BindLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// A port on 127.0.0.1 where nothing listens now: for a server (often a
// child process) that is to listen there. Drawn at random below the
// system's range of ephemeral ports, which every listener on port 0 and
// every outgoing connection on the machine takes its ports from. The port
// stays held for the rest of the process by a socket bound without
// listening (a connection to it is refused until the server listens):
// released, another test's draw could take it before the server binds, and
// one of the two servers would fail. The draw binds without address reuse,
// so it never takes a held port; the hold then allows address reuse, so
// that the server, which binds with it, may listen beside the hold.
// A test that needs its connections refused holds a RefusingLoopbackPort.
inline int UnusedLoopbackPort() {
  constexpr int kLowest = 10000;
  static std::mutex mu;
  static std::vector<UniqueFd> held;
  const auto keep = [](UniqueFd hold) {
    std::lock_guard lock(mu);
    held.push_back(std::move(hold));
  };
  int ephemeral = 32768;  // the usual start of the range, should the system not say
  if (auto range = ReadFile("/proc/sys/net/ipv4/ip_local_port_range")) ephemeral = std::atoi(range->c_str());
  thread_local std::mt19937 draw{std::random_device{}()};
  const int on = 1;
  for (int attempt = 0; attempt < 100 && ephemeral > kLowest; ++attempt) {
    const int port = std::uniform_int_distribution<int>(kLowest, ephemeral - 1)(draw);
    UniqueFd hold = BindLoopback(port);
    if (!hold.valid() || ::setsockopt(hold.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) continue;
    keep(std::move(hold));
    return port;
  }
  // No port below the range was free: one of the range, held all the same.
  UniqueFd hold = BindLoopback(0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (!hold.valid() || ::setsockopt(hold.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::getsockname(hold.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  keep(std::move(hold));
  return ntohs(addr.sin_port);
}

}  // namespace corvanesync::os::testing

// Helpers for tests that run real child processes, use real files or play
// the other end of a loopback connection byte by byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/os/loopback_port.h"
#include "base/os/platform.h"
#include "base/os/unique_fd.h"
#include "base/runtime/context.h"
#include "base/runtime/eventually.h"

namespace corvanesync::os::testing {

// A fresh directory, removed with everything in it at the end of the test.
// The one temporary directory of every test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvanesync-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The path of `name` (which may hold "/") inside the directory.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A TCP listener on 127.0.0.1 with a port the system chose: the one raw
// listener of the tests that script a peer themselves. Accept blocks until
// a client connects; Shutdown, from any thread, wakes it and makes every
// later Accept fail. A listener that could not be set up fails the test.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 64) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), backlog) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
  }

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The listening descriptor, for socket options; the listener keeps it.
  int fd() const { return fd_.get(); }
  // The next connection, or an invalid descriptor after Shutdown.
  UniqueFd Accept() const { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  void Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// A connection to 127.0.0.1:`port`; an invalid descriptor when refused.
inline UniqueFd ConnectLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in addr = LoopbackListener::Loopback(port);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// A port on 127.0.0.1 where nothing listens, held while the object lives:
// bound and never listened on, so that a connection to it is refused, and
// no other socket (of this test or of another on the machine) can take it
// meanwhile, as one could take a released port.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort() : fd_(BindLoopback(0)) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (!fd_.valid() || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "refusing loopback port: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// A child running `script` under /bin/sh with "$1".. = args; killed and
// reaped at the end of the test unless the test reaped it already.
class Child {
 public:
  explicit Child(const std::string& script, std::vector<std::string> args = {}, SysProcAttr attr = {}) {
    Command cmd{.path = "/bin/sh", .args = {"-c", script, "sh"}, .env = std::nullopt, .attr = attr};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto pid = StartProcess(cmd);
    if (!pid) {
      ADD_FAILURE() << pid.error().Message();
      return;
    }
    pid_ = *pid;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      // Best effort: a test that failed before reaping leaves no child behind.
      (void)SendSignal(pid_, Signal::kKill);
      (void)Wait();
    }
  }
  Pid pid() const { return pid_; }

  // Reaps the child, waiting at most `bound`.
  std::optional<ExitStatus> Wait(Duration bound = std::chrono::seconds(20)) {
    auto st = WaitProcess(Background(), pid_, bound);
    if (!st) {
      ADD_FAILURE() << st.error().Message();
      return std::nullopt;
    }
    if (*st) reaped_ = true;
    return *st;
  }

 private:
  Pid pid_ = -1;
  bool reaped_ = false;
};

using testutil::Eventually;

}  // namespace corvanesync::os::testing

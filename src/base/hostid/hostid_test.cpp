/*
 * Drives the lookup through real environment variables and a temporary machine-id file, then tests
 * the interface choice separately on made-up lists. ScopedEnv objects put the environment back
 * when their scope ends, so one block's settings do not reach the next.
 */
#include "base/hostid/hostid.h"

#include <stdlib.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/os/test_util.h"

namespace corvanesync::hostid {
namespace {

using os::InterfaceAddress;
using os::NetInterface;

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value must be copied before Apply runs, since setenv may invalidate the pointer getenv
  // returned.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    Apply(value);
  }
  // A variable that was not set before left `old_` empty, so it is unset again rather than set to
  // "".
  ~ScopedEnv() { Apply(old_); }

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(GetHostID, SourcesInOrderOfPrecedence) {
  os::testing::TempDir dir;
  const std::string machine_id = dir.File("machine-id");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(machine_id) << "  3d1219c7c4c5\n";
  {
    ScopedEnv host("HOST", "host-a");
    ScopedEnv node("NODE_NAME", "node-b");
    EXPECT_EQ(GetHostIDFrom(machine_id), "host-a");
  }
  {
    ScopedEnv host("HOST", "");  // empty counts as not given
    ScopedEnv node("NODE_NAME", "node-b");
    EXPECT_EQ(GetHostIDFrom(machine_id), "node-b");
  }
  // These last to the end of the test, so variables from the surrounding environment cannot hide
  // the file.
  ScopedEnv host("HOST", std::nullopt);
  ScopedEnv node("NODE_NAME", std::nullopt);
  EXPECT_EQ(GetHostIDFrom(machine_id), "3d1219c7c4c5");

  std::ofstream(machine_id) << " \n";
  // The answer depends on the machine running the test, so the expected value is computed from its
  // real interfaces.
  const std::string from_interfaces = FirstInterfaceAddress(os::Interfaces().value_or(std::vector<NetInterface>{}));
  EXPECT_EQ(GetHostIDFrom(machine_id), from_interfaces) << "a blank machine-id file gives no answer";
  EXPECT_EQ(GetHostIDFrom(dir.File("missing")), from_interfaces);
}

TEST(GetHostID, IsStableAcrossCalls) {
  const std::string first = GetHostID();
  EXPECT_EQ(GetHostID(), first);
  EXPECT_EQ(GetHostID(), first);
}

TEST(FirstInterfaceAddress, SkipsDownLoopbackAndPrefixlessInterfaces) {
  const InterfaceAddress no_prefix{.ip = "10.9.9.9", .prefix_length = std::nullopt};
  const std::vector<NetInterface> interfaces = {
      {.name = "lo", .up = true, .loopback = true, .addresses = {{.ip = "127.0.0.1", .prefix_length = 8}}},
      {.name = "down0", .up = false, .loopback = false, .addresses = {{.ip = "10.0.0.1", .prefix_length = 24}}},
      {.name = "empty0", .up = true, .loopback = false, .addresses = {}},
      {.name = "odd0", .up = true, .loopback = false, .addresses = {no_prefix}},
      {.name = "eth0",
       .up = true,
       .loopback = false,
       .addresses = {no_prefix, {.ip = "fe80::1", .prefix_length = 64}, {.ip = "192.168.1.5", .prefix_length = 24}}},
      {.name = "eth1", .up = true, .loopback = false, .addresses = {{.ip = "172.16.0.1", .prefix_length = 16}}},
  };
  EXPECT_EQ(FirstInterfaceAddress(interfaces), "fe80::1");
  EXPECT_EQ(FirstInterfaceAddress({interfaces[0], interfaces[1]}), "");
  EXPECT_EQ(FirstInterfaceAddress({}), "");
}

}  // namespace
}  // namespace corvanesync::hostid

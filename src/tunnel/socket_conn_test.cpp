#include "tunnel/socket_conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/os/platform.h"

namespace corvanesync::tunnel {
namespace {

TEST(SocketConn, WritingToAGonePeerFailsWithoutKillingTheProcess) {
  auto pair = os::SocketPair();
  ASSERT_TRUE(pair);
  SocketConn conn(std::move(pair->first));
  pair->second.reset();
  // SIGPIPE would end the test program here.
  EXPECT_FALSE(conn.Write(Background(), std::string_view("x")));
}

TEST(SocketConn, ReadsTheEndAndCloseEndsABlockedRead) {
  auto pair = os::SocketPair();
  ASSERT_TRUE(pair);
  SocketConn conn(std::move(pair->first));
  ASSERT_TRUE(os::WriteAll(pair->second.get(), "ab"));
  char buf[8];
  auto n = conn.Read(Background(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "ab");
  std::jthread closer([&] { conn.Close(); });
  EXPECT_FALSE(conn.Read(Background(), buf));
}

}  // namespace
}  // namespace corvanesync::tunnel

/*
 * Runs the connection over real local socket pairs: a write to a vanished peer, a read ended by
 * Close from another thread, and a gathered write compared byte for byte at the far end.
 */
#include "tunnel/socket_conn.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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
  // Close may land before the read starts or while it blocks; the read fails either way, so no
  // timing is needed.
  std::jthread closer([&] { conn.Close(); });
  EXPECT_FALSE(conn.Read(Background(), buf));
}

TEST(SocketConn, GatheredWriteSendsEveryPieceInOrder) {
  auto pair = os::SocketPair();
  ASSERT_TRUE(pair);
  SocketConn writer(std::move(pair->first));
  SocketConn reader(std::move(pair->second));
  // More pieces than one call takes, empty ones among them, and one larger
  // than the socket's buffer, which the call waits through.
  std::vector<std::string> pieces;
  // Pieces 1, 5 and 9 are empty, piece 6 is 3 MiB, the rest have 100 to 111 bytes; each has its
  // own letter, so swapped pieces show.
  for (size_t i = 0; i < 12; ++i) pieces.emplace_back(i % 4 == 1 ? 0 : (i == 6 ? 3 << 20 : 100 + i), 'a' + i);
  std::vector<std::span<const char>> spans(pieces.begin(), pieces.end());
  std::string want;
  for (const auto& piece : pieces) want += piece;
  std::jthread write([&] {
    EXPECT_TRUE(writer.WriteGathered(Background(), spans));
    // Ends the read loop below, which would otherwise block after the last byte.
    writer.Close();
  });
  std::string got;
  char buf[64 * 1024];
  for (;;) {
    auto n = reader.Read(Background(), buf);
    if (!n) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace corvanesync::tunnel

#include "tunnel/response_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/os/platform.h"
#include "tunnel/socket_conn.h"

namespace corvanesync::tunnel {
namespace {

// Reads the head of what a peer sent before it ended.
Result<ResponseHead> HeadOf(std::string_view sent) {
  auto pair = os::SocketPair();
  EXPECT_TRUE(pair);
  SocketConn reader(std::move(pair->first));
  // Written beside the read: a long head need not fit the socket's buffer.
  std::jthread writing([&] {
    SocketConn writer(std::move(pair->second));
    (void)writer.Write(Background(), sent);
  });
  auto head = ReadResponseHead(Background(), reader);
  reader.Close();
  return head;
}

// Hands out its pieces one read at a time, then the end of the stream.
class PiecesConn final : public http::Conn {
 public:
  explicit PiecesConn(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> Read(const Context&, std::span<char> buf) override {
    if (next_ == pieces_.size()) return Fail(errors::EndOfStream());
    std::string& piece = pieces_[next_];
    const size_t n = std::min(buf.size(), piece.size());
    std::copy_n(piece.data(), n, buf.data());
    piece.erase(0, n);
    if (piece.empty()) ++next_;
    return n;
  }
  Status Write(const Context&, std::span<const char>) override { return Ok(); }
  void Close() override {}
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

TEST(ReadResponseHead, KeepsWhatFollowsTheHead) {
  auto head = HeadOf("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nupgrade:  SPDY/3.1 \r\n\r\n\x80\x03");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 101);
  EXPECT_EQ(head->statusText, "101 Switching Protocols");
  EXPECT_EQ(head->header.Get("Upgrade"), "SPDY/3.1");
  EXPECT_EQ(head->rest, "\x80\x03");
}

TEST(ReadResponseHead, RefusesWhatIsNoHead) {
  struct Case {
    std::string sent;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF"},
      {"HTTP/1.1 101 Switching", "unexpected EOF"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"HTTP/1.1 1x1 Odd\r\n\r\n", "malformed HTTP response \"HTTP/1.1 1x1 Odd\""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "malformed MIME header line: no colon"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(kMaxResponseHead, 'a') + "\r\n\r\n", "HTTP response head too long"},
  };
  for (const Case& c : cases) {
    auto head = HeadOf(c.sent);
    ASSERT_FALSE(head) << c.sent.substr(0, 40);
    EXPECT_EQ(head.error().Message(), c.error) << c.sent.substr(0, 40);
  }
}

// A short first read leaves room below the limit when the read that brings
// the head's end comes: the head's own length still decides.
TEST(ReadResponseHead, TakesAHeadUpToItsLimitHoweverTheReadsSplitIt) {
  const std::string start = "HTTP/1.1 200 OK\r\nX: ";
  for (const size_t length : {kMaxResponseHead, kMaxResponseHead + 1}) {
    const std::string head = start + std::string(length - start.size() - 4, 'a') + "\r\n\r\n";
    PiecesConn conn({head.substr(0, 1), head.substr(1)});
    auto got = ReadResponseHead(Background(), conn);
    EXPECT_EQ(static_cast<bool>(got), length == kMaxResponseHead) << length;
    if (!got) {
      EXPECT_EQ(got.error().Message(), "HTTP response head too long");
    }
  }
}

}  // namespace
}  // namespace corvanesync::tunnel

// The simulated forwarder's knobs, seen from an agent's side of the tunnel.
#include "fakeforwarder/fakeforwarder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/os/platform.h"
#include "base/runtime/eventually.h"
#include "base/runtime/thread_testing.h"
#include "tunnel/dialer.h"
#include "tunnel/socket_conn.h"
#include "tunnel/spdy_session.h"

namespace corvanesync::fakeforwarder {
namespace {

using namespace std::chrono_literals;

// An agent's tunnel to a forwarder over plain HTTP, its pings on `clock`.
struct Agent {
  explicit Agent(Clock& clock = RealClock()) {
    forwarder = std::move(*FakeForwarder::Start({}));
    auto pieces = tunnel::RoundTripperFor(
        *http::NewTransport({}), nullptr,
        [this](std::shared_ptr<tunnel::Stream> s, Event) {
          std::lock_guard lock(mu);
          streams.push_back(std::move(s));
          return Ok();
        },
        clock);
    auto dialer = tunnel::NewDialer(pieces.transport, pieces.upgrader, "POST", forwarder->URL());
    auto dialed = dialer->Dial([](http::Request& r) { r.header.Set("Authorization", "Bearer t"); },
                               std::vector<std::string>{"PortForwarding-v1"});
    EXPECT_TRUE(dialed) << dialed.error().Message();
    if (dialed) conn = std::move(dialed->conn);
  }
  bool Closed() const { return conn->CloseChan().Signaled(); }
  std::shared_ptr<tunnel::Stream> Stream() {
    std::shared_ptr<tunnel::Stream> out;
    EXPECT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(mu);
      if (!streams.empty()) out = streams.front();
      return out != nullptr;
    }));
    return out;
  }

  std::unique_ptr<FakeForwarder> forwarder;
  std::unique_ptr<tunnel::Connection> conn;
  std::mutex mu;
  std::vector<std::shared_ptr<tunnel::Stream>> streams;
};

TEST(FakeForwarder, ADropWithFinEndsTheAgentsConnectionAtOnce) {
  Agent agent;
  ASSERT_TRUE(agent.conn);
  ASSERT_TRUE(testutil::Eventually([&] { return agent.forwarder->OpenTunnels() == 1; }));
  agent.forwarder->DropTunnels(true);
  EXPECT_GE(WaitAny({agent.conn->CloseChan()}, std::chrono::steady_clock::now() + 10s), 0);
  EXPECT_EQ(agent.forwarder->OpenTunnels(), 0);
}

// Without a FIN the connection looks alive until the agent's pings go
// unanswered.
TEST(FakeForwarder, ADropWithoutFinIsNoticedOnlyByUnansweredPings) {
  ManualClock clock;
  Agent agent(clock);
  ASSERT_TRUE(agent.conn);
  ASSERT_TRUE(testutil::Eventually([&] { return agent.forwarder->OpenTunnels() == 1; }));
  agent.forwarder->DropTunnels(false);
  EXPECT_FALSE(agent.Closed());
  EXPECT_TRUE(testutil::Eventually([&] {
    clock.Advance(5s);
    return agent.Closed();
  }));
}

TEST(FakeForwarder, WithheldWindowUpdatesStallTheAgentsWritesAtTheWindow) {
  Agent agent;
  ASSERT_TRUE(agent.conn);
  auto fd = os::DialTCP4("127.0.0.1", agent.forwarder->LocalPort());
  ASSERT_TRUE(fd);
  tunnel::SocketConn local(std::move(*fd));
  std::shared_ptr<tunnel::Stream> stream = agent.Stream();
  ASSERT_TRUE(stream);
  agent.forwarder->WithholdWindowUpdates(true);

  constexpr size_t kChunk = 64 * 1024;
  constexpr int kChunks = tunnel::kStreamReceiveWindow / kChunk + 4;
  std::atomic<int> written{0};
  std::jthread writing([&] {
    const std::string chunk(kChunk, 'w');
    for (int i = 0; i < kChunks && stream->Write(chunk); ++i) ++written;
  });
  // The forwarder's receive window takes this much, and not a byte more.
  ASSERT_TRUE(testutil::Eventually([&] { return written.load() == tunnel::kStreamReceiveWindow / kChunk; }));
  agent.forwarder->WithholdWindowUpdates(false);
  size_t received = 0;
  char buf[64 * 1024];
  while (received < kChunks * kChunk) {
    ScopedContext bounded(WithTimeout(Background(), 10s));
    auto n = local.Read(bounded.ctx(), buf);
    ASSERT_TRUE(n) << n.error().Message();
    received += *n;
  }
  // The last write returns after its bytes left, which may be after they
  // arrived here.
  writing.join();
  EXPECT_EQ(written.load(), kChunks);
}

TEST(FakeForwarder, CountsTheStreamsOpenAtOnce) {
  Agent agent;
  ASSERT_TRUE(agent.conn);
  EXPECT_EQ(agent.forwarder->PeakStreams(), 0);
  std::vector<os::UniqueFd> locals;
  for (int i = 0; i < 3; ++i) {
    auto fd = os::DialTCP4("127.0.0.1", agent.forwarder->LocalPort());
    ASSERT_TRUE(fd);
    locals.push_back(std::move(*fd));
  }
  EXPECT_TRUE(testutil::Eventually([&] { return agent.forwarder->PeakStreams() == 3; }));
}

// A long run forwards one connection after another: the forwarder keeps
// what the open ones need, not a thread (and its stack) for every one it
// ever forwarded.
TEST(FakeForwarder, ConnectionsThatEndedAreLetGo) {
  constexpr int kConnections = 64;
  // Stacks of a known size, whatever the stack limit the test runs under:
  // all of them kept would add 512 MiB, the last few still ending a few
  // dozen.
  constexpr long kStackMiB = 8;
  const testutil::DefaultThreadStack stacks(kStackMiB << 20);
  Agent agent;
  ASSERT_TRUE(agent.conn);
  auto forwardOne = [&](size_t i) {
    auto fd = os::DialTCP4("127.0.0.1", agent.forwarder->LocalPort());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(agent.mu);
      return agent.streams.size() == i + 1;
    }));
    std::lock_guard lock(agent.mu);
    (void)agent.streams.back()->Reset();
  };
  forwardOne(0);
  const testutil::AddressSpace before = testutil::MeasureAddressSpace();
  ASSERT_GT(before.usable, 0);
  for (int i = 1; i <= kConnections; ++i) forwardOne(static_cast<size_t>(i));
  const long grown = testutil::AddressSpaceGrowthMiB(before);
  EXPECT_LT(grown, kConnections * kStackMiB / 4) << grown << " MiB more after " << kConnections << " connections";
}

}  // namespace
}  // namespace corvanesync::fakeforwarder

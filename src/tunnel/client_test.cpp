#include "tunnel/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "base/certificates/certificates.h"
#include "base/os/platform.h"
#include "base/os/test_util.h"
#include "base/runtime/eventually.h"
#include "base/runtime/thread_testing.h"
#include "fakeforwarder/fakeforwarder.h"
#include "tunnel/socket_conn.h"
#include "tunnel/spdy_session.h"

namespace corvanesync::tunnel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kClientToken = "client-token";

struct ClientTestPki {
  std::string ca;
  certificates::TLSServerConfig server;
};

const ClientTestPki& ClientPki() {
  static const ClientTestPki pki = [] {
    auto ca = certificates::CreateCertificate(
        {.CommonName = "client test CA", .ValidFor = 24h, .IsCA = true, .ECDSACurve = "P256"});
    auto signer = certificates::LoadCAFromPEM(ca->Certificate, ca->Key);
    auto leaf = certificates::CreateCertificate(
        {.CommonName = "forwarder", .Hosts = {"127.0.0.1"}, .ValidFor = 24h, .ECDSACurve = "P256"}, &*signer);
    return ClientTestPki{.ca = ca->Certificate, .server = {.certificate_pem = leaf->Certificate, .key_pem = leaf->Key}};
  }();
  return pki;
}

// A local TCP server standing in for the sync master: each connection is
// served by `serve` on a thread of its own.
class LocalServer {
 public:
  explicit LocalServer(std::function<void(SocketConn&)> serve)
      : listener_(*os::ListenLoopback(0)), port_(*os::LocalPort(listener_.get())) {
    accepting_ = std::jthread([this, serve = std::move(serve)] {
      while (auto fd = os::Accept(listener_.get())) {
        auto conn = std::make_shared<SocketConn>(std::move(*fd));
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
        serving_.emplace_back([conn, serve] { serve(*conn); });
      }
    });
  }
  ~LocalServer() {
    os::ShutdownSocket(listener_.get());
    accepting_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close();
  }
  int port() const { return port_; }

 private:
  os::UniqueFd listener_;
  int port_;
  std::mutex mu_;
  std::vector<std::shared_ptr<SocketConn>> conns_;
  std::vector<std::jthread> serving_;
  std::jthread accepting_;
};

// Sends back everything it reads, then ends.
void Echo(SocketConn& c) {
  char buf[32 * 1024];
  while (auto n = c.Read(Background(), buf)) {
    if (!c.Write(Background(), std::span<const char>(buf, *n))) break;
  }
  c.Close();
}

// The agent's tunnel client against a simulated forwarder over TLS, with
// its log kept.
struct ClientFixture {
  explicit ClientFixture(int forwardPort, Clock& clock = RealClock(), std::string token = std::string(kClientToken),
                         std::function<Result<os::UniqueFd>()> dial = nullptr)
      : clock(clock) {
    forwarder = std::move(*fakeforwarder::FakeForwarder::Start(
        {.tls = ClientPki().server, .tokenValid = [](std::string_view t) { return t == kClientToken; }}));
    Config config{.DialEndpoint = forwarder->URL(),
                  .DialMethod = "POST",
                  .ForwardPort = forwardPort,
                  .Dial = std::move(dial),
                  .Decorator = [token](http::Request& r) { r.header.Set("Authorization", "Bearer " + token); },
                  .Transport = *http::NewTransport({.tls = {.root_cas_pem = ClientPki().ca}}),
                  .TimeSource = &clock};
    client = std::move(*New(config, log));
    forwarding = std::jthread([this] { client->StartForwarding(loop.ctx(), 2s, 10s); });
  }
  ~ClientFixture() {
    (void)client->Close();
    loop.cancel()();
    if (forwarding.joinable()) forwarding.join();
  }

  // The messages logged at `level`, with their fields.
  std::vector<nlohmann::json> Logged(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : writer->Lines()) {
      auto parsed = nlohmann::json::parse(line);
      if (parsed.value("message", "") == message) out.push_back(parsed);
    }
    return out;
  }

  std::unique_ptr<SocketConn> ConnectThroughForwarder() const {
    auto fd = os::DialTCP4("127.0.0.1", forwarder->LocalPort());
    EXPECT_TRUE(fd);
    return fd ? std::make_unique<SocketConn>(std::move(*fd)) : nullptr;
  }

  Clock& clock;
  std::shared_ptr<logging::MemoryWriter> writer = std::make_shared<logging::MemoryWriter>();
  logging::Logger log = logging::NewLogger({{.writer = writer}}, clock);
  std::unique_ptr<fakeforwarder::FakeForwarder> forwarder;
  std::unique_ptr<PortForwarderClient> client;
  ScopedContext loop{WithCancel(Background())};
  std::jthread forwarding;
};

// Reads until the peer ends. The bound only keeps a broken tunnel from
// hanging the run: eight streams of 8 MB each way under the sanitizers
// took more than 30 s on a busy 8-core machine.
std::string ReadToEnd(SocketConn& c) {
  std::string out;
  char buf[32 * 1024];
  ScopedContext bounded(WithTimeout(Background(), 150s));
  for (;;) {
    auto n = c.Read(bounded.ctx(), buf);
    if (!n) {
      EXPECT_TRUE(errors::IsEOF(n.error())) << n.error().Message();
      return out;
    }
    out.append(buf, *n);
  }
}

std::string Sha256Of(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(digest), n);
}

TEST(TunnelClient, EightStreamsCarryEightMegabytesEachBothWays) {
  LocalServer echo(Echo);
  ClientFixture f(echo.port());
  ASSERT_TRUE(testutil::Eventually([&] { return f.client->Ready(); }));

  constexpr size_t kBytes = 8 << 20;
  std::vector<std::jthread> peers;
  std::vector<std::pair<std::string, std::string>> digests(8);
  for (int i = 0; i < 8; ++i) {
    peers.emplace_back([&, i] {
      std::mt19937_64 random(i);
      std::string sent(kBytes, '\0');
      for (char& c : sent) c = static_cast<char>(random());
      auto conn = f.ConnectThroughForwarder();
      if (!conn) return;
      std::string received;
      std::jthread reading([&] { received = ReadToEnd(*conn); });
      EXPECT_TRUE(conn->Write(Background(), sent));
      conn->CloseWrite();
      reading.join();
      digests[i] = {Sha256Of(sent), Sha256Of(received)};
      EXPECT_EQ(received.size(), kBytes);
    });
  }
  peers.clear();
  for (const auto& [sent, received] : digests) EXPECT_EQ(sent, received);
  EXPECT_TRUE(f.Logged("streaming error").empty());
}

// A local server that reads nothing of its first `resets` connections and
// resets them all (closing with their bytes unread) once told to, and
// answers each later one with the number of bytes it read to its end. Its
// receive buffers are small, so that what is sent to the first ones piles
// up in the tunnel.
class ResettingServer {
 public:
  explicit ResettingServer(int resets) {
    listener_ = *os::ListenLoopback(0);
    port_ = *os::LocalPort(listener_.get());
    const int small = 4096;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    accepting_ = std::jthread([this, resets] {
      for (int i = 0; auto fd = os::Accept(listener_.get()); ++i) {
        serving_.emplace_back([this, fd = std::move(*fd), reset = i < resets]() mutable {
          if (reset) {
            WaitAny({reset_}, std::chrono::steady_clock::now() + 60s);
            const linger now{.l_onoff = 1, .l_linger = 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
            fd = {};
            return;
          }
          char buf[32 * 1024];
          size_t read = 0;
          for (;;) {
            auto n = os::ReadSome(fd.get(), buf);
            if (!n || *n == 0) break;
            read += *n;
          }
          (void)os::SendAll(fd.get(), std::to_string(read));
        });
      }
    });
  }
  ~ResettingServer() {
    reset_.Signal();
    os::ShutdownSocket(listener_.get());
    accepting_ = {};
  }
  int port() const { return port_; }
  void ResetThem() { reset_.Signal(); }

 private:
  os::UniqueFd listener_;
  int port_ = 0;
  Event reset_;
  std::vector<std::jthread> serving_;  // touched by the accepting thread alone
  std::jthread accepting_;
};

// Uploads the local side dropped unread leave nothing stuck in the
// tunnel's windows: once more than the connection's window of them piled up
// and was dropped, the next connection still carries 8 MiB.
TEST(TunnelClient, UploadsTheLocalSideResetLeaveTheTunnelCarrying) {
  constexpr int kResets = 6;
  constexpr size_t kUpload = 1 << 20;
  ResettingServer server(kResets);
  ClientFixture f(server.port());
  ASSERT_TRUE(testutil::Eventually([&] { return f.client->Ready(); }));
  std::vector<std::jthread> uploads;
  for (int i = 0; i < kResets; ++i) {
    uploads.emplace_back([&] {
      auto conn = f.ConnectThroughForwarder();
      if (!conn) return;
      // Cut off somewhere on the way; how far it got does not matter.
      (void)conn->Write(Background(), std::string(kUpload, 'u'));
      conn->CloseWrite();
      ScopedContext bounded(WithTimeout(Background(), 60s));
      char buf[64];
      while (conn->Read(bounded.ctx(), buf)) {
      }
    });
  }
  // The uploads fill the connection's window; the local side has taken
  // only what its buffers and the bridges hold.
  ASSERT_TRUE(testutil::Eventually([&] { return f.forwarder->BytesToAgent() >= kSessionReceiveWindow; }, 60s));
  server.ResetThem();
  uploads.clear();
  constexpr size_t kBytes = 8 << 20;
  auto conn = f.ConnectThroughForwarder();
  ASSERT_TRUE(conn);
  std::string answer;
  std::jthread reading([&] {
    ScopedContext bounded(WithTimeout(Background(), 60s));
    char buf[64];
    while (auto n = conn->Read(bounded.ctx(), buf)) answer.append(buf, *n);
  });
  (void)conn->Write(Background(), std::string(kBytes, 'd'));
  conn->CloseWrite();
  reading.join();
  EXPECT_EQ(answer, std::to_string(kBytes));
}

// A local server whose connections that begin with 's' are never read
// (until released) and whose others are read to their end and answered
// with the number of bytes read. Its receive buffers are small, so that
// what is sent to the unread ones piles up in the tunnel.
class StallingServer {
 public:
  StallingServer() : listener_(*os::ListenLoopback(0)), port_(*os::LocalPort(listener_.get())) {
    const int small = 4096;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    accepting_ = std::jthread([this] {
      while (auto fd = os::Accept(listener_.get())) {
        serving_.emplace_back([this, fd = std::move(*fd)] {
          char buf[32 * 1024];
          auto first = os::ReadSome(fd.get(), std::span(buf, 1));
          if (!first || *first == 0) return;
          if (buf[0] == 's') {
            WaitAny({release_}, std::chrono::steady_clock::now() + 120s);
            return;
          }
          size_t read = 1;
          for (;;) {
            auto n = os::ReadSome(fd.get(), buf);
            if (!n || *n == 0) break;
            read += *n;
          }
          (void)os::SendAll(fd.get(), std::to_string(read));
        });
      }
    });
  }
  ~StallingServer() {
    release_.Signal();
    os::ShutdownSocket(listener_.get());
    accepting_ = {};
  }
  int port() const { return port_; }

 private:
  os::UniqueFd listener_;
  int port_;
  Event release_;
  std::vector<std::jthread> serving_;  // touched by the accepting thread alone
  std::jthread accepting_;
};

// Local connections that do not read hold back only their own streams:
// with more of them than a 16-shard migration holds open at once, each
// sent more than its stream's window, another connection still moves
// 16 MiB, and the tunnel stays ready.
TEST(TunnelClient, LocalConnectionsThatDoNotReadHoldBackOnlyThemselves) {
  constexpr int kStalled = 32;
  StallingServer server;
  ClientFixture f(server.port());
  ASSERT_TRUE(testutil::Eventually([&] { return f.client->Ready(); }));
  const std::string upload(4 * kStreamReceiveWindow, 's');
  std::vector<std::unique_ptr<SocketConn>> stalled;
  std::vector<std::jthread> uploads;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(f.ConnectThroughForwarder());
    ASSERT_TRUE(stalled.back());
    uploads.emplace_back([&upload, conn = stalled.back().get()] { (void)conn->Write(Background(), upload); });
  }
  // How long the bytes take is the machine's load; a tunnel held back by
  // the unread streams moves none for the idle bound.
  const auto moved = [&] { return f.forwarder->BytesToAgent(); };
  // Each stream took in its window at least.
  EXPECT_TRUE(testutil::EventuallyWhileProgressing(
      [&] { return f.forwarder->BytesToAgent() >= kStalled * kStreamReceiveWindow; }, moved))
      << f.forwarder->BytesToAgent();
  constexpr size_t kBytes = 16 << 20;
  auto conn = f.ConnectThroughForwarder();
  ASSERT_TRUE(conn);
  std::string answer;
  Event answered;
  std::jthread moving([&] {
    (void)conn->Write(Background(), std::string(kBytes, 'd'));
    conn->CloseWrite();
    char buf[64];
    while (auto n = conn->Read(Background(), buf)) answer.append(buf, *n);
    answered.Signal();
  });
  const bool done = testutil::EventuallyWhileProgressing([&] { return answered.Signaled(); }, moved);
  // Ends a write or read still stuck, so that the thread can be joined.
  if (!done) conn->Close();
  moving.join();
  EXPECT_TRUE(done) << f.forwarder->BytesToAgent();
  EXPECT_EQ(answer, std::to_string(kBytes));
  EXPECT_TRUE(f.client->Ready());
  for (auto& c : stalled) c->Close();
  uploads.clear();
}

// A forwarder's GOAWAY lets a request under way finish, bytes sent after it
// included; then the tunnel closes, is dialed again, and carries the next.
TEST(TunnelClient, AGoAwayLetsARequestFinishThenTheTunnelIsDialedAgain) {
  ManualClock clock;
  std::atomic<size_t> requestRead{0};
  LocalServer server([&](SocketConn& c) {
    std::string request;
    char buf[256];
    while (auto n = c.Read(Background(), buf)) {
      request.append(buf, *n);
      requestRead = request.size();
    }
    (void)c.Write(Background(), "answer:" + request);
    c.Close();
  });
  ClientFixture f(server.port(), clock);
  ASSERT_TRUE(testutil::Eventually([&] { return f.client->Ready() && f.forwarder->OpenTunnels() == 1; }));
  auto conn = f.ConnectThroughForwarder();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(Background(), std::string_view("request")));
  ASSERT_TRUE(testutil::Eventually([&] { return requestRead.load() == 7; }));
  f.forwarder->GoAway();
  // Behind the GOAWAY on the wire: it arrives only if the stream outlived it.
  ASSERT_TRUE(conn->Write(Background(), std::string_view(" more")));
  conn->CloseWrite();
  EXPECT_EQ(ReadToEnd(*conn), "answer:request more");
  // The tunnel stood only briefly: the next dial waits for the minimum
  // delay, or a forwarder that goes away at once would bring a storm of
  // dials.
  ASSERT_TRUE(testutil::Eventually([&] { return f.Logged("Retrying connection").size() == 1; }));
  EXPECT_EQ(f.Logged("Retrying connection")[0].value("retry-in", 0.0), 2000);
  // Time moves only while no dial is under way (see above).
  ASSERT_TRUE(testutil::Eventually([&] {
    if (clock.PendingTimers(30s) == 0) clock.Advance(500ms);
    return f.forwarder->Upgrades() == 2 && f.client->Ready();
  }));
  requestRead = 0;
  auto next = f.ConnectThroughForwarder();
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->Write(Background(), std::string_view("next")));
  next->CloseWrite();
  EXPECT_EQ(ReadToEnd(*next), "answer:next");
}

// A forwarder going away forwards new connections only on a tunnel that
// comes after: the client dials it at once, not once the old one has
// drained. The clock stands still from the GOAWAY on, so neither a retry
// delay nor the old tunnel's drain time can pass.
TEST(TunnelClient, AGoAwayBringsTheNextTunnelAtOnceWhileTheOldOneDrains) {
  ManualClock clock;
  LocalServer echo(Echo);
  ClientFixture f(echo.port(), clock);
  ASSERT_TRUE(testutil::Eventually([&] { return f.client->Ready() && f.forwarder->OpenTunnels() == 1; }));
  auto old = f.ConnectThroughForwarder();
  ASSERT_TRUE(old);
  ASSERT_TRUE(old->Write(Background(), std::string_view("old")));
  char buf[16];
  auto n = old->Read(Background(), buf);
  ASSERT_TRUE(n);
  ASSERT_EQ(std::string_view(buf, *n), "old");
  // Past the minimum delay: a tunnel that stood only briefly is dialed
  // again after it, however it ended.
  clock.Advance(3s);
  f.forwarder->GoAway();

  // The bound only keeps a broken client from hanging the run.
  ASSERT_TRUE(testutil::Eventually([&] { return f.forwarder->Upgrades() == 2 && f.client->Ready(); }, 60s));
  auto next = f.ConnectThroughForwarder();
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->Write(Background(), std::string_view("next")));
  next->CloseWrite();
  EXPECT_EQ(ReadToEnd(*next), "next");
  EXPECT_EQ(f.forwarder->Streams(), 2);

  // The old tunnel still carries its stream, then closes once it ends.
  EXPECT_EQ(f.forwarder->OpenTunnels(), 2);
  ASSERT_TRUE(old->Write(Background(), std::string_view(" still")));
  old->CloseWrite();
  EXPECT_EQ(ReadToEnd(*old), " still");
  EXPECT_TRUE(testutil::Eventually([&] { return f.forwarder->OpenTunnels() == 1; }));
  EXPECT_TRUE(f.Logged("streaming error").empty());
}

TEST(TunnelClient, NothingListeningLocallyClosesTheStreamAndSaysSo) {
  // Held for the whole test: a released port that another test's server
  // took would take the stream, which then never ends.
  const os::testing::RefusingLoopbackPort closed;
  const int closedPort = closed.port();
  ClientFixture f(closedPort);
  ASSERT_TRUE(testutil::Eventually([&] { return f.client->Ready(); }));
  auto conn = f.ConnectThroughForwarder();
  ASSERT_TRUE(conn);
  EXPECT_EQ(ReadToEnd(*conn), "");
  ASSERT_TRUE(testutil::Eventually([&] { return !f.Logged("streaming error").empty(); }));
  const auto logged = f.Logged("streaming error").front();
  EXPECT_EQ(logged.value("level", ""), "info");
  EXPECT_TRUE(logged.value("error", "").starts_with(fmt::format("failed to dial {}: ", closedPort))) << logged.dump();
  EXPECT_NE(
      logged.value("error", "").find(fmt::format("dial tcp4 127.0.0.1:{}: connect: Connection refused", closedPort)),
      std::string::npos)
      << logged.dump();
}

// With a dial of its own, each stream is bridged to the connection it
// opens (here one end of a socket pair served in the process); a failed
// one is said as a failed dial.
TEST(TunnelClient, ADialOfItsOwnTakesThePlaceOfTheTCPConnection) {
  std::mutex mu;
  std::vector<std::jthread> served;
  std::atomic<bool> refuse{false};
  auto dial = [&]() -> Result<os::UniqueFd> {
    if (refuse) return Fail(errors::New("not listening"));
    auto [ours, theirs] = CS_TRY(os::SocketPair());
    std::lock_guard lock(mu);
    served.emplace_back([conn = std::make_shared<SocketConn>(std::move(theirs))] { Echo(*conn); });
    return std::move(ours);
  };
  ClientFixture f(8629, RealClock(), std::string(kClientToken), dial);
  ASSERT_TRUE(testutil::Eventually([&] { return f.client->Ready(); }));
  auto conn = f.ConnectThroughForwarder();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(Background(), std::string_view("in the process")));
  conn->CloseWrite();
  EXPECT_EQ(ReadToEnd(*conn), "in the process");
  EXPECT_TRUE(f.Logged("streaming error").empty());

  // Whether the forwarder then ends the peer's connection is the session's
  // affair (the stream may end before its reply is on the way).
  refuse = true;
  auto refused = f.ConnectThroughForwarder();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(testutil::Eventually([&] { return !f.Logged("streaming error").empty(); }));
  EXPECT_EQ(f.Logged("streaming error").front().value("error", ""), "failed to dial 8629: not listening");
}

// A field of /proc/self/status ("Threads"), -1 if missing.
long ProcStatus(std::string_view field) {
  const std::string status = os::ReadFile("/proc/self/status").value_or("");
  const size_t at = status.find(fmt::format("\n{}:", field));
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 2);
}

// Reads exactly `buf.size()` bytes; false if the peer ends or fails first.
bool ReadExactly(SocketConn& c, const Context& ctx, std::span<char> buf) {
  for (size_t got = 0; got < buf.size();) {
    auto n = c.Read(ctx, buf.subspan(got));
    if (!n) return false;
    got += *n;
  }
  return true;
}

// Many streams open at once, then all ended: what they held (threads, and
// the stacks and buffers of those threads) is given back, not kept until
// the next stream comes. The local side is the test's own end of each
// in-process dial, so that it adds no thread.
TEST(TunnelClient, StreamsThatEndedGiveBackTheirThreadsAndMemory) {
  constexpr size_t kStreams = 64;
  // Stacks of a known size, whatever the stack limit the test runs under.
  const testutil::DefaultThreadStack stacks(size_t{8} << 20);
  std::mutex mu;
  std::vector<std::unique_ptr<SocketConn>> locals;
  auto dial = [&]() -> Result<os::UniqueFd> {
    auto [ours, theirs] = CS_TRY(os::SocketPair());
    std::lock_guard lock(mu);
    locals.push_back(std::make_unique<SocketConn>(std::move(theirs)));
    return std::move(ours);
  };
  ClientFixture f(8629, RealClock(), std::string(kClientToken), dial);
  ASSERT_TRUE(testutil::Eventually([&] { return f.client->Ready(); }));

  // Each stream carries one greeting each way, then both ends close.
  auto openAndEnd = [&](size_t n) {
    std::vector<std::unique_ptr<SocketConn>> peers;
    for (size_t i = 0; i < n; ++i) {
      peers.push_back(f.ConnectThroughForwarder());
      ASSERT_TRUE(peers.back());
      ASSERT_TRUE(peers.back()->Write(Background(), std::string_view("hello")));
    }
    ASSERT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(mu);
      return locals.size() == n;
    }));
    std::vector<std::unique_ptr<SocketConn>> ours;
    {
      std::lock_guard lock(mu);
      ours.swap(locals);
    }
    char buf[5];
    ScopedContext bounded(WithTimeout(Background(), 60s));
    for (auto& c : ours) {
      ASSERT_TRUE(ReadExactly(*c, bounded.ctx(), buf)) << "a stream did not arrive";
      ASSERT_TRUE(c->Write(Background(), std::string_view(buf, sizeof buf)));
    }
    for (auto& p : peers) ASSERT_TRUE(ReadExactly(*p, bounded.ctx(), buf)) << "an answer did not arrive";
    for (auto& p : peers) p->Close();
    for (auto& c : ours) c->Close();
  };
  // A bridge whose local side ends first waits a short grace for the
  // stream's end, which on a busy machine may come later: either way the
  // bridge has ended.
  auto bridgesEnded = [&] {
    return f.Logged("PortForward stopped forwarding in both directions").size() +
           f.Logged("PortForward timed out waiting to close the connection").size();
  };
  openAndEnd(1);
  ASSERT_TRUE(testutil::Eventually([&] { return bridgesEnded() == 1; }));
  const long threads = ProcStatus("Threads");
  const testutil::AddressSpace address = testutil::MeasureAddressSpace();
  ASSERT_GT(threads, 0);
  ASSERT_GT(address.usable, 0);

  openAndEnd(kStreams);
  EXPECT_TRUE(testutil::Eventually([&] { return bridgesEnded() == kStreams + 1; }))
      << bridgesEnded() << " bridges ended";
  // A few threads may be on their way out; each stream ran three or four.
  EXPECT_TRUE(testutil::Eventually([&] { return ProcStatus("Threads") <= threads + 8; }))
      << ProcStatus("Threads") - threads << " threads more after " << kStreams << " streams";
  // A thread that ended but was kept unjoined keeps its 8 MiB stack: those
  // of the streams would add more than 1 GiB. What the allocator keeps
  // cached is well under the bound.
  const long grownMiB = testutil::AddressSpaceGrowthMiB(address);
  EXPECT_LT(grownMiB, 160) << grownMiB << " MiB more address space after " << kStreams << " streams";
  EXPECT_TRUE(f.Logged("streaming error").empty());
}

TEST(TunnelClient, TheLocalSideClosingFirstEndsTheStreamQuietly) {
  LocalServer greeter([](SocketConn& c) {
    (void)c.Write(Background(), std::string_view("bye"));
    c.Close();
  });
  ClientFixture f(greeter.port());
  ASSERT_TRUE(testutil::Eventually([&] { return f.client->Ready(); }));
  auto conn = f.ConnectThroughForwarder();
  ASSERT_TRUE(conn);
  EXPECT_EQ(ReadToEnd(*conn), "bye");
  EXPECT_TRUE(f.Logged("streaming error").empty());
}

// The peer ends its request first; the local answer comes after the 500 ms
// that the other order gets, and still arrives.
TEST(TunnelClient, ALateAnswerAfterThePeersHalfCloseArrives) {
  ManualClock clock;
  Event requestEnded;
  Event answer;
  LocalServer server([&](SocketConn& c) {
    ReadToEnd(c);
    requestEnded.Signal();
    WaitAny({answer}, std::chrono::steady_clock::now() + 30s);
    (void)c.Write(Background(), std::string_view("late answer"));
    c.Close();
  });
  ClientFixture f(server.port(), clock);
  ASSERT_TRUE(testutil::Eventually([&] { return f.client->Ready(); }));
  auto conn = f.ConnectThroughForwarder();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(Background(), std::string_view("request")));
  conn->CloseWrite();
  ASSERT_GE(WaitAny({requestEnded}, std::chrono::steady_clock::now() + 30s), 0);
  ASSERT_TRUE(testutil::Eventually([&] { return !f.Logged("PortForward stopped (one direction)").empty(); }));
  clock.Advance(1s);
  answer.Signal();
  EXPECT_EQ(ReadToEnd(*conn), "late answer");
}

// The loop's context ending during a bridge closes both ends and says why.
TEST(TunnelClient, TheEndOfTheContextEndsABridge) {
  std::atomic<bool> localEnded{false};
  LocalServer silent([&](SocketConn& c) {
    ReadToEnd(c);
    localEnded = true;
  });
  ClientFixture f(silent.port());
  ASSERT_TRUE(testutil::Eventually([&] { return f.client->Ready(); }));
  auto conn = f.ConnectThroughForwarder();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(Background(), std::string_view("hello?")));
  ASSERT_TRUE(
      testutil::Eventually([&] { return f.Logged("PortForward copying data from stream to client").size() == 1; }));
  f.loop.cancel()();
  EXPECT_EQ(ReadToEnd(*conn), "");
  ASSERT_TRUE(testutil::Eventually([&] { return !f.Logged("streaming error").empty(); }));
  EXPECT_EQ(f.Logged("streaming error").front().value("error", ""), "context canceled");
  // The local server sees its connection end, before the test closes it.
  EXPECT_TRUE(testutil::Eventually([&] { return localEnded.load(); }));
}

TEST(TunnelClient, ARefusingEndpointIsDialedAgainAfterGrowingDelays) {
  ManualClock clock;
  LocalServer echo(Echo);
  ClientFixture f(echo.port(), clock, "wrong-token");
  const std::vector<double> delays{2000, 4000, 8000, 10000, 10000};
  for (size_t i = 0; i < delays.size(); ++i) {
    ASSERT_TRUE(testutil::Eventually([&] { return f.Logged("Retrying connection").size() == i + 1; }));
    const auto retrying = f.Logged("Retrying connection")[i];
    EXPECT_EQ(retrying.value("attempt", 0), static_cast<int>(i + 1));
    EXPECT_EQ(retrying.value("last-success-at", ""), "<never>");
    EXPECT_EQ(retrying.value("retry-in", 0.0), delays[i]);
    ASSERT_TRUE(testutil::Eventually([&] { return clock.PendingTimers() >= 1; }));
    clock.Advance(std::chrono::milliseconds(static_cast<int64_t>(delays[i])));
  }
  const auto interrupted = f.Logged("Connection interrupted").front();
  EXPECT_EQ(interrupted.value("error", ""),
            "error upgrading connection: unable to upgrade connection: missing or invalid bearer token");
  EXPECT_FALSE(f.client->Ready());
}

// A dropped tunnel is dialed again, with a FIN at once and without one
// once its pings went unanswered.
TEST(TunnelClient, ADroppedTunnelIsDialedAgainAndReadyOnceMore) {
  for (bool fin : {true, false}) {
    ManualClock clock;
    LocalServer echo(Echo);
    ClientFixture f(echo.port(), clock);
    ASSERT_TRUE(testutil::Eventually([&] { return f.client->Ready() && f.forwarder->OpenTunnels() == 1; }));
    f.forwarder->DropTunnels(fin);
    // Time moves only while no dial is under way: a dial's answer has a
    // deadline on this clock, which a busy machine must not miss.
    ASSERT_TRUE(testutil::Eventually([&] {
      if (clock.PendingTimers(30s) == 0) clock.Advance(500ms);
      return f.forwarder->Upgrades() == 2 && f.client->Ready();
    })) << (fin ? "with FIN" : "without FIN");
    auto conn = f.ConnectThroughForwarder();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Write(Background(), std::string_view("again")));
    conn->CloseWrite();
    EXPECT_EQ(ReadToEnd(*conn), "again");
  }
}

// A tunnel down for a while: dropped with FIN and its next two dials
// refused, or dropped silently and its next dial never answered. The
// client keeps dialing until one stands, and requests flow again.
TEST(TunnelClient, ATunnelDownForAWhileIsDialedUntilItStandsAgain) {
  constexpr Duration kAnswerDeadline = 30s;
  for (bool fin : {true, false}) {
    ManualClock clock;
    LocalServer echo(Echo);
    ClientFixture f(echo.port(), clock);
    ASSERT_TRUE(testutil::Eventually([&] { return f.client->Ready() && f.forwarder->OpenTunnels() == 1; }));
    if (fin) {
      f.forwarder->RefuseNext(503, "forwarder down");
      f.forwarder->RefuseNext(503, "forwarder down");
    } else {
      f.forwarder->StallNext();
    }
    f.forwarder->DropTunnels(fin);
    // Time moves in small steps while no dial waits for its answer; the
    // unanswered dial's deadline is passed in one step once it is sent.
    // Once the last dial's tunnel stands, time stands still: moved on, it
    // would end that tunnel for pings that a loaded machine has not yet
    // answered.
    const size_t dials = fin ? 4 : 3;
    bool stalledDialTimedOut = fin;
    // Each dial takes what the machine's load makes of it; a client that
    // stops dialing, or dials or upgrades past the expected, makes no more
    // progress: neither count moves beyond what the test waits for.
    const auto progress = [&] {
      return std::min(f.forwarder->UpgradeRequests().size(), dials) +
             std::min(static_cast<size_t>(f.forwarder->Upgrades()), size_t{2});
    };
    ASSERT_TRUE(testutil::EventuallyWhileProgressing(
        [&] {
          if (!stalledDialTimedOut && f.forwarder->UpgradeRequests().size() == 2 &&
              clock.PendingTimers(kAnswerDeadline) == 1) {
            clock.Advance(kAnswerDeadline);
            stalledDialTimedOut = true;
          } else if (clock.PendingTimers(kAnswerDeadline) == 0 &&
                     !(f.forwarder->UpgradeRequests().size() >= dials && f.client->Ready())) {
            clock.Advance(500ms);
          }
          return f.forwarder->UpgradeRequests().size() == dials && f.forwarder->Upgrades() == 2 && f.client->Ready();
        },
        progress))
        << (fin ? "with FIN" : "without FIN") << ": " << f.forwarder->UpgradeRequests().size() << " dials, "
        << f.forwarder->Upgrades() << " upgrades";
    for (std::string_view request : {"first", "second"}) {
      auto conn = f.ConnectThroughForwarder();
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->Write(Background(), request));
      conn->CloseWrite();
      EXPECT_EQ(ReadToEnd(*conn), request);
    }
  }
}

TEST(TunnelClient, CloseEndsTheTunnelAndTheLoopWithoutAnotherDial) {
  LocalServer echo(Echo);
  ClientFixture f(echo.port());
  ASSERT_TRUE(testutil::Eventually([&] { return f.client->Ready() && f.forwarder->OpenTunnels() == 1; }));
  EXPECT_TRUE(f.client->Close());
  f.forwarding.join();
  EXPECT_FALSE(f.client->Ready());
  EXPECT_EQ(f.Logged("Forwarding stopped").size(), 1u);
  EXPECT_EQ(f.forwarder->Upgrades(), 1);
  EXPECT_TRUE(testutil::Eventually([&] { return f.forwarder->OpenTunnels() == 0; }));
  EXPECT_TRUE(f.client->Close());  // a second close does nothing
}

TEST(TunnelClient, NewChecksItsConfigurationInOrder) {
  struct Case {
    Config config;
    std::string error;
  };
  Case cases[] = {
      {{.DialEndpoint = "::not a url", .DialMethod = "", .ForwardPort = 0}, "failed to parse DialEndpoint URL: "},
      {{.DialEndpoint = "https://fw/", .DialMethod = "", .ForwardPort = 0}, "empty DialMethod"},
      {{.DialEndpoint = "https://fw/", .DialMethod = "POST", .ForwardPort = 0}, "invalid ForwardPort"},
  };
  for (Case& c : cases) {
    auto client = New(c.config, logging::Logger());
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().Message().starts_with(c.error)) << client.error().Message();
  }
  Config good{
      .DialEndpoint = "https://fw/", .DialMethod = "POST", .ForwardPort = 1, .Transport = *http::NewTransport({})};
  ASSERT_TRUE(New(good, logging::Logger()));
  EXPECT_EQ(good.ForwardAddr, "127.0.0.1");
}

}  // namespace
}  // namespace corvanesync::tunnel

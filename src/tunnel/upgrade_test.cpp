#include "tunnel/upgrade.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/certificates/certificates.h"
#include "base/os/platform.h"
#include "base/runtime/eventually.h"
#include "fakeforwarder/fakeforwarder.h"
#include "http/client/testing.h"
#include "tunnel/dialer.h"
#include "tunnel/socket_conn.h"

namespace corvanesync::tunnel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUpgradeToken = "tok-3f9a";
const std::vector<std::string> kPortForwarding{"PortForwarding-v1"};

struct UpgradeTestPki {
  std::string ca;
  certificates::TLSServerConfig server;
};

const UpgradeTestPki& TestPki() {
  static const UpgradeTestPki pki = [] {
    auto ca = certificates::CreateCertificate(
        {.CommonName = "upgrade test CA", .ValidFor = 24h, .IsCA = true, .ECDSACurve = "P256"});
    auto signer = certificates::LoadCAFromPEM(ca->Certificate, ca->Key);
    auto leaf = certificates::CreateCertificate(
        {.CommonName = "forwarder", .Hosts = {"127.0.0.1"}, .ValidFor = 24h, .ECDSACurve = "P256"}, &*signer);
    return UpgradeTestPki{.ca = ca->Certificate,
                          .server = {.certificate_pem = leaf->Certificate, .key_pem = leaf->Key}};
  }();
  return pki;
}

// The streams the forwarder opened, as the agent's handler received them.
class Streams {
 public:
  NewStreamHandler Handler() {
    return [this](std::shared_ptr<Stream> s, Event) {
      std::lock_guard lock(mu_);
      streams_.push_back(std::move(s));
      return Ok();
    };
  }
  std::shared_ptr<Stream> Next() {
    std::shared_ptr<Stream> out;
    EXPECT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(mu_);
      if (streams_.size() <= taken_) return false;
      out = streams_[taken_++];
      return true;
    }));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;
  size_t taken_ = 0;
};

// An agent's side of the upgrade against a simulated forwarder over TLS,
// counting the raw connections it opens and closes.
struct UpgradeFixture {
  explicit UpgradeFixture(fakeforwarder::ForwarderOptions options = {}, const logging::Logger* debugLog = nullptr,
                          Clock& clock = RealClock()) {
    options.tls = TestPki().server;
    options.tokenValid = [](std::string_view t) { return t == kUpgradeToken; };
    forwarder = std::move(*fakeforwarder::FakeForwarder::Start(std::move(options)));
    auto transport = http::NewTransport({.tls = {.root_cas_pem = TestPki().ca}, .observer = &connections});
    EXPECT_TRUE(transport);
    auto built = RoundTripperFor(*transport, debugLog, streams.Handler(), clock);
    dialer = NewDialer(built.transport, built.upgrader, "POST", forwarder->URL());
  }

  Result<Dialed> Dial(std::string token = std::string(kUpgradeToken)) {
    return dialer->Dial([token](http::Request& req) { req.header.Set("Authorization", "Bearer " + token); },
                        kPortForwarding);
  }

  // Every raw connection opened was closed again.
  bool NoConnectionLeft() {
    return testutil::Eventually([&] { return connections.opened.load() == connections.closed.load(); });
  }

  http::testing::OpenCounter connections;
  Streams streams;
  std::unique_ptr<fakeforwarder::FakeForwarder> forwarder;
  std::unique_ptr<Dialer> dialer;
};

std::string ReadSome(Stream& s) {
  char buf[256];
  auto n = s.Read(buf);
  return n ? std::string(buf, *n) : "<" + n.error().Message() + ">";
}

std::string ReadSome(http::Conn& c) {
  char buf[256];
  ScopedContext bounded(WithTimeout(Background(), 10s));
  auto n = c.Read(bounded.ctx(), buf);
  return n ? std::string(buf, *n) : "<" + n.error().Message() + ">";
}

std::unique_ptr<SocketConn> ConnectLocal(int port) {
  auto fd = os::DialTCP4("127.0.0.1", port);
  EXPECT_TRUE(fd) << fd.error().Message();
  return fd ? std::make_unique<SocketConn>(std::move(*fd)) : nullptr;
}

TEST(Upgrade, TheForwarderSeesTheUpgradeRequestAndItsStreamsCarryBytesBothWays) {
  UpgradeFixture f;
  auto dialed = f.Dial();
  ASSERT_TRUE(dialed) << dialed.error().Message();
  EXPECT_EQ(dialed->protocol, "PortForwarding-v1");

  ASSERT_EQ(f.forwarder->UpgradeRequests().size(), 1u);
  const http::Header seen = f.forwarder->UpgradeRequests()[0];
  EXPECT_EQ(seen.Values("X-Stream-Protocol-Version"), kPortForwarding);
  EXPECT_EQ(seen.Get("Authorization"), "Bearer " + std::string(kUpgradeToken));
  EXPECT_EQ(seen.Get("Connection"), "Upgrade");
  EXPECT_EQ(seen.Get("Upgrade"), "SPDY/3.1");

  auto local = ConnectLocal(f.forwarder->LocalPort());
  ASSERT_TRUE(local);
  ASSERT_TRUE(local->Write(Background(), std::string_view("ping?")));
  std::shared_ptr<Stream> stream = f.streams.Next();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Headers().Get("streamType"), "data");
  EXPECT_EQ(stream->Headers().Get("requestID"), "1");
  EXPECT_EQ(ReadSome(*stream), "ping?");
  ASSERT_TRUE(stream->Write(std::string_view("pong!")));
  EXPECT_EQ(ReadSome(*local), "pong!");
  EXPECT_EQ(stream->Identifier() % 2, 0u) << "the forwarder is the server side";
}

TEST(Upgrade, TheAnswerMayNameConnectionAndUpgradeInAnyCase) {
  struct Case {
    std::string connection;
    std::string upgrade;
    bool upgraded;
  };
  const Case cases[] = {
      {"Upgrade", "SPDY/3.1", true},   {"uPgRaDe", "spdy/3.1", true}, {"keep-alive, UPGRADE", "Spdy/3.1", true},
      {"Upgrade", "websocket", false}, {"close", "SPDY/3.1", false},
  };
  for (const Case& c : cases) {
    UpgradeFixture f({.answerConnection = c.connection, .answerUpgrade = c.upgrade});
    auto dialed = f.Dial();
    EXPECT_EQ(dialed.has_value(), c.upgraded) << c.connection << " / " << c.upgrade;
    if (!dialed) {
      // A 101 carries no body: the reason is empty.
      EXPECT_EQ(dialed.error().Message(), "unable to upgrade connection: ");
      EXPECT_TRUE(f.NoConnectionLeft());
    }
  }
}

TEST(Upgrade, ARefusalCarriesItsTrimmedBodyAndReleasesTheConnection) {
  UpgradeFixture f;
  for (int i = 0; i < 3; ++i) f.forwarder->RefuseNext(200, "  \n no tunnel for you\t\n");
  for (int i = 0; i < 3; ++i) {
    auto dialed = f.Dial();
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().Message(), "unable to upgrade connection: no tunnel for you");
  }
  EXPECT_EQ(f.connections.opened.load(), 3);
  EXPECT_TRUE(f.NoConnectionLeft());

  // The forwarder's own refusal of a token it does not know.
  auto dialed = f.Dial("stale");
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().Message(), "unable to upgrade connection: missing or invalid bearer token");
  EXPECT_TRUE(f.NoConnectionLeft());
}

TEST(Upgrade, AnUnansweredUpgradeEndsAtItsDeadline) {
  ManualClock clock;
  UpgradeFixture f({}, nullptr, clock);
  f.forwarder->StallNext();
  std::optional<Result<Dialed>> dialed;
  std::jthread dialing([&] { dialed.emplace(f.Dial()); });
  const bool armed =
      testutil::Eventually([&] { return f.forwarder->UpgradeRequests().size() == 1 && clock.PendingTimers(30s) == 1; });
  EXPECT_TRUE(armed) << "no deadline for the answer";
  if (armed) {
    clock.Advance(30s);
  } else {
    f.forwarder.reset();  // ends the exchange, so the test fails instead of hanging
  }
  dialing.join();
  ASSERT_FALSE(*dialed);
  EXPECT_TRUE(errors::IsContextDeadlineExpired(dialed->error())) << dialed->error().Message();
  EXPECT_TRUE(dialed->error().Message().starts_with("error sending request: ")) << dialed->error().Message();
  EXPECT_TRUE(f.NoConnectionLeft());
}

// No byte the forwarder sent after its 101 head is lost, though the head
// and the first frames come in one read.
TEST(Upgrade, FramesThatArriveWithThe101HeadReachTheSession) {
  UpgradeFixture f;
  f.forwarder->CoalesceNext();
  std::optional<Result<Dialed>> dialed;
  std::jthread dialing([&] { dialed.emplace(f.Dial()); });
  ASSERT_TRUE(testutil::Eventually([&] { return f.forwarder->Upgrades() == 1; }));
  auto local = ConnectLocal(f.forwarder->LocalPort());
  ASSERT_TRUE(local);
  dialing.join();
  ASSERT_TRUE(*dialed) << (*dialed).error().Message();
  std::shared_ptr<Stream> stream = f.streams.Next();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Headers().Get("requestID"), "1");
  ASSERT_TRUE(local->Write(Background(), std::string_view("first")));
  EXPECT_EQ(ReadSome(*stream), "first");
}

TEST(Upgrade, AnEndpointWithoutADefaultPortIsNotDialed) {
  UpgradeFixture f;
  auto built = RoundTripperFor(*http::NewTransport({}), nullptr, f.streams.Handler(), RealClock());
  auto dialer = NewDialer(built.transport, built.upgrader, "POST", "wss://forwarder.invalid/tunnel");
  auto dialed = dialer->Dial(nullptr, kPortForwarding);
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().Message(), "error sending request: dial tcp forwarder.invalid:: missing port in address");
}

// The tunnel dials with TLS 1.2 at least, keeping the rest of the
// transport's settings; the given transport is left as it was.
TEST(Upgrade, TheTunnelAcceptsNoTlsVersionBefore12) {
  auto given = http::NewTransport({.tls = {.root_cas_pem = TestPki().ca}});
  ASSERT_TRUE(given);
  Streams streams;
  auto built = RoundTripperFor(*given, nullptr, streams.Handler(), RealClock());
  const auto* tls = std::dynamic_pointer_cast<SpdyRoundTripper>(built.upgrader)->TLSClientConfig();
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->min_version, certificates::TLSVersion::kTLS12);
  EXPECT_EQ(tls->root_cas_pem, TestPki().ca);
  EXPECT_EQ((*given)->StandardOptions()->tls.min_version, std::nullopt);
}

// A proxy that answers every CONNECT with 407.
class AuthenticatingProxy {
 public:
  AuthenticatingProxy() : listener_(*os::ListenLoopback(0)), port_(*os::LocalPort(listener_.get())) {
    serving_ = std::jthread([this] {
      while (auto fd = os::Accept(listener_.get())) {
        SocketConn c(std::move(*fd));
        std::string head;
        while (!head.ends_with("\r\n\r\n")) {
          char buf[512];
          auto n = c.Read(Background(), buf);
          if (!n) break;
          head.append(buf, *n);
        }
        (void)c.Write(Background(),
                      std::string_view("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"));
      }
    });
  }
  ~AuthenticatingProxy() { os::ShutdownSocket(listener_.get()); }
  int port() const { return port_; }

 private:
  os::UniqueFd listener_;
  int port_;
  std::jthread serving_;
};

TEST(Upgrade, AProxyThatAsksForAuthenticationIsNamedWithoutItsPassword) {
  AuthenticatingProxy proxy;
  const std::string proxyURL = fmt::format("http://agent:hunter2@127.0.0.1:{}", proxy.port());
  ::setenv("HTTPS_PROXY", proxyURL.c_str(), 1);
  UpgradeFixture f;
  auto dialed = f.Dial();
  ::unsetenv("HTTPS_PROXY");
  ASSERT_FALSE(dialed);
  const std::string port = f.forwarder->URL().substr(std::string_view("https://127.0.0.1:").size());
  EXPECT_EQ(dialed.error().Message(),
            fmt::format("error sending request: Dial \"https://127.0.0.1:{}/\": CONNECT request to "
                        "http://agent:xxxxx@127.0.0.1:{} returned response: 407 Proxy Authentication Required",
                        port.substr(0, port.find('/')), proxy.port()));
}

std::vector<std::string> Messages(const logging::MemoryWriter& writer) {
  std::vector<std::string> out;
  for (const std::string& line : writer.Lines()) out.push_back(nlohmann::json::parse(line).value("message", ""));
  return out;
}

// The request as the caller made it, before the transport adds Connection
// and Upgrade; the token never shows.
TEST(Upgrade, TheDebuggerLogsTheRequestWithTheTokenMaskedAndTheAnswer) {
  auto writer = std::make_shared<logging::MemoryWriter>();
  const logging::Logger log = logging::NewLogger({{.writer = writer}});
  UpgradeFixture f({}, &log);
  ASSERT_TRUE(f.Dial());
  const std::vector<std::string> messages = Messages(*writer);
  ASSERT_GE(messages.size(), 6u);
  EXPECT_EQ(messages[0], "POST " + f.forwarder->URL());
  EXPECT_EQ(messages[1], "Request Headers:");
  EXPECT_EQ(messages[2], "    Authorization: Bearer <masked>");
  EXPECT_EQ(messages[3], "    X-Stream-Protocol-Version: PortForwarding-v1");
  EXPECT_TRUE(messages[4].starts_with("Response Status: 101 Switching Protocols in ")) << messages[4];
  EXPECT_TRUE(messages[4].ends_with(" milliseconds")) << messages[4];
  EXPECT_EQ(messages[5], "Response Headers:");
  const std::vector<std::string> answer(messages.begin() + 6, messages.end());
  EXPECT_NE(std::find(answer.begin(), answer.end(), "    Upgrade: SPDY/3.1"), answer.end());
  for (const std::string& line : writer->Lines()) {
    EXPECT_EQ(line.find(kUpgradeToken), std::string::npos) << line;
    EXPECT_NE(nlohmann::json::parse(line).value("level", ""), "debug") << line;
  }
}

}  // namespace
}  // namespace corvanesync::tunnel

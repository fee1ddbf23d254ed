/*
 * Checks how the server starts, stops and treats request bodies. Each test starts a RunningServer
 * around a RecordingMaster and looks at real HTTP answers or at the status Run returns. The body
 * tests come as a pair: one sends heads whose body never follows in full and expects a refusal at
 * once, the other sends bodies of exactly the permitted length and expects them accepted. The
 * settings test calls NewServer and Run directly for its cases, since it wants the error itself;
 * its RunningServer only keeps an address occupied.
 */
#include "syncapi/server/server.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "base/jwt/jwt.h"
#include "base/runtime/eventually.h"
#include "http/server/testing.h"
#include "syncapi/server/routes.h"
#include "syncapi/server/testing.h"

namespace corvanesync::server {
namespace {

using testing::RecordingMaster;
using testing::RunningServer;
using testing::Send;

TEST(Server, EndingTheContextCutsRequestsInFlightAndRunReturnsNoError) {
  RecordingMaster master;
  Event entered;
  master.on_health = [&](const Context& ctx) {
    entered.Signal();
    // The request's context ends when the server closes its connection.
    (void)WaitAny({ctx.Done()});
  };
  auto srv = std::make_unique<RunningServer>(ServerDependencies{.Master = &master},
                                             ServerConfig{.DisableTLS = true, .Role = syncapi::RoleMaster});
  ASSERT_TRUE(srv->listening());
  auto transport = http::NewTransport({});
  ASSERT_TRUE(transport);
  // Declared after the transport and the server, so the thread is joined before the transport it
  // uses is destroyed.
  std::jthread caller([&] {
    auto resp = Send(**transport, "GET", srv->Url("/_api/health"));
    // The request has to fail, since its connection is cut while the handler still waits. The text
    // after << is evaluated only when the check fails, which is when resp does hold a response.
    EXPECT_FALSE(resp) << resp->status;
  });
  // Stopping earlier could end the server before the request reached the handler, and nothing
  // would be in flight. The result is the index of the event that fired, 0 for entered.
  ASSERT_EQ(WaitAny({entered}, std::chrono::steady_clock::now() + std::chrono::seconds(10)), 0);
  EXPECT_TRUE(srv->Stop());
}

TEST(Server, BadSettingsAndABusyAddressEndRunWithAnError) {
  RecordingMaster master;
  RunningServer first({.Master = &master}, {.DisableTLS = true, .Role = syncapi::RoleMaster});
  ASSERT_TRUE(first.listening());
  std::string busy = first.Url("").substr(7);

  struct Case {
    std::string name;
    ServerConfig config;
    std::string error = "";
  };
  // An entry without an error text only has to fail. The client CA entry with DisableTLS shows
  // that an unusable CA is refused even when plain HTTP is asked for.
  const Case cases[] = {
      {"client CA without a server certificate",
       {.Address = "127.0.0.1:0", .ClientCACertificate = httpserver::testing::Pki().ca_cert},
       "tls: a server needs a certificate and its key"},
      {"missing key file", {.Address = "127.0.0.1:0", .TLSKeyFile = "/nonexistent/key.pem"}},
      {"unparsable pair", {.Address = "127.0.0.1:0", .TLSCertificate = "not pem", .TLSKey = "not pem"}},
      {"client CA without a certificate in it",
       {.DisableTLS = true, .Address = "127.0.0.1:0", .ClientCACertificate = "x"}},
      {"address in use", {.DisableTLS = true, .Address = busy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = NewServer({.Master = &master}, c.config);
    // Bounded, so that a server that serves after all ends the test.
    const ScopedContext bound(WithTimeout(Background(), std::chrono::seconds(10)));
    auto st = srv->Run(bound.ctx());
    ASSERT_FALSE(st);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().Message(), c.error);
    }
    // Run stores the address only after Listen has succeeded, so a failed start leaves it empty.
    EXPECT_TRUE(srv->Address().empty());
  }
}

// Sends `head` alone on a new connection (no body follows it, whatever it
// announces) and returns all the server sends back until it closes.
std::string AnswerToHead(const RunningServer& srv, std::string_view head) {
  auto transport = http::NewTransport({});
  // Failures on the way are returned as text: the caller's comparison with a status line then
  // fails and prints the reason.
  if (!transport) return transport.error().Message();
  auto conn = (*transport)->DialRaw(Background(), srv.Url("/"));
  if (!conn) return conn.error().Message();
  const ScopedContext ctx(WithTimeout(Background(), std::chrono::seconds(20)));
  if (auto st = (*conn)->Write(ctx.ctx(), head); !st) return st.error().Message();
  std::string got;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = (*conn)->Read(ctx.ctx(), buf);
    // A close, an error and the 20 seconds running out all end the loop; what arrived until then
    // is the result.
    if (!n || *n == 0) return got;
    got.append(buf.data(), *n);
  }
}

TEST(Server, ARequestIsAuthenticatedAndItsBodyBoundedBeforeTheBodyIsRead) {
  RecordingMaster master;
  RunningServer srv({.Master = &master}, {.Role = syncapi::RoleMaster, .JWTSecret = "jwt-secret"});
  ASSERT_TRUE(srv.listening());
  const std::string jwt = *jwt::CreateCorvaneSyncJwtAuthorizationHeader("jwt-secret");
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string authorization;
    std::string framing;  // how the body is announced
    std::string status;
  };
  // For 200 << 20 the line announces 209715200 bytes, of which none is ever sent.
  const auto length = [](size_t n) { return fmt::format("Content-Length: {}\r\n", n); };
  const Case cases[] = {
      {"unauthenticated upload of 200 MB", "PUT", "/_api/sync/multiple/status", "", length(200 << 20),
       "401 Unauthorized"},
      {"unauthenticated, chunked", "PUT", "/_api/sync/multiple/status", "", "Transfer-Encoding: chunked\r\n",
       "401 Unauthorized"},
      {"wrong secret", "PUT", "/_api/sync/multiple/status", *jwt::CreateCorvaneSyncJwtAuthorizationHeader("other"),
       length(200 << 20), "401 Unauthorized"},
      {"over the shard list bound", "PUT", "/_api/sync/multiple/status", jwt, length(kShardListBody + 1),
       "413 Request Entity Too Large"},
      {"over the certificates bound", "POST", "/_api/sync", jwt, length(kCertificatesBody + 1),
       "413 Request Entity Too Large"},
      {"over the small bound", "PUT", "/_api/task/x/completed", jwt, length(kSmallBody + 1),
       "413 Request Entity Too Large"},
      {"a chunk over the small bound", "PUT", "/_api/task/x/completed", jwt,
       fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n", kSmallBody + 1), "413 Request Entity Too Large"},
      {"no such path", "PUT", "/_api/nothing/here", "", length(200 << 20), "404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string auth = c.authorization.empty() ? "" : "Authorization: " + c.authorization + "\r\n";
    // Where the framing is one header line, the last \r\n is the blank line that ends the head.
    // The chunk case brings its own blank line and the chunk's size line, so there the last \r\n
    // counts as the first two bytes of the chunk.
    const std::string answer =
        AnswerToHead(srv, fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n{}{}\r\n", c.method, c.path,
                                      auth, c.framing));
    // This case has to skip the checks below: its head names no length to refuse, so 100 Continue
    // is sent first.
    if (c.name == "a chunk over the small bound") {
      // Admitted, and then refused at the chunk's size, before its bytes.
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 " + c.status + "\r\n")) << answer;
      continue;
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + "\r\n")) << answer;
    // A 100 Continue would mean that the server had asked for the body before refusing.
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  }
  // No refused request may have reached an operation of the master.
  EXPECT_TRUE(master.log.Take().empty());
}

TEST(Server, ABodyWithinItsRoutesBoundIsReadWhole) {
  RecordingMaster master;
  RunningServer srv({.Master = &master}, {.DisableTLS = true, .Role = syncapi::RoleMaster, .JWTSecret = "jwt-secret"});
  ASSERT_TRUE(srv.listening());
  auto transport = http::NewTransport({});
  ASSERT_TRUE(transport);
  http::Header header;
  header.Set("Authorization", *jwt::CreateCorvaneSyncJwtAuthorizationHeader("jwt-secret"));
  // A valid record padded to just under each bound.
  const auto padded = [](std::string json, size_t size) { return json + std::string(size - json.size(), ' '); };
  // The body has exactly kShardListBody bytes: the 14 of {"entries":[]} and spaces for the rest,
  // which JSON allows after a value. The test above has the same route refuse one byte more.
  auto status = Send(**transport, "PUT", srv.Url("/_api/sync/multiple/status"),
                     padded(R"({"entries":[]})", kShardListBody), header);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->status, 200) << status->body;
  auto done = Send(**transport, "PUT", srv.Url("/_api/task/x/completed"), padded("{}", kSmallBody), header);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->status, 200) << done->body;
}

}  // namespace
}  // namespace corvanesync::server

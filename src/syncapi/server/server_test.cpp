#include "syncapi/server/server.h"

#include <gtest/gtest.h>

#include "base/runtime/eventually.h"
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
  std::jthread caller([&] {
    auto resp = Send(**transport, "GET", srv->Url("/_api/health"));
    EXPECT_FALSE(resp) << resp->status;
  });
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
  };
  const Case cases[] = {
      {"missing key file", {.Address = "127.0.0.1:0", .TLSKeyFile = "/nonexistent/key.pem"}},
      {"unparsable pair", {.Address = "127.0.0.1:0", .TLSCertificate = "not pem", .TLSKey = "not pem"}},
      {"client CA without a certificate in it",
       {.DisableTLS = true, .Address = "127.0.0.1:0", .ClientCACertificate = "x"}},
      {"address in use", {.DisableTLS = true, .Address = busy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = NewServer({.Master = &master}, c.config);
    auto st = srv->Run(Background());
    EXPECT_FALSE(st);
    EXPECT_TRUE(srv->Address().empty());
  }
}

}  // namespace
}  // namespace corvanesync::server

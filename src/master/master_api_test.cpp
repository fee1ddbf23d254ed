// The master's side of the sync REST API, served by the real server over
// loopback: the routes a worker or a peer calls answer, each with its own
// operation's name, until they are wired.
#include "master/master_api.h"

#include <gtest/gtest.h>

#include "base/jwt/jwt.h"
#include "base/logging/service.h"
#include "http/client/transport.h"
#include "syncapi/server/testing.h"

namespace corvanesync::syncmaster {
namespace {

TEST(MasterAPI, OperationsNotWiredYetAnswer501WithTheirName) {
  masterAPI api;
  server::testing::RunningServer srv(
      {.LogService = logging::NewService("info", {}).value(), .Master = &api},
      {.DisableTLS = true, .Role = syncapi::RoleMaster, .JWTSecret = "master-api-secret"});
  ASSERT_TRUE(srv.listening());
  auto transport = http::NewTransport({}).value();
  http::Header auth;
  auth.Set("Authorization", jwt::CreateCorvaneSyncJwtAuthorizationHeader("master-api-secret").value());

  auto health = server::testing::Send(*transport, "GET", srv.Url("/_api/health"), {}, auth);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  const struct {
    const char* method;
    const char* route;
    const char* body;
    const char* operation;
  } cases[] = {
      {"PUT", "/_api/worker", R"({"endpoint":"http://w","token":"t"})", "RegisterWorker"},
      {"POST", "/_api/worker/configure", R"({"endpoint":"http://w"})", "ConfigureWorker"},
      {"DELETE", "/_api/worker/w1", "", "UnregisterWorker"},
      {"GET", "/_api/task/channel/c", "", "TasksByChannel"},
      {"POST", "/_api/sync/outgoing", "{}", "OutgoingSynchronization"},
      {"GET", "/_api/channels/prefix", "", "ChannelPrefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto resp = server::testing::Send(*transport, c.method, srv.Url(c.route), c.body, auth);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 501);
    EXPECT_NE(resp->body.find(std::string("not implemented yet: ") + c.operation), std::string::npos) << resp->body;
  }
}

}  // namespace
}  // namespace corvanesync::syncmaster

// The master's side of the sync REST API, served by the real server over
// loopback: the routes a worker or a peer calls answer, each with its own
// operation's name, until they are wired. The worker operations are wired
// (worker_service_test.cpp).
#include "master/master_api.h"

#include <gtest/gtest.h>

#include "base/jwt/jwt.h"
#include "base/logging/service.h"
#include "fixtures/master_agency.h"
#include "http/client/transport.h"
#include "master/direct_mq_proxy.h"
#include "syncapi/server/testing.h"

namespace corvanesync::syncmaster {
namespace {

// A worker service that is never initialised, for the routes that do not
// reach it.
class MasterAPITest : public testing::LeadingMasterAgencyTest, public workerTaskAPI, public workerListenerAPI {
 protected:
  Duration MessageTimeout() const override { return std::chrono::hours(1); }
  Status RemoveTaskAssignmentsTo(const Context&, const std::string&) override { return Ok(); }
  void WorkerRegisteredOrUnregistered() override {}

  std::shared_ptr<logging::Service> logs_ = logging::NewService("info", {}).value();
  cluster::MasterConfig clusterConfig_{{"http://127.0.0.1:1"}, "secret", "", "http://127.0.0.1:3", 65536};
  workerService workers_{{.logs = *logs_, .agencyController = *this, .tasks = *this, .listener = *this}};
  directMQProxyService proxy_;
};

TEST_F(MasterAPITest, OperationsNotWiredYetAnswer501WithTheirName) {
  masterAPI api({.workers = workers_, .clusterConfig = clusterConfig_, .directMQProxy = proxy_});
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
      {"GET", "/_api/task/channel/c", "", "TasksByChannel"},
      {"GET", "/_api/endpoints", "", "GetEndpoints"},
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

/*
 * Runs the call helpers against a fake cluster and checks the order in which modifiers, the body
 * argument and the driver's header take effect. Calls that go out hit the echo route, whose reply
 * reports the request the coordinator received, so the assertions look at what was really sent.
 * The connection has no authentication of its own, which is why the calls pass auth_ as their
 * first modifier.
 */
#include "driver/v2/connection/call.h"

#include <gtest/gtest.h>

#include "fakecluster/fakecluster.h"
#include "fixtures/driver_v2_connection.h"

namespace corvanesync::connection {
namespace {

struct CallEcho {
  std::string requestType;
  std::string rawQuery;
  std::string requestBody;
  std::map<std::string, std::string> headers;
};
CS_RECORD(CallEcho, CS_FIELD(requestType, "requestType"), CS_FIELD(rawQuery, "rawQuery"),
          CS_FIELD(requestBody, "requestBody"), CS_FIELD(headers, "headers"))

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = testing::StartCoordinators();
    conn_ = NewHttpConnection({.Endpoint = std::make_shared<testing::FixedEndpoint>(cluster_->endpoints()[0])}).value();
    // Captures this and asks the cluster for the header on each run, so it must not outlive the
    // fixture.
    auth_ = [this](Request& r) {
      r.AddHeader("Authorization", cluster_->AuthorizationHeader());
      return Ok();
    };
  }

  // Declared before the connection, so it is destroyed after it.
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<Connection> conn_;
  RequestModifier auth_;
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(10))};
};

TEST_F(CallTest, TheIdentificationHeaderIsSetAfterTheCallersModifiers) {
  // Uses the same spelling as kDriverHeader, so the driver's later modifier replaces this value
  // instead of adding a second header.
  RequestModifier fake = [](Request& r) {
    r.AddHeader("x-corvane-driver", "impostor/0");
    return Ok();
  };
  CallEcho echo;
  ASSERT_TRUE(CallGet(ctx_.ctx(), *conn_, NewUrl({"_admin", "echo"}), echo, {auth_, fake, WithQuery("q", "v")}));
  EXPECT_EQ(echo.requestType, "GET");
  EXPECT_EQ(echo.headers["X-Corvane-Driver"], "corvanedb-driver/1.6.0");
  EXPECT_EQ(echo.rawQuery, "q=v");
}

TEST_F(CallTest, TheBodyArgumentWinsOverAModifiersBodyWhenPresent) {
  // WithBody sets "A" first. The argument "B" then replaces it, while nullopt leaves it; the
  // newline at the end comes from the JSON codec.
  const struct {
    const char* name;
    std::optional<Value> body;
    const char* want;
  } cases[] = {
      {"argument", Value::Of(std::string("B")), "\"B\"\n"},
      {"no argument", std::nullopt, "\"A\"\n"},
  };
  for (const auto& c : cases) {
    CallEcho echo;
    ASSERT_TRUE(CallPost(ctx_.ctx(), *conn_, "_admin/echo", echo, c.body, {auth_, WithBody(std::string("A"))}))
        << c.name;
    EXPECT_EQ(echo.requestType, "POST") << c.name;
    EXPECT_EQ(echo.requestBody, c.want) << c.name;
  }
}

TEST_F(CallTest, AFailingModifierStopsTheCallBeforeSending) {
  bool later = false;
  // Compared again after the call, since the returned error alone would not show that nothing was
  // sent.
  const uint64_t before = cluster_->journal().TotalHits();
  const Result<Response> r = CallPut(ctx_.ctx(), *conn_, "_admin/echo", Output(), Value::Of(1),
                                     {auth_, [](Request&) -> Status { return Fail(errors::New("refused")); },
                                      [&later](Request&) {
                                        later = true;
                                        return Ok();
                                      }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "refused");
  EXPECT_FALSE(later);
  EXPECT_EQ(cluster_->journal().TotalHits(), before);
}

TEST_F(CallTest, ModifiersSetFragmentAndTransactionId) {
  Request req = conn_->NewRequest("GET", {"_admin/echo"}).value();
  ASSERT_TRUE(WithFragment("frag")(req));
  ASSERT_TRUE(WithTransactionID("123")(req));
  EXPECT_EQ(req.GetHeader("x-corvane-trx-id"), "123");
  EXPECT_TRUE(req.URL().ends_with("/_admin/echo#frag"));
}

}  // namespace
}  // namespace corvanesync::connection

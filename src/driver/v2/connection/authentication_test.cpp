/*
 * Checks the header credentials and the renewing wrapper against a simulated cluster. The fixture
 * puts a wrapper around a real HTTP connection and counts the getter's calls; Reject makes the
 * coordinator answer 401 a set number of times, and Echo sends a request through the wrapper. The
 * tests then compare the final status, the number of renewals and the authentication left on the
 * inner connection.
 */
#include "driver/v2/connection/authentication.h"

#include <gtest/gtest.h>

#include <atomic>

#include "driver/v2/shared/errors.h"
#include "fixtures/driver_v2_connection.h"

namespace corvanesync::connection {
namespace {

// Receives either the echo of a request or the rejection from Reject, whose "path" member is
// "rejected"; the path thus tells which reply filled it last.
struct AuthEcho {
  std::string path;
  std::string rawQuery;
  std::map<std::string, std::string> headers;
};
CS_RECORD(AuthEcho, CS_FIELD(path, "path"), CS_FIELD(rawQuery, "rawQuery"), CS_FIELD(headers, "headers"))

TEST(HeaderAuth, OverridesAHeaderOfTheSameNameAndBasicEncodes) {
  Request r("GET", "http://h", "/", "http://h");
  r.AddHeader("Authorization", "old");
  ASSERT_TRUE(NewHeaderAuth("Authorization", "bearer x")->RequestModifier(r));
  EXPECT_EQ(r.GetHeader("Authorization"), "bearer x");
  ASSERT_TRUE(NewBasicAuth("root", "")->RequestModifier(r));
  // An empty password keeps the colon: the encoded text is "root:".
  EXPECT_EQ(r.GetHeader("Authorization"), "Basic cm9vdDo=");
}

class ReauthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = testing::StartCoordinators();
    inner_ = NewHttpConnection({.Authentication = NewHeaderAuth("Authorization", cluster_->AuthorizationHeader()),
                                .Endpoint = std::make_shared<testing::FixedEndpoint>(cluster_->endpoints()[0])})
                 .value();
    conn_ = NewAuthenticationWrapper(
        [this](const Context&, Connection&) -> Result<std::shared_ptr<const Authentication>> {
          // Counted before the failure check, so failed renewals are included in calls_.
          ++calls_;
          if (fail_getter_) return Fail(errors::New("no secret"));
          return NewHeaderAuth("Authorization", cluster_->AuthorizationHeader());
        },
        inner_);
  }

  // The next `n` requests are answered 401 with an error envelope.
  void Reject(int n) {
    cluster_->coordinator(0).InjectFault(
        fakecluster::Fault::Respond(401, R"({"error":true,"code":401,"errorNum":11,"errorMessage":"not authorized",)"
                                         R"("path":"rejected"})")
            .Times(n));
  }

  // Goes through the wrapper, not inner_. With no allowed codes given, a 401 comes back as a
  // response and not as an error.
  Result<Response> Echo(AuthEcho& out, const std::vector<int>& allowed = {}) {
    Request req = conn_->NewRequest("GET", {"_admin", "echo"}).value();
    req.AddQuery("q", "1");
    return conn_->Do(ctx_.ctx(), req, out, allowed);
  }

  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<Connection> inner_;
  std::shared_ptr<Connection> conn_;
  std::atomic<int> calls_{0};
  std::atomic<bool> fail_getter_{false};
  // One deadline of ten seconds covers all requests of a test, so a hanging call ends in a
  // failure.
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(10))};
};

TEST_F(ReauthTest, A401ThenA200RenewsOnceAndRefillsTheOutput) {
  Reject(1);
  AuthEcho out;
  const Response r = Echo(out).value();
  EXPECT_EQ(r.Code(), 200);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(out.path, "/_admin/echo");
  EXPECT_EQ(out.rawQuery, "q=1");  // the same request was repeated
  EXPECT_FALSE(out.headers["Authorization"].empty());
}

// The first 401 causes the renewal and the second answers the repeat. There is no second renewal,
// so the caller gets the 401 as an ordinary response.
TEST_F(ReauthTest, A401TwiceReturnsTheSecondReplyWithoutError) {
  Reject(2);
  AuthEcho out;
  const Response r = Echo(out).value();
  EXPECT_EQ(r.Code(), 401);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(out.path, "rejected");
}

// With only 200 allowed, the inner connection turns the 401 into an error, and the wrapper passes
// errors on without renewing.
TEST_F(ReauthTest, AllowedCodesWithout401GiveTheErrorAndNoRenewal) {
  Reject(1);
  AuthEcho out;
  const Result<Response> r = Echo(out, {200});
  ASSERT_FALSE(r);
  EXPECT_TRUE(shared::IsCorvaneErrorWithCode(r.error(), 401));
  EXPECT_EQ(calls_, 0);
}

TEST_F(ReauthTest, AFailingGetterLeavesTheNextRequestUnauthenticated) {
  fail_getter_ = true;
  Reject(1);
  AuthEcho out;
  const Result<Response> r = Echo(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Cause(r.error()).Message(), "no secret");
  // The old authentication was cleared before the getter ran, and nothing replaced it.
  EXPECT_EQ(inner_->GetAuthentication(), nullptr);
  // The next request goes out without credentials: the cluster refuses it,
  // and the renewal that follows succeeds.
  fail_getter_ = false;
  const uint64_t before = cluster_->journal().TotalHits();
  AuthEcho again;
  EXPECT_EQ(Echo(again).value().Code(), 200);
  // Two hits: the request refused for lack of credentials and its repeat after the renewal.
  EXPECT_EQ(cluster_->journal().TotalHits(), before + 2);
  // One call failed in the first request and one succeeded in the second.
  EXPECT_EQ(calls_, 2);
}

TEST_F(ReauthTest, StreamRenewsOnA401) {
  Reject(1);
  Request req = conn_->NewRequest("GET", {"_admin", "echo"}).value();
  StreamReply reply = conn_->Stream(ctx_.ctx(), req).value();
  EXPECT_EQ(reply.response.Code(), 200);
  EXPECT_EQ(calls_, 1);
}

// Compares the pointers before and after, so even an equal replacement object would be noticed.
TEST_F(ReauthTest, SetAuthenticationOnTheWrapperFailsAndChangesNothing) {
  const auto before = inner_->GetAuthentication();
  const Status st = conn_->SetAuthentication(NewBasicAuth("x", "y"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Unable to override authentication when it wrapped by Authentication wrapper");
  EXPECT_EQ(inner_->GetAuthentication(), before);
}

}  // namespace
}  // namespace corvanesync::connection

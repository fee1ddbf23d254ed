// The version-1 connection against the simulated cluster over loopback: the
// failover, login and header rules as a real cluster's coordinators see them,
// checked through the cluster's request journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "driver/v1/authentication.h"
#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/http/connection.h"
#include "fakecluster/fakecluster.h"
#include "http/client/testing.h"
#include "http/client/transport.h"
#include "http/server/testing.h"

namespace corvanesync::driver::http {
namespace {

using fakecluster::Cluster;
using fakecluster::ClusterOptions;
using fakecluster::Fault;

struct VersionReply {
  std::string server;
  std::string version;
};
CS_RECORD(VersionReply, CS_FIELD(server, "server"), CS_FIELD(version, "version"))

class SimulatedClusterTest : public ::testing::Test {
 protected:
  // One cluster serves both ways of authenticating: the secret for tokens made by the test, and
  // the user for logins and basic credentials.
  void SetUp() override {
    ClusterOptions opts;
    opts.jwt_secret = "cluster-secret";
    opts.users = {fakecluster::UserSpec{.name = "admin", .password = "pw", .grants = {{"*", "rw"}}}};
    cluster_ = Cluster::Start(opts).value();
  }

  // An empty endpoint list stands for all coordinators. The connection handed out is the one
  // SetAuthentication returns.
  std::shared_ptr<Connection> Connect(std::shared_ptr<const Authentication> auth,
                                      std::vector<std::string> endpoints = {}) {
    if (endpoints.empty()) endpoints = cluster_->endpoints();
    auto conn = NewConnection(ConnectionConfig{.Endpoints = endpoints}).value();
    return conn->SetAuthentication(std::move(auth)).value();
  }

  // The token is made here and not by a login, so these connections add no login request to the
  // journal. Any secret is accepted, which lets a test send a token the cluster refuses.
  std::shared_ptr<Connection> ConnectWithSecret(const std::string& secret) {
    return Connect(RawAuthentication("bearer " + SuperuserToken(secret)));
  }

  std::string SuperuserToken(const std::string& secret) { return cluster_->TokenFor(secret); }

  // Errors come back as the driver made them: its predicates look through
  // the driver's own hooks only, which are not installed here.
  static Result<VersionReply> GetVersion(Connection& conn, const Context& ctx) {
    auto req = conn.NewRequest("GET", "/_api/version");
    if (!req) return Fail(req.error());
    auto resp = conn.Do(ctx, **req);
    if (!resp) return Fail(resp.error());
    // The status is checked before the body is decoded, so an error reply comes back as the
    // server's error and not as a version record with empty members.
    if (auto st = (*resp)->CheckStatus({200}); !st) return Fail(st.error());
    VersionReply reply;
    if (auto st = (*resp)->ParseBody("", reply); !st) return Fail(st.error());
    return reply;
  }

  // The connection orders its servers by endpoint URL and starts with the
  // first; the ports are random, so tests name coordinators by that order.
  int Nth(int n) {
    // URLs are compared as text, not by port number: on the same host, port 10000 sorts before
    // port 9000. The loop expects three coordinators, so a test that starts a smaller cluster must
    // not call this or Hits.
    std::vector<std::pair<std::string, int>> by_url;
    for (int i = 0; i < 3; ++i) by_url.emplace_back(cluster_->coordinator(i).url(), i);
    std::sort(by_url.begin(), by_url.end());
    return by_url[n].second;
  }

  // Counts journal entries of one path at the nth coordinator in URL order. A request that was
  // received but got no reply counts too, which the test of written requests relies on.
  uint64_t Hits(int nth, std::string_view path = "/_api/version") {
    return cluster_->journal().EntriesFor(cluster_->coordinator(Nth(nth)).name(), path).size();
  }

  std::unique_ptr<Cluster> cluster_;
};

TEST_F(SimulatedClusterTest, FailsOverPastRefusingAndNotLeaderCoordinators) {
  struct Case {
    const char* name;
    Fault fault;
  };
  // In both cases the request was not carried out by the first coordinator, so sending it to the
  // next one is allowed.
  for (const Case& c : {Case{"refuse", Fault::Refuse()}, Case{"not leader", Fault::NotLeader()}}) {
    SCOPED_TRACE(c.name);
    // Both rounds share one cluster. Without clearing, the first round's hit on the second
    // coordinator would make Hits(1) 2 in the second round.
    ASSERT_TRUE(cluster_->ClearAllFaults().has_value());
    cluster_->journal().Clear();
    // The fault must sit on the first coordinator in URL order, where a new connection starts; on
    // a later one the request would not meet it.
    cluster_->coordinator(Nth(0)).InjectFault(c.fault);
    auto conn = ConnectWithSecret("cluster-secret");

    auto reply = GetVersion(*conn, Background());
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
    EXPECT_EQ(reply->version, "3.11.4");
    // One hit on the second and none on the third shows that failover stops at the first
    // coordinator that answers.
    EXPECT_EQ(Hits(1), 1u);
    EXPECT_EQ(Hits(2), 0u);
  }
}

TEST_F(SimulatedClusterTest, NoFailoverOnceTheRequestWasWritten) {
  for (Fault fault : {Fault::Hang(), Fault::Close()}) {
    ASSERT_TRUE(cluster_->ClearAllFaults().has_value());
    cluster_->journal().Clear();
    cluster_->coordinator(Nth(0)).InjectFault(fault);
    auto conn = ConnectWithSecret("cluster-secret");

    // The deadline bounds the round in which the coordinator takes the request and does not reply.
    ScopedContext ctx(WithTimeout(Background(), std::chrono::seconds(2)));
    auto reply = GetVersion(*conn, ctx.ctx());
    ASSERT_FALSE(reply.has_value());
    // The single hit proves that the request did reach the coordinator; without it, the zero below
    // could also come from a call that failed before sending anything.
    EXPECT_EQ(Hits(0), 1u);
    EXPECT_EQ(Hits(1) + Hits(2), 0u) << "a written request must not be sent again";
  }
  // The last round's fault would otherwise still be set when the fixture destroys the cluster.
  ASSERT_TRUE(cluster_->ClearAllFaults().has_value());
}

TEST_F(SimulatedClusterTest, PinnedRequestGoesToItsEndpointAlone) {
  auto conn = ConnectWithSecret("cluster-secret");
  // The third coordinator is chosen because an unpinned connection starts with the first, so a pin
  // that was ignored would show up in Hits(0).
  Context pinned = WithEndpoint(Background(), cluster_->coordinator(Nth(2)).url());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(GetVersion(*conn, pinned).has_value());
  EXPECT_EQ(Hits(2), 3u);
  EXPECT_EQ(Hits(0) + Hits(1), 0u);
}

TEST_F(SimulatedClusterTest, JwtLoginThenBearerTokenAndVersionHeaderOnEveryRequest) {
  auto conn = Connect(std::make_shared<userNameAuthentication>(AuthenticationTypeJWT, "admin", "pw"));
  ASSERT_TRUE(GetVersion(*conn, Background()).has_value());
  ASSERT_TRUE(GetVersion(*conn, Background()).has_value());

  // Two version requests leave three entries: one login before the first request, whose token the
  // second request uses again.
  auto entries = cluster_->journal().Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "/_open/auth");
  EXPECT_EQ(entries[0].method, "POST");
  // Entry 0 is the login that fetches the token, so the check starts at 1. A result of 0 from
  // rfind with position 0 means that the value starts with the prefix.
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].header.Get("Authorization").rfind("bearer ", 0), 0u);
  }
  // This loop includes the login, which must carry the driver's header as well.
  for (const auto& e : entries) EXPECT_FALSE(e.header.Get(std::string(kDriverHeader)).empty()) << e.path;
}

TEST_F(SimulatedClusterTest, RefusedLoginFailsEveryRequestUntilALoginSucceeds) {
  // With several coordinators a failed login is an attempt that never wrote
  // the request, so the connection fails over; with one there is nowhere
  // else to go.
  auto conn = Connect(std::make_shared<userNameAuthentication>(AuthenticationTypeJWT, "admin", "pw"),
                      {cluster_->coordinator(Nth(0)).url()});
  // The fault is limited to the login path and to two uses, so the third login reaches the
  // cluster's own handler without the fault being cleared.
  cluster_->coordinator(Nth(0)).InjectFault(
      Fault::Respond(401, R"({"error":true,"code":401,"errorNum":11,"errorMessage":"not authorized"})")
          .OnPath("/_open/auth")
          .Times(2));
  for (int i = 0; i < 2; ++i) {
    auto reply = GetVersion(*conn, Background());
    ASSERT_FALSE(reply.has_value());
    // The caller sees the login's 401 as the error of its own request.
    EXPECT_TRUE(IsCorvaneErrorWithCode(reply.error(), 401)) << reply.error().Message();
  }
  EXPECT_TRUE(GetVersion(*conn, Background()).has_value());
  // Two refused logins and one accepted make three: a failure is not remembered, and each request
  // made without a token tries to log in again.
  EXPECT_EQ(Hits(0, "/_open/auth"), 3u);
}

TEST_F(SimulatedClusterTest, WrongSecretIsUnauthorized) {
  // The token is made from a secret other than the cluster's. No login takes part, so the 401
  // answers the version request itself.
  auto conn = ConnectWithSecret("not-the-secret");
  auto reply = GetVersion(*conn, Background());
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(IsCorvaneErrorWithCode(reply.error(), 401)) << reply.error().Message();
}

// Both the connection given an authentication and the one it returns send
// with it, and so does every server that a later endpoint update adds to
// either of them.
TEST_F(SimulatedClusterTest, NewAuthenticationReachesBothConnectionsAndServersAddedLater) {
  // Starting with a single endpoint makes the later update add the other two, which were not there
  // when the authentication was set.
  const std::string first = cluster_->coordinator(Nth(0)).url();
  auto plain = NewConnection(ConnectionConfig{.Endpoints = {first}}).value();
  auto authed = plain->SetAuthentication(BasicAuthentication("admin", "pw")).value();
  const std::string credentials = "Basic YWRtaW46cHc=";  // admin:pw
  for (Connection* conn : {plain.get(), authed.get()}) {
    SCOPED_TRACE(conn == plain.get() ? "the connection called" : "the returned copy");
    // Each round counts its own entries from zero, so the previous connection's requests must go
    // first.
    cluster_->journal().Clear();
    ASSERT_TRUE(GetVersion(*conn, Background()).has_value());
    ASSERT_TRUE(conn->UpdateEndpoints(cluster_->endpoints()).has_value());
    // Pinning a request to each URL in turn reaches the servers added by the update; unpinned
    // requests could all go to the same one.
    for (const auto& url : cluster_->endpoints()) {
      ASSERT_TRUE(GetVersion(*conn, WithEndpoint(Background(), url)).has_value()) << url;
    }
    const auto entries = cluster_->journal().Entries();
    // One request before the update and one pinned to each of the three coordinators make four.
    ASSERT_EQ(entries.size(), 4u);
    for (const auto& e : entries) EXPECT_EQ(e.header.Get("Authorization"), credentials) << e.endpoint;
  }
}

using corvanesync::http::testing::ForwardingTransport;

// The cluster's CA is known only to TLSConfig: it reaches the default
// transport and a given standard one (which still reports to its observer,
// as connection meters need), never a transport of another kind.
TEST_F(SimulatedClusterTest, TLSConfigReachesTheDefaultAndAGivenStandardTransport) {
  namespace pki = corvanesync::httpserver::testing;
  // Replaces the cluster from SetUp with one that serves TLS, using a certificate and key from the
  // test PKI.
  ClusterOptions opts;
  opts.coordinators = 2;
  opts.jwt_secret = "cluster-secret";
  opts.tls = certificates::TLSServerConfig{.certificate_pem = pki::Pki().server_cert, .key_pem = pki::Pki().server_key};
  cluster_ = Cluster::Start(opts).value();

  // Declared before the transport that is given its address, so it is destroyed after that
  // transport.
  corvanesync::http::testing::OpenCounter observer;
  auto standard = corvanesync::http::NewTransport({.observer = &observer}).value();
  // A null transport selects the connection's default one. `trusted` tells whether the request is
  // expected to succeed, that is, whether the CA reached the transport in use.
  const struct {
    const char* name;
    std::shared_ptr<corvanesync::http::Transport> transport;
    bool trusted;
  } cases[] = {
      {"default", nullptr, true},
      {"given standard", standard, true},
      {"other kind", std::make_shared<ForwardingTransport>(corvanesync::http::NewTransport({}).value()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = NewConnection({.Endpoints = cluster_->endpoints(),
                               .TLSConfig = certificates::TLSClientConfig{.root_cas_pem = pki::Pki().ca_cert},
                               .Transport = c.transport})
                    .value()
                    ->SetAuthentication(RawAuthentication("bearer " + SuperuserToken("cluster-secret")))
                    .value();
    auto reply = GetVersion(*conn, Background());
    // The message is read only on failure, because a successful result holds no error to ask for.
    EXPECT_EQ(reply.has_value(), c.trusted) << (reply ? "" : reply.error().Message());
  }
  // A count above zero shows that connections were opened through the observed transport, so
  // adding the CA did not cost it its observer.
  EXPECT_GT(observer.opened.load(), 0);
}

}  // namespace
}  // namespace corvanesync::driver::http

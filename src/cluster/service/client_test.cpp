/*
 * Checks certificate verification of the cluster transport against a TLS fake cluster, and the
 * error texts of both factory functions.
 */
#include "cluster/service/client.h"

#include <gtest/gtest.h>

#include "fakecluster/fakecluster.h"
#include "fixtures/access_client.h"
#include "http/server/testing.h"

namespace corvanesync::cluster {
namespace {

namespace pki = corvanesync::httpserver::testing;

// The cluster's servers are verified: against the operator's CA when one is
// given, else against the system's roots, which do not know this cluster.
TEST(ClusterTransport, VerifiesTheServersCertificate) {
  fakecluster::ClusterOptions opts;
  opts.coordinators = 1;
  opts.agents = 0;
  opts.jwt_secret = "s1";
  opts.tls = certificates::TLSServerConfig{.certificate_pem = pki::Pki().server_cert, .key_pem = pki::Pki().server_key};
  auto cluster = fakecluster::Cluster::Start(opts).value();
  // Bounds all requests of the test together, so a handshake that hangs ends in a failure after 20
  // s instead of blocking the run.
  ScopedContext ctx(WithTimeout(Background(), std::chrono::seconds(20)));

  // Both rounds use the same server and credentials and differ only in the roots, so a failure in
  // the second round comes from verification.
  for (const bool withCA : {true, false}) {
    SCOPED_TRACE(withCA ? "with CA" : "system roots");
    auto transport = NewClusterTransport(withCA ? pki::Pki().ca_cert : "", nullptr).value();
    auto c =
        newClient(std::make_shared<access::testing::TestAuth>("s1"), cluster->endpoints(), Duration{}, false, transport)
            .value();
    // The driver request and the reload of the authentication are checked separately, as both must
    // honour the transport's roots.
    EXPECT_EQ(c->ClientV1()->Version(ctx.ctx()).has_value(), withCA);
    EXPECT_EQ(c->ReloadAuthentication(ctx.ctx()).has_value(), withCA);
  }
  const auto bad = NewClusterTransport("not a certificate", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Invalid certificate");
}

// An empty endpoint list makes the construction fail. rfind with position 0 matches only at the
// start, so the test pins the prefix and leaves the rest of the message free.
TEST(NewClient, FailuresAreDescribed) {
  const auto failed = newClient(std::make_shared<access::testing::TestAuth>("s1"), {}, Duration{}, false, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("failed to InitCorvaneDBClient: failed to create connection", 0), 0u)
      << failed.error().Message();
}

}  // namespace
}  // namespace corvanesync::cluster

// For the replication tests: a simulated cluster with DB servers and a
// Replication client talking to the first DB server over loopback.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/v2/connection/authentication.h"
#include "driver/v2/connection/testing.h"
#include "fakecluster/fakecluster.h"
#include "cluster/access/replication_client.h"

namespace corvanesync::access::testing {

class DBServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecluster::ClusterOptions opts;
    opts.coordinators = 1;
    opts.agents = 0;
    opts.dbservers = 2;
    opts.jwt_secret = "s3cret";
    Configure(opts);
    cluster_ = fakecluster::Cluster::Start(opts).value();
    conn_ = connection::NewHttpConnection(
                {.Authentication = connection::NewHeaderAuth("Authorization", cluster_->AuthorizationHeader()),
                 .Endpoint = std::make_shared<connection::testing::FixedEndpoint>(dbserver().url())})
                .value();
    replication_ = NewReplication(conn_, clock());
  }

  // Changes the cluster's options before it starts.
  virtual void Configure(fakecluster::ClusterOptions&) {}
  // The clock that paces batch extenders; tests may replace it.
  virtual Clock& clock() { return RealClock(); }
  fakecluster::Endpoint& dbserver() { return cluster_->server(fakecluster::Role::kDBServer, 0); }
  // The next request on `path` of the DB server gets this answer instead.
  void Answer(fakecluster::Fault fault, const std::string& path) {
    dbserver().InjectFault(fault.OnPath(path).Times(1));
  }
  const Context& ctx() { return ctx_.ctx(); }

  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<connection::Connection> conn_;
  std::shared_ptr<Replication> replication_;
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(20))};
};

}  // namespace corvanesync::access::testing

// For the driver's tests: a client of a simulated cluster of coordinators
// (each database's requests pinned to one of them by the Maglev selector)
// and two DB servers, a test database "sales", its documents, and the
// journal's view of what was sent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/v2/connection/authentication.h"
#include "driver/v2/connection/maglev.h"
#include "driver/v2/connection/testing.h"
#include "fakecluster/document_store.h"
#include "driver/v2/corvanedb/client.h"
#include "driver/v2/shared/testing.h"

namespace corvanesync::corvanedb::testing {

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecluster::ClusterOptions opts;
    opts.coordinators = Coordinators();
    opts.agents = 0;
    opts.dbservers = 2;
    opts.jwt_secret = "s3cret";
    cluster_ = fakecluster::Cluster::Start(opts).value();
    auto endpoints = connection::NewMaglevHashEndpoints(cluster_->endpoints(), connection::RequestDBNameValueExtractor);
    auto conn = connection::NewHttpConnection(
                    {.Authentication = connection::NewHeaderAuth("Authorization", cluster_->AuthorizationHeader()),
                     .Endpoint = std::move(endpoints).value()})
                    .value();
    client_ = Client::NewClient(conn);
    db_ = client_->CreateDatabase(ctx(), "sales", nullptr).value();
    cluster_->journal().Clear();
  }
  virtual int Coordinators() const { return 1; }

  // A collection of "sales" holding `n` documents {"_key":"k<i>","n":i}.
  void Seed(const std::string& collection, int n) {
    ASSERT_TRUE(cluster_->documents().CreateCollection("sales", {{"name", collection}}));
    std::string body = "[";
    for (int i = 0; i < n; ++i) {
      body += (i > 0 ? "," : "") + nlohmann::json{{"_key", "k" + std::to_string(i)}, {"n", i}}.dump();
    }
    body += "]";
    auto docs = fakecluster::ParseDocuments(body, false).value();
    ASSERT_TRUE(cluster_->documents().Write("sales", collection, fakecluster::WriteOp::kInsert, docs, {}));
    cluster_->journal().Clear();
  }

  const Context& ctx() { return ctx_.ctx(); }
  // The requests whose path is exactly `path`, in order.
  std::vector<fakecluster::JournalEntry> Sent(const std::string& path) const {
    return cluster_->journal().Entries([&](const fakecluster::JournalEntry& e) { return e.path == path; });
  }
  // Answers the next request to `path` on every coordinator with this reply.
  void Answer(const std::string& path, int status, const std::string& body) {
    for (size_t i = 0; i < cluster_->endpoints().size(); ++i) {
      cluster_->coordinator(i).InjectFault(fakecluster::Fault::Respond(status, body).OnPath(path).Times(1));
    }
  }

  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Database> db_;
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(20))};
};

}  // namespace corvanesync::corvanedb::testing

/*
 * Runs createUpdateMessage against a fake cluster whose answers are replaced per path, and checks
 * the message, the warnings and the number of tracked failures. The fixture starts the cluster and
 * a client for it before each test; a test then queues its canned answers with Answer and calls
 * Create. Log lines go to memory, where Logged searches them.
 */
#include "tasks/inventory/create_update_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fixtures/access_client.h"

namespace corvanesync::inventory {
namespace {

using fakecluster::Fault;

// Counts reported errors, so a test can tell a tracked failure from one that is only returned.
class CountingTracker final : public access::StatusTracker {
 public:
  void Track(const logging::Logger&, const Error& err) override {
    if (err) failures.fetch_add(1);
  }
  void TrackAndLog(const logging::Logger& log, const Error& err) override { Track(log, err); }
  std::atomic<int> failures{0};
};

class CreateUpdateMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = access::testing::StartCluster();
    client_ = access::InitCorvaneDBClient({.Auth = std::make_shared<access::testing::TestAuth>("s1"),
                                           .TryReAuth = true,
                                           .Endpoints = cluster_->endpoints()})
                  .value();
  }
  void Answer(const std::string& path, int status, std::string body) {
    // The fault serves one request on that path, so a test that calls Create twice must queue an
    // answer for each call it wants to steer.
    cluster_->coordinator(0).InjectFault(Fault::Respond(status, std::move(body)).OnPath(path).Times(1));
  }
  Result<UpdateMessage> Create() {
    return createUpdateMessage(ctx_.ctx(), *client_, access::ClusterModeFull, tracker_, log_, clock_);
  }
  bool Logged(std::string_view text) const {
    for (const std::string& line : lines_->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the cluster outlives the client that talks to it.
  // `lines_` must stay above `log_`, whose initialiser uses it.
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<access::Client> client_;
  CountingTracker tracker_;
  ManualClock clock_;
  std::shared_ptr<logging::MemoryWriter> lines_ = std::make_shared<logging::MemoryWriter>();
  logging::Logger log_ = logging::NewLogger({logging::Output{.writer = lines_}});
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(20))};
};

TEST_F(CreateUpdateMessageTest, EveryDatabaseInListOrderWithViewReferencesAsNames) {
  ASSERT_TRUE(cluster_->databases().Create("a"));
  Answer("/_db/_system/_api/replication/clusterInventory", 200, R"({"tick":"1"})");
  // The view refers to collection 10 and index 7; the same answer gives those ids the names c and
  // inv, which the adjusted entry must carry.
  Answer(
      "/_db/a/_api/replication/clusterInventory", 200,
      R"({"collections":[{"parameters":{"name":"c","id":"10"},"indexes":[{"id":"7","type":"inverted","name":"inv"}],)"
      R"("planVersion":4}],"views":[{"name":"v","type":"search-alias","indexes":[{"collection":10,"index":7}]}],)"
      R"("tick":"12"})");
  const auto message = Create();
  ASSERT_TRUE(message) << message.error().Message();
  std::vector<std::string> names;
  for (const auto& db : message->Databases) names.push_back(db.Name);
  ASSERT_EQ(names, (std::vector<std::string>{"_system", "a"}));
  const auto& a = message->Databases[1].Inventory;
  EXPECT_EQ(a.Tick, "12");
  ASSERT_EQ(a.Views.size(), 1u);
  EXPECT_EQ(a.Views[0].value["indexes"][0], (nlohmann::json{{"collection", "c"}, {"index", "inv"}}));
  EXPECT_EQ(tracker_.failures.load(), 0);
  EXPECT_FALSE(Logged("0 databases"));
}

TEST_F(CreateUpdateMessageTest, NoDatabaseIsAnEmptyMessageWithAWarning) {
  Answer("/_db/_system/_api/database", 200, R"({"error":false,"code":200,"result":[]})");
  const auto message = Create();
  ASSERT_TRUE(message) << message.error().Message();
  EXPECT_TRUE(message->Databases.empty());
  EXPECT_TRUE(Logged("fetching databases' inventories has 0 databases in a result"));
}

TEST_F(CreateUpdateMessageTest, AnUnreadableInventoryFailsTheMessageAndIsTracked) {
  ASSERT_TRUE(cluster_->databases().Create("a"));
  // "_system" is read first and succeeds, so the failure comes after one inventory has been
  // collected.
  Answer("/_db/_system/_api/replication/clusterInventory", 200, R"({"tick":"1"})");
  Answer("/_db/a/_api/replication/clusterInventory", 500,
         R"({"error":true,"code":500,"errorNum":4,"errorMessage":"broken"})");
  const auto message = Create();
  ASSERT_FALSE(message);
  EXPECT_EQ(tracker_.failures.load(), 1);

  // Now the list itself fails, before any inventory is read, so the count stays at 1.
  Answer("/_db/_system/_api/database", 500, R"({"error":true,"code":500,"errorNum":4,"errorMessage":"down"})");
  EXPECT_FALSE(Create());
  EXPECT_EQ(tracker_.failures.load(), 1);
}

}  // namespace
}  // namespace corvanesync::inventory

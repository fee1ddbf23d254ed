// Application services and graph-processing jobs against a recording
// connection: the requests they make and how they read the replies.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/os/platform.h"
#include "driver/v1/client.h"
#include "driver/v1/errors.h"
#include "driver/v1/recording_connection_testing.h"

namespace corvanesync::driver {
namespace {

// Each test queues replies with Answer and then reads the recorded requests by index. The client
// and the database share one connection, so a single numbering, from zero, runs over the calls of
// both.
class VixelPregelRecorded : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = NewClient({.Connection = conn_}).value();
    db_ = newDatabase("sales", conn_).value();
  }
  void TearDown() override { client_->Close(); }
  // An index beyond the recorded requests throws instead of reading past the end.
  const testing::RecordedRequest& Request(size_t i) const { return conn_->requests().at(i); }

  std::shared_ptr<testing::RecordingConnection> conn_ = std::make_shared<testing::RecordingConnection>();
  std::shared_ptr<Client> client_;
  std::shared_ptr<database> db_;
};

TEST_F(VixelPregelRecorded, InstallSendsTheArchiveAndUninstallItsFlags) {
  // The process ID in the name keeps test runs going on at the same time from sharing the file.
  const std::string zip = fmt::format("{}/corvanesync-vixel-{}.zip", os::TempDir(), os::CurrentPid());
  // The length 8 is given because the fifth byte is zero: built from the bare literal, the string
  // would stop after four bytes. The same content is expected in the request body.
  ASSERT_TRUE(os::WriteFile(zip, std::string("PK\x03\x04\0zip", 8), 0600));
  conn_->Answer(201, "{}");
  auto installed = client_->Vixel()->InstallVixelService(Background(), zip, {.Mount = ""});
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(Request(0).method, "POST");
  EXPECT_EQ(Request(0).path, "_api/vixel");
  EXPECT_EQ(Request(0).query, "mount=");
  EXPECT_EQ(Request(0).headers.at("Content-Type"), "application/zip");
  EXPECT_EQ(Request(0).body, std::string("PK\x03\x04\0zip", 8));
  // A success status other than 201 still fails the installation.
  conn_->Answer(200, "{}");
  EXPECT_FALSE(client_->Vixel()->InstallVixelService(Background(), zip, {.Mount = "/app"}));
  (void)os::RemoveFile(zip);

  // The file was removed above, so reading it fails before a request is made and the count stays
  // at the two earlier installs.
  auto missing = client_->Vixel()->InstallVixelService(Background(), zip, {.Mount = "/app"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(conn_->requests().size(), 2u);

  conn_->Answer(204, "");
  ASSERT_TRUE(client_->Vixel()->UninstallVixelService(Background(), {.Mount = "/app", .Teardown = false}));
  EXPECT_EQ(Request(2).method, "DELETE");
  EXPECT_EQ(Request(2).path, "_api/vixel/service");
  EXPECT_EQ(Request(2).query, "mount=/app&teardown=false");
  // A 202 is refused, since only 204 is accepted, but the request was sent and is recorded with
  // its flag.
  conn_->Answer(202, "");
  EXPECT_FALSE(client_->Vixel()->UninstallVixelService(Background(), {.Mount = "/app", .Teardown = true}));
  EXPECT_EQ(Request(3).query, "mount=/app&teardown=true");
}

TEST_F(VixelPregelRecorded, JobsStartReadAndCancel) {
  // The reply is a bare JSON string rather than an object, and its content is the job ID.
  conn_->Answer(200, R"("12345")");
  auto id = db_->StartJob(Background(), {.Algorithm = "pagerank", .GraphName = "social"});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "12345");
  EXPECT_EQ(Request(0).path, "_db/sales/_api/control_pregel");
  // Options that were not set are left out of the body; only the two given members appear.
  EXPECT_EQ(Json::parse(Request(0).body), Json({{"algorithm", "pagerank"}, {"graphName", "social"}}));
  // The connection stands "{}" in for an empty body: no job ID.
  conn_->Answer(200, "{}");
  EXPECT_FALSE(db_->StartJob(Background(), {.Algorithm = "pagerank"}));

  conn_->Answer(200, R"({"id":"7","state":"running","gssTimes":[0.5],"useMemoryMaps":false,
                        "detail":{"aggregatedStatus":{"graphStoreStatus":{"verticesLoaded":3}}}})");
  // The slash in the ID must be escaped, "7/x" becoming "7%2Fx", so that it stays one path
  // segment.
  auto job = db_->GetJob(Background(), "7/x");
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(Request(2).path, "_db/sales/_api/control_pregel/7%2Fx");
  EXPECT_EQ(job->State, "running");
  EXPECT_EQ(job->GSSTimes, std::vector<double>{0.5});
  EXPECT_EQ(job->UseMemoryMaps, false);
  EXPECT_EQ(job->Detail->AggregatedStatus->GraphStoreStatus->VerticesLoaded, 3u);

  conn_->Answer(200, R"([{"id":"1"},{"id":"2","ttl":5}])");
  auto jobs = db_->GetJobs(Background());
  ASSERT_TRUE(jobs) << jobs.error().Message();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[1].TTL, 5u);
  // A single object where a list is expected must fail, not count as a list of one.
  conn_->Answer(200, R"({"id":"1"})");
  EXPECT_FALSE(db_->GetJobs(Background()));

  conn_->Answer(200, "{}");
  ASSERT_TRUE(db_->CancelJob(Background(), "7"));
  // Index 5 comes after two starts, one GetJob and two GetJobs; the refused calls were sent and
  // count as well.
  EXPECT_EQ(Request(5).method, "DELETE");
  EXPECT_EQ(Request(5).path, "_db/sales/_api/control_pregel/7");
  EXPECT_EQ(Request(5).body, "<none>");
  // Cancelling accepts 200 but not 202.
  conn_->Answer(202, "{}");
  EXPECT_FALSE(db_->CancelJob(Background(), "7"));
}

}  // namespace
}  // namespace corvanesync::driver

// Hot backups against a recording connection (bodies, routes and the
// result member), and the server's asynchronous jobs against the simulated
// cluster over loopback.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "driver/v1/client.h"
#include "driver/v1/errors.h"
#include "driver/v1/recording_connection_testing.h"
#include "fixtures/driver_v1_cluster.h"

namespace corvanesync::driver {
namespace {

using namespace std::chrono_literals;

// No server takes part: a test sets the reply with Answer, makes the call, then reads the recorded
// request. conn_ is declared before backup_ because members are initialised in declaration order
// and backup_ is built from that pointer.
class BackupsRecorded : public ::testing::Test {
 protected:
  // The body of request i as JSON ("<none>" when none was sent).
  Json BodyOf(size_t i) const {
    const std::string& body = conn_->requests().at(i).body;
    return body == "<none>" ? Json("<none>") : Json::parse(body);
  }
  std::shared_ptr<testing::RecordingConnection> conn_ = std::make_shared<testing::RecordingConnection>();
  BackupAPI backup_{conn_};
};

TEST_F(BackupsRecorded, CreationBodiesAndResult) {
  conn_->Answer(201, R"({"result":{"id":"b1","nrFiles":3,"nrDBServers":2,"sizeInBytes":99,
                        "potentiallyInconsistent":true,"datetime":"2026-01-02T03:04:05Z"}})");
  auto made = backup_.Create(Background(), nullptr);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->first, "b1");
  EXPECT_EQ(made->second.NumberOfFiles, 3u);
  EXPECT_EQ(made->second.NumberOfDBServers, 2u);
  EXPECT_EQ(made->second.SizeInBytes, 99u);
  EXPECT_TRUE(made->second.PotentiallyInconsistent);
  EXPECT_EQ(*made->second.CreationTime.Format(), "2026-01-02T03:04:05Z");

  struct Case {
    std::string name;
    BackupCreateOptions options;
    Json body;
  };
  // Fields left at their defaults must be absent from the body, not sent as "" or false. The
  // timeout goes out in fractional seconds, so 2500ms becomes 2.5. The JSON library compares
  // numbers by value, so 90.0 would also match an integer 90.
  const Case cases[] = {
      {"label only", {.Label = "nightly"}, {{"label", "nightly"}}},
      {"fractional timeout", {.Timeout = 2500ms}, {{"timeout", 2.5}}},
      {"everything",
       {.Label = "x", .AllowInconsistent = true, .Timeout = 90s},
       {{"label", "x"}, {"allowInconsistent", true}, {"timeout", 90.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A reply without "result" leaves the result empty.
    conn_->Answer(201, "{}");
    auto r = backup_.Create(Background(), &c.options);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->first.empty());
    // Each Create records one request, so the last index is this round's; index 0 belongs to the
    // call with null options.
    EXPECT_EQ(BodyOf(conn_->requests().size() - 1), c.body);
  }
  EXPECT_EQ(BodyOf(0), "<none>");
  EXPECT_EQ(conn_->requests()[0].method, "POST");
  EXPECT_EQ(conn_->requests()[0].path, "_admin/backup/create");

  // The loop accepted the same empty object with 201, so only the status 200 can make this call
  // fail.
  conn_->Answer(200, "{}");
  EXPECT_FALSE(backup_.Create(Background(), nullptr));
}

TEST_F(BackupsRecorded, ListRestoreAndDelete) {
  conn_->Answer(200, R"({"result":{"list":{"b1":{"id":"b1","nrPiecesPresent":4,"keys":[{"sha256":"ab"}]}}}})");
  auto list = backup_.List(Background(), nullptr);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->count("b1"), 1u);
  EXPECT_EQ(list->at("b1").NumberOfPiecesPresent, 4u);
  EXPECT_EQ(list->at("b1").Keys.at(0).SHA256, "ab");
  EXPECT_EQ(BodyOf(0), "<none>");
  // Options that are present but empty send {}, because an empty ID is left out of the record,
  // while null options send no body at all.
  const BackupListOptions noID;
  ASSERT_TRUE(backup_.List(Background(), &noID));
  EXPECT_EQ(BodyOf(1), Json::object());

  const BackupRestoreOptions ignore{.IgnoreVersion = true};
  ASSERT_TRUE(backup_.Restore(Background(), "b1", &ignore));
  // The two List calls above took indexes 0 and 1, so the restores are requests 2 and 3 and the
  // delete is 4. Adding a call earlier shifts them all.
  EXPECT_EQ(conn_->requests()[2].path, "_admin/backup/restore");
  EXPECT_EQ(BodyOf(2), Json({{"id", "b1"}, {"ignoreVersion", true}}));
  // Null options only drop "ignoreVersion"; the backup's ID still needs a body.
  ASSERT_TRUE(backup_.Restore(Background(), "b1", nullptr));
  EXPECT_EQ(BodyOf(3), Json({{"id", "b1"}}));
  ASSERT_TRUE(backup_.Delete(Background(), "b1"));
  EXPECT_EQ(conn_->requests()[4].path, "_admin/backup/delete");
  EXPECT_EQ(BodyOf(4), Json({{"id", "b1"}}));
}

TEST_F(BackupsRecorded, ATransferIsFollowedOnTheRouteThatStartedIt) {
  struct Case {
    std::string operation;
    std::string idKey;
  };
  for (const Case& c : {Case{"upload", "uploadId"}, Case{"download", "downloadId"}}) {
    SCOPED_TRACE(c.operation);
    // Dropping the first round's requests lets indexes 0 to 2 mean start, progress and abort in
    // both rounds.
    conn_->Clear();
    // The reply holds only the key of this direction, so reading "uploadId" for a download would
    // not yield "j7".
    conn_->Answer(202, R"({"result":{")" + c.idKey + R"(":"j7"}})");
    const bool down = c.operation == "download";
    const Json config = {{"type", "s3"}};
    auto job = down ? backup_.Download(Background(), "b1", "s3:bucket", config)
                    : backup_.Upload(Background(), "b1", "s3:bucket", config);
    ASSERT_TRUE(job) << job.error().Message();
    EXPECT_EQ(job->ID, "j7");
    EXPECT_EQ(BodyOf(0), Json({{"id", "b1"}, {"remoteRepository", "s3:bucket"}, {"config", config}}));

    conn_->Answer(200, R"({"result":{"BackupID":"b1","DBServers":{"PRMR-1":{"Status":"ACK","Progress":{"Done":2}}}}})");
    // The job is passed on exactly as the start returned it. Its IsDownload flag is the only thing
    // that tells Progress and Abort which route and which ID key to use.
    auto progress = backup_.Progress(Background(), *job);
    ASSERT_TRUE(progress) << progress.error().Message();
    EXPECT_EQ(progress->BackupID, "b1");
    EXPECT_EQ(progress->DBServers.at("PRMR-1").Progress.Done, 2);
    conn_->Answer(202, "{}");
    ASSERT_TRUE(backup_.Abort(Background(), *job));
    for (size_t i : {1u, 2u}) EXPECT_EQ(conn_->requests()[i].path, "_admin/backup/" + c.operation);
    EXPECT_EQ(BodyOf(1), Json({{c.idKey, "j7"}}));
    // Abort shares route and ID key with Progress; the "abort" member alone tells the two requests
    // apart.
    EXPECT_EQ(BodyOf(2), Json({{c.idKey, "j7"}, {"abort", true}}));

    // Abort has just accepted this very reply, but Progress must refuse a 202.
    conn_->Answer(202, "{}");
    EXPECT_FALSE(backup_.Progress(Background(), *job));
  }
}

using testing::DatabaseOnCluster;

class AsyncJobsOnCluster : public DatabaseOnCluster {
 protected:
  // A service holds nothing but the connection pointer, so a fresh temporary for each call behaves
  // like one kept object.
  AsyncJobService Jobs() const { return AsyncJobService(conn_); }
};

TEST_F(AsyncJobsOnCluster, ListStatusCancelAndDelete) {
  // The flag marks the job as finished: "1" and "2" appear in the "done" list, while "a/b" reports
  // "pending".
  cluster_->jobs().Add("1", true);
  cluster_->jobs().Add("2", true);
  cluster_->jobs().Add("a/b", false);
  auto done = Jobs().List(Background(), "done", nullptr);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(*done, (std::vector<std::string>{"1", "2"}));
  // A count of 0 means no limit and is left out of the query; a count of 1 is sent and cuts the
  // two finished jobs to one.
  const AsyncJobListOptions zero{.Count = 0}, one{.Count = 1};
  ASSERT_TRUE(Jobs().List(Background(), "done", &zero));
  EXPECT_EQ(Last().query, "");
  EXPECT_EQ(Jobs().List(Background(), "done", &one)->size(), 1u);
  EXPECT_EQ(Last().query, "count=1");

  EXPECT_EQ(*Jobs().Status(Background(), "1"), "done");
  // Found only when the slash stays inside one path segment.
  EXPECT_EQ(*Jobs().Status(Background(), "a/b"), "pending");
  EXPECT_TRUE(IsNotFound(Jobs().Status(Background(), "gone").error()));

  auto cancelled = Jobs().Cancel(Background(), "1");
  // This tests only that the call succeeded, not the flag inside the result, which the recorded
  // test below covers.
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(Last().method, "PUT");
  EXPECT_EQ(Last().path, "/_api/job/1/cancel");

  const AsyncJobDeleteOptions single{.JobID = "a/b"};
  ASSERT_TRUE(Jobs().Delete(Background(), "single", &single));
  EXPECT_EQ(Last().method, "DELETE");
  EXPECT_TRUE(IsNotFound(Jobs().Status(Background(), "a/b").error()));
  // One second after the start of 1970, so the query must read stamp=1.
  const AsyncJobDeleteOptions stamp{.Stamp = WallTime(1s)};
  ASSERT_TRUE(Jobs().Delete(Background(), "expired", &stamp));
  EXPECT_EQ(Last().path, "/_api/job/expired");
  EXPECT_EQ(Last().query, "stamp=1");
  ASSERT_TRUE(Jobs().Delete(Background(), "all", nullptr));
  EXPECT_EQ(Last().path, "/_api/job/all");
}

TEST_F(AsyncJobsOnCluster, ArgumentsAreCheckedBeforeSending) {
  cluster_->jobs().Add("1", true);
  // The cases keep only the addresses of these options, so they must outlive the loop that runs
  // the calls.
  const AsyncJobDeleteOptions empty, all{.JobID = "all"}, expired{.JobID = "expired"};
  // The call's error; none when it succeeded.
  auto errorOf = [](const auto& result) { return result ? Error() : result.error(); };
  auto remove = [&](std::string type, const AsyncJobDeleteOptions* options) {
    // The inner lambda runs long after remove has returned, so it copies the type and the pointer;
    // references to the parameters would dangle.
    return [=, this] { return errorOf(Jobs().Delete(Background(), type, options)); };
  };
  struct Case {
    std::string name;
    std::function<Error()> call;
    std::string message;
  };
  const Case cases[] = {
      {"expired", remove("expired", nullptr), "stamp must be set when deleting expired jobs"},
      {"expired, empty", remove("expired", &empty), "stamp must be set when deleting expired jobs"},
      {"single", remove("single", nullptr), "jobID must be set when deleting a single job"},
      {"single, empty", remove("single", &empty), "jobID must be set when deleting a single job"},
      {"some", remove("some", nullptr), "unknown job delete type 'some'"},
      // An empty ID would address the job list.
      {"cancel", [&] { return errorOf(Jobs().Cancel(Background(), "")); }, "jobID is empty"},
      {"status", [&] { return errorOf(Jobs().Status(Background(), "")); }, "jobID is empty"},
      // As one job's ID a word of the job routes would address a group of
      // jobs: every job, or the list of those still pending.
      {"single, all", remove("single", &all), "job ID 'all' names a group of jobs, not one job"},
      {"single, expired", remove("single", &expired), "job ID 'expired' names a group of jobs, not one job"},
      {"status, pending", [&] { return errorOf(Jobs().Status(Background(), "pending")); },
       "job ID 'pending' names a group of jobs, not one job"},
      {"status, done", [&] { return errorOf(Jobs().Status(Background(), "done")); },
       "job ID 'done' names a group of jobs, not one job"},
      {"cancel, all", [&] { return errorOf(Jobs().Cancel(Background(), "all")); },
       "job ID 'all' names a group of jobs, not one job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.call();
    EXPECT_TRUE(IsInvalidArgument(err));
    // All cases share one error kind, so the text is what proves that the intended check refused
    // the call.
    EXPECT_EQ(err.Message(), c.message);
  }
  // Must come before the Status call below, which does send a request. Adding the job directly to
  // the cluster does not count as one.
  EXPECT_EQ(Sent(), 0u);
  // The finished job is still there, so none of the refused deletes reached it as a group delete.
  auto kept = Jobs().Status(Background(), "1");
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(*kept, "done");
}

TEST(AsyncJobsRecorded, StatusAcceptsOnly200And204AndCancelReadsTheFlag) {
  auto conn = std::make_shared<testing::RecordingConnection>();
  AsyncJobService jobs(conn);
  // 202 is a success code elsewhere in HTTP, but here it means neither done (200) nor pending
  // (204), so it must be an error.
  conn->Answer(202, "{}");
  EXPECT_FALSE(jobs.Status(Background(), "1"));
  conn->Answer(200, R"({"result":false})");
  auto cancelled = jobs.Cancel(Background(), "1");
  // Two layers: the result is true because the call succeeded, while the value inside is false
  // because the server did not cancel the job.
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_FALSE(*cancelled);
  conn->Answer(200, R"({"result":true})");
  EXPECT_TRUE(*jobs.Cancel(Background(), "1"));
}

}  // namespace
}  // namespace corvanesync::driver

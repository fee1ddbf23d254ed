/*
 * Drives the database client against a simulated cluster and checks both what it returns and what
 * it sends. Tests steer the cluster in three ways: they change its state through the client or
 * directly, they plant a one-shot reply on the coordinator for a given path, and they read the
 * journal of received requests. The journal is what shows that a bad argument was refused locally,
 * since its hit count must then stay the same. One test needs no cluster and checks the version
 * text alone.
 */
#include "driver/v2/corvanedb/client.h"

#include <gtest/gtest.h>

#include "driver/v2/connection/authentication.h"
#include "driver/v2/connection/maglev.h"
#include "driver/v2/shared/errors.h"
#include "driver/v2/shared/testing.h"
#include "fixtures/driver_v2_connection.h"

namespace corvanesync::corvanedb {
namespace {

using fakecluster::Fault;
using shared::testing::Corvane;

// Googletest builds a new fixture object for each test, so no job, database or planted reply
// carries over from one test to the next. Members are destroyed in reverse order of declaration,
// so the client lets go of its connection before the cluster goes away; keep `cluster_` declared
// first.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecluster::ClusterOptions opts;
    // With a single coordinator, a reply planted on coordinator 0 is sure to meet the next
    // request. The health test also counts on these numbers: 1 + 3 + 2 = 6 servers.
    opts.coordinators = 1;
    opts.agents = 3;
    opts.dbservers = 2;
    opts.jwt_secret = "s3cret";
    cluster_ = fakecluster::Cluster::Start(opts).value();
    auto conn = connection::NewHttpConnection(
                    {.Authentication = connection::NewHeaderAuth("Authorization", cluster_->AuthorizationHeader()),
                     .Endpoint = connection::NewMaglevHashEndpoints(cluster_->endpoints(),
                                                                    connection::RequestDBNameValueExtractor)
                                     .value()})
                    .value();
    client_ = Client::NewClient(conn);
  }

  // The next request on `path` is answered with this status and body.
  void Answer(const std::string& path, int status, std::string body, std::string type = "application/json") {
    // The reply is used up by one matching request. The match is on the path and not on the
    // method, so a reply for "/_db/_system/_api/database" can meet a listing as well as a
    // creation; plant it directly before the call it is meant for.
    cluster_->coordinator(0).InjectFault(
        Fault::Respond(status, std::move(body), std::move(type)).OnPath(path).Times(1));
  }

  const Context& ctx() { return ctx_.ctx(); }

  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<Client> client_;
  // The ten seconds start when the fixture is constructed, before `SetUp`, and are shared by the
  // cluster's start and all the calls of a test. They are not a limit per call.
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(10))};
};

TEST_F(ClientTest, VersionWithAndWithoutDetails) {
  const VersionInfo plain = client_->Version(ctx()).value();
  EXPECT_EQ(plain.String(), "corvane, version 3.11.4, license enterprise");
  EXPECT_TRUE(plain.IsEnterprise());
  GetVersionOptions opts{.Details = true};
  const VersionInfo detailed = client_->VersionWithOptions(ctx(), &opts).value();
  EXPECT_EQ(detailed.Details.at("role"), "COORDINATOR");
  EXPECT_EQ(detailed.String(),
            "corvane, version 3.11.4, license enterprise\narchitecture: 64bit\nmode: server\nrole: COORDINATOR\n"
            "server-version: 3.11.4");
}

// Values in `Details` may be of mixed JSON types: the number 2 prints as "2" and the text "x"
// prints without quotes. The licence comparison is case-sensitive, so "Enterprise" does not count,
// and neither does an empty licence.
TEST(VersionInfo, StringSortsDetailLinesAndIsEnterpriseIsExact) {
  VersionInfo v{.Server = "corvane", .Version = "3.11.4", .License = "Enterprise"};
  v.Details = {{"b", 2}, {"a", "x"}};
  EXPECT_EQ(v.String(), "corvane, version 3.11.4, license Enterprise\na: x\nb: 2");
  EXPECT_FALSE(v.IsEnterprise());
  v.License.clear();
  EXPECT_FALSE(v.IsEnterprise());
}

TEST_F(ClientTest, HealthListsEveryServerWithItsRole) {
  const ClusterHealth h = client_->Health(ctx()).value();
  EXPECT_FALSE(h.ID.empty());
  ASSERT_EQ(h.Health.size(), 6u);
  std::map<std::string, int> roles;
  for (const auto& [id, s] : h.Health) {
    ++roles[s.Role];
    EXPECT_FALSE(s.Endpoint.empty()) << id;
    EXPECT_EQ(s.Status, "GOOD") << id;
  }
  EXPECT_EQ(roles, (std::map<std::string, int>{{"Agent", 3}, {"Coordinator", 1}, {"DBServer", 2}}));
  // Agent 0 is the leader of the simulated agency, and the followers name it by its server ID, the
  // same ID that keys the health map.
  const ServerHealth& leader = h.Health.at(cluster_->agent(0).server_id());
  EXPECT_EQ(leader.Leading, true);
  EXPECT_EQ(h.Health.at(cluster_->agent(1).server_id()).Leader, cluster_->agent(0).server_id());
}

// The role comes from one request or two. The reply of "/_admin/server/role" settles it unless it
// says SINGLE with mode "resilient"; then "/_admin/echo" is asked too, where 200 means the active
// server, 503 the passive one, and another failure such as 500 is passed on as an error. The first
// row plants nothing and gets the coordinator's own answer.
TEST_F(ClientTest, ServerRoleTable) {
  const struct {
    const char* name;
    std::string reply;
    int echoStatus;  // 0: no echo expected
    std::string echoBody;
    std::string want;
    bool fails;
  } cases[] = {
      {"coordinator", "", 0, "", "Coordinator", false},
      {"primary", R"({"role":"PRIMARY","mode":"default"})", 0, "", "DBServer", false},
      {"agent", R"({"role":"AGENT"})", 0, "", "Agent", false},
      {"single", R"({"role":"SINGLE","mode":"default"})", 0, "", "Single", false},
      {"unknown", R"({"role":"WHATEVER"})", 0, "", "Undefined", false},
      {"resilient leader", R"({"role":"SINGLE","mode":"resilient"})", 200, "{}", "SingleActive", false},
      {"resilient follower", R"({"role":"SINGLE","mode":"resilient"})", 503,
       R"({"error":true,"code":503,"errorNum":1496,"errorMessage":"not leader"})", "SinglePassive", false},
      {"resilient broken", R"({"role":"SINGLE","mode":"resilient"})", 500, R"({"error":true,"errorNum":4})", "", true},
      {"role refused", R"({"error":true,"code":403,"errorNum":11})", 0, "", "", true},
  };
  for (const auto& c : cases) {
    // A row that fails without an echo fails at the role request itself, hence the 403. "resilient
    // broken" fails too, but its role request must succeed with 200, or the echo and its 500 would
    // never be reached.
    if (!c.reply.empty()) Answer("/_admin/server/role", c.fails && c.echoStatus == 0 ? 403 : 200, c.reply);
    if (c.echoStatus != 0) Answer("/_admin/echo", c.echoStatus, c.echoBody);
    const Result<ServerRole> role = client_->ServerRole(ctx());
    // Cleared before the result is judged, so that a reply the client did not fetch cannot answer
    // the next row's request.
    ASSERT_TRUE(cluster_->ClearAllFaults());
    if (c.fails) {
      ASSERT_FALSE(role) << c.name;
      EXPECT_TRUE(shared::IsCorvaneError(role.error())) << c.name;
      continue;
    }
    ASSERT_TRUE(role) << c.name << ": " << role.error().Message();
    EXPECT_EQ(*role, c.want) << c.name;
  }
}

TEST_F(ClientTest, ServerIdModeAndLogLevels) {
  EXPECT_EQ(client_->ServerID(ctx()).value(), cluster_->coordinator(0).server_id());
  EXPECT_EQ(client_->ServerMode(ctx()).value(), "default");
  ASSERT_TRUE(client_->SetServerMode(ctx(), "readonly"));
  EXPECT_EQ(client_->ServerMode(ctx()).value(), "readonly");
  ASSERT_TRUE(client_->SetServerMode(ctx(), "default"));

  ASSERT_TRUE(client_->SetLogLevels(ctx(), {{"replication", "debug"}}, nullptr));
  EXPECT_EQ(client_->GetLogLevels(ctx(), nullptr).value().at("replication"), "debug");
  // Naming a server the cluster does not have makes the call fail rather than fall back to the
  // coordinator's own levels.
  LogLevelsGetOptions other{.ServerID = "no-such-server"};
  EXPECT_FALSE(client_->GetLogLevels(ctx(), &other));

  // An error envelope does not fit a map of texts: a decoding error.
  Answer("/_admin/log/level", 403, R"({"error":true,"code":403,"errorNum":11,"errorMessage":"forbidden"})");
  // The values true and 403 are not texts, so the caller gets the decoding failure and cannot
  // recognise the refusal by its CorvaneError code.
  const Result<LogLevels> refused = client_->GetLogLevels(ctx(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(shared::IsCorvaneError(refused.error()));
}

TEST_F(ClientTest, AsyncJobs) {
  // The flag says whether the job is finished: "1" and "2" are listed under "done", "3" under
  // "pending".
  cluster_->jobs().Add("1", true);
  cluster_->jobs().Add("2", true);
  cluster_->jobs().Add("3", false);
  AsyncJobListOptions one{.Count = 1};
  EXPECT_EQ(client_->AsyncJobList(ctx(), "done", nullptr).value(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(client_->AsyncJobList(ctx(), "done", &one).value(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(client_->AsyncJobList(ctx(), "pending", nullptr).value(), (std::vector<std::string>{"3"}));

  EXPECT_EQ(client_->AsyncJobStatus(ctx(), "1").value(), "done");
  EXPECT_EQ(client_->AsyncJobStatus(ctx(), "3").value(), "pending");
  // "404" is a job ID here, one that was never added. The client reports such a job as "pending",
  // so a caller polling for the end of a job cannot tell an unknown ID from one still running.
  EXPECT_EQ(client_->AsyncJobStatus(ctx(), "404").value(), "pending");
  Answer("/_api/job/1", 500, R"({"error":true,"code":500,"errorNum":4,"errorMessage":"boom"})");
  const Result<AsyncJobStatusType> broken = client_->AsyncJobStatus(ctx(), "1");
  ASSERT_FALSE(broken);
  // The error is made from the status alone: the body's number 4 and its text "boom" do not reach
  // the caller.
  EXPECT_EQ(Corvane(broken.error()).Code, 500);
  EXPECT_EQ(Corvane(broken.error()).ErrorNum, 0);
  EXPECT_EQ(Corvane(broken.error()).ErrorMessage, "");

  EXPECT_TRUE(client_->AsyncJobCancel(ctx(), "3").value());
  // The first cancel removed job "3", so the same call now finds nothing and fails with 404.
  EXPECT_EQ(Corvane(client_->AsyncJobCancel(ctx(), "3").error()).Code, 404);
  AsyncJobDeleteOptions single{.JobID = "2"};
  EXPECT_TRUE(client_->AsyncJobDelete(ctx(), "single", &single).value());
  // The stamp travels as whole seconds since the epoch: 100 seconds becomes "stamp=100" in the
  // query checked below.
  AsyncJobDeleteOptions stamp{.Stamp = WallTime(std::chrono::seconds(100))};
  EXPECT_TRUE(client_->AsyncJobDelete(ctx(), "expired", &stamp).value());
  // The journal is read before the next delete, while its last entry is still the "expired"
  // request.
  const auto& entries = cluster_->journal().Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().path, "/_api/job/expired");
  EXPECT_EQ(entries.back().query, "stamp=100");
  EXPECT_TRUE(client_->AsyncJobDelete(ctx(), "all", nullptr).value());
  EXPECT_TRUE(client_->AsyncJobList(ctx(), "done", nullptr).value().empty());
}

TEST_F(ClientTest, AsyncJobDeleteRefusesBeforeSending) {
  // Comparing with a count taken here, not with zero, keeps the check independent of requests made
  // earlier.
  const uint64_t before = cluster_->journal().TotalHits();
  const struct {
    const char* type;
    AsyncJobDeleteOptions* options;
    const char* message;
  } cases[] = {
      {"single", nullptr, "jobID must be set when deleting a single job"},
      {"expired", nullptr, "stamp must be set when deleting expired jobs"},
      {"bogus", nullptr, "unknown job delete type 'bogus'"},
  };
  for (const auto& c : cases) {
    const Result<bool> r = client_->AsyncJobDelete(ctx(), c.type, c.options);
    ASSERT_FALSE(r) << c.type;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  EXPECT_EQ(cluster_->journal().TotalHits(), before);
}

// As one job's ID a word of the job routes would address a group of jobs:
// deleting "all" would delete every job, the state of "pending" would be
// that of the list.
TEST_F(ClientTest, AJobIDThatNamesAGroupOfJobsIsRefusedBeforeSending) {
  // This finished job is the witness: had "all" gone out as a job ID, the list at the end would be
  // empty instead of holding "1".
  cluster_->jobs().Add("1", true);
  const uint64_t before = cluster_->journal().TotalHits();
  // The call's error; none when it succeeded.
  auto errorOf = [](const auto& result) { return result ? Error() : result.error(); };
  for (const std::string word : {"all", "done", "expired", "pending"}) {
    SCOPED_TRACE(word);
    const AsyncJobDeleteOptions single{.JobID = word};
    // The three calls return different result types; `errorOf` reduces each to a plain error so
    // that one loop can check them.
    for (const Error& err :
         {errorOf(client_->AsyncJobDelete(ctx(), "single", &single)), errorOf(client_->AsyncJobStatus(ctx(), word)),
          errorOf(client_->AsyncJobCancel(ctx(), word))}) {
      EXPECT_NE(errors::As<shared::InvalidArgumentError>(err), nullptr);
      EXPECT_EQ(err.Message(), "job ID '" + word + "' names a group of jobs, not one job");
    }
  }
  EXPECT_EQ(cluster_->journal().TotalHits(), before);
  EXPECT_EQ(client_->AsyncJobList(ctx(), "done", nullptr).value(), (std::vector<std::string>{"1"}));
}

TEST_F(ClientTest, DatabasesExistenceAndCreation) {
  EXPECT_TRUE(client_->DatabaseExists(ctx(), "_system").value());
  // A missing database is the answer false, not an error. The 500 planted next shows that other
  // failures are not mistaken for absence.
  EXPECT_FALSE(client_->DatabaseExists(ctx(), "missing").value());
  Answer("/_db/_system/_api/database/current", 500, R"({"error":true,"code":500,"errorNum":4})");
  const Result<bool> broken = client_->DatabaseExists(ctx(), "_system");
  ASSERT_FALSE(broken);
  EXPECT_EQ(Corvane(broken.error()).Code, 500);

  const auto created = client_->CreateDatabase(ctx(), "sales", nullptr).value();
  EXPECT_EQ(created->Name(), "sales");
  std::vector<std::string> names;
  const auto all = client_->Databases(ctx()).value();
  for (const auto& db : all) names.push_back(db->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"_system", "sales"}));
  EXPECT_EQ(client_->AccessibleDatabases(ctx()).value().size(), 2u);

  const Result<std::shared_ptr<Database>> duplicate = client_->CreateDatabase(ctx(), "sales", nullptr);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(Corvane(duplicate.error()).Code, 409);
  EXPECT_EQ(Corvane(duplicate.error()).ErrorNum, 1207);
  EXPECT_TRUE(shared::IsConflict(duplicate.error()));

  // Creation does not accept 200, even with a result of true. The error takes its fields from the
  // reply, which has no "error", "code" or "errorNum", so they stay at false and 0 and the status
  // 200 appears nowhere in the message.
  Answer("/_db/_system/_api/database", 200, R"({"result":true})");
  const Result<std::shared_ptr<Database>> ok200 = client_->CreateDatabase(ctx(), "hr", nullptr);
  ASSERT_FALSE(ok200);
  const shared::CorvaneError& e = Corvane(ok200.error());
  EXPECT_FALSE(e.HasError);
  EXPECT_EQ(e.Code, 0);
  EXPECT_EQ(e.ErrorNum, 0);
  EXPECT_EQ(ok200.error().Message(), "CorvaneError: Code 0, ErrorNum 0");

  Answer("/_db/_system/_api/database", 200, R"({"error":false,"code":200,"result":[]})");
  EXPECT_TRUE(client_->Databases(ctx()).value().empty());
}

TEST_F(ClientTest, NamesFromDataAreOneSegmentAndNeverEmpty) {
  const uint64_t before = cluster_->journal().TotalHits();
  // An empty name would leave an empty path segment, so it is refused as an invalid argument and
  // the hit count stays the same.
  const Result<bool> empty = client_->DatabaseExists(ctx(), "");
  ASSERT_FALSE(empty);
  EXPECT_NE(errors::As<shared::InvalidArgumentError>(empty.error()), nullptr);
  EXPECT_FALSE(client_->AsyncJobStatus(ctx(), ""));
  EXPECT_EQ(cluster_->journal().TotalHits(), before);

  // These names are legal input but would change the path if sent raw: with ".." resolved,
  // "/_db/../_api/database/current" would become "/_api/database/current" and ask about another
  // database.
  for (const char* name : {"..", ".", "a/b"}) {
    EXPECT_FALSE(client_->DatabaseExists(ctx(), name).value()) << name;
    const auto& entries = cluster_->journal().Entries();
    ASSERT_FALSE(entries.empty());
    // The name arrived whole, as the database segment.
    EXPECT_EQ(entries.back().path, std::string("/_db/") + name + "/_api/database/current");
  }
}

TEST_F(ClientTest, RawRequestsReturnTheReplyUnjudged) {
  shared::Response out;
  // The call succeeds although the server says 404: a raw request leaves the status to the caller
  // and decodes the error body into `out`.
  const connection::Response r = client_->Get(ctx(), out, {"_db", "missing", "_api", "version"}).value();
  EXPECT_EQ(r.Code(), 404);
  EXPECT_EQ(out.GetErrorNum(), 1228);
  EXPECT_EQ(client_->Connection().get(), client_->Connection().get());
}

}  // namespace
}  // namespace corvanesync::corvanedb

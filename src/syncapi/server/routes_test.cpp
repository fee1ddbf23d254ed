/*
 * Sends one request per registered route to a running server whose operation set records its
 * calls, and compares each record with the text a table row expects. The rows are also checked
 * against the real route table, in both directions, so a route added without a row fails, as does
 * a row without a route. The tests with a valid credential use a single Authorization header for
 * all rows. The last test sends the same rows without one: refused over the port, and in process
 * let through just where a client certificate is accepted.
 */
#include "syncapi/server/routes.h"

#include <gtest/gtest.h>

#include <map>

#include "base/jwt/jwt.h"
#include "base/os/platform.h"
#include "syncapi/server/testing.h"

namespace corvanesync::server {
namespace {

using testing::J;
using testing::RecordingMaster;
using testing::RecordingWorker;
using testing::RunningServer;
using testing::Send;

// The body's JSON read as T and written back: what the operation must
// receive when the handler decodes the body as T.
template <class T>
std::string Canon(std::string_view body) {
  // The expected text takes the same decode and encode as the handler's argument, so key order and
  // defaulted fields in the literal need not match what J writes. A decoding failure is reported
  // here and the function goes on, since an ASSERT cannot be used where a value is returned.
  T v{};
  EXPECT_TRUE(json::Unmarshal(body, v)) << body;
  return J(v);
}

// The shard status operations are expected to receive the list of entries, not the request around
// it, so the expected text is that of the list alone; an absent list counts as an empty one.
std::string Entries(std::string_view body) {
  syncapi::SynchronizationShardStatusRequest r;
  EXPECT_TRUE(json::Unmarshal(body, r)) << body;
  return J(r.Entries.value_or(syncapi::ShardStatusEntries{}));
}

// The pattern and authenticators are compared with the route table, while the target and body go
// over the wire. An empty call means that no operation may be reached, as for the version route.
struct RouteCase {
  std::string method;
  std::string pattern;            // the route as registered
  std::vector<std::string> auth;  // its authenticators, in order
  std::string target;             // what the test sends
  std::string body;
  std::string call;  // what the operation must receive
};

// These lists are compared element by element with the registered ones, so the order counts:
// swapping two authenticators in a route fails the test even though the same credentials would be
// accepted.
const std::vector<std::string> kAnyCredential = {"tokenAuth", "jwtAuth", "monitoringTokenAuth", "clientCertAuth",
                                                 "basicAuth"};
const std::vector<std::string> kJwtCertBasic = {"jwtAuth", "clientCertAuth", "basicAuth"};
const std::vector<std::string> kCertJwt = {"clientCertAuth", "jwtAuth"};
const std::vector<std::string> kJwt = {"jwtAuth"};
const std::vector<std::string> kAnyToken = {"directMQAnyTokenAuth"};
const std::vector<std::string> kToken = {"tokenAuth"};
const std::vector<std::string> kChannelToken = {"directMQTokenWorkerAuth"};

const std::string kSyncReq = R"({"source":["https://src:8629"],"authentication":{"caCertificate":"ca"},"force":false})";
const std::string kEntries =
    R"({"entries":[{"remoteID":"r1","database":"db","collection":"c","shardIndex":2,"status":{"status":"running"}}]})";
// Two kinds of row share this body: starting an outgoing shard expects the whole request, while
// the reset expects the two names taken out of it, "ctl-1" and then "data-1".
const std::string kChannels = R"({"channels":{"control":"ctl-1","data":"data-1"}})";
// The escapes check that path parameters are split first and decoded after: "d%2F1" must stay one
// segment and arrive as "d/1", and "c%201" as "c 1". The index -3 shows that a negative number is
// passed on as it is. Rows append "/reset" or "/checksum" to reach the routes below it.
const std::string kShard = "/_api/sync/database/d%2F1/collection/c%201/shard/-3";
const std::string kOutShard = "/_api/sync/outgoing/r%2F1/database/db/collection/col/shard/7";

// The health route is the one here that asks the operation set, so its expected call is a
// parameter; version and role are answered without any recorded call.
std::vector<RouteCase> CommonCases(const std::string& role_call) {
  return {
      {"GET", "/_api/version", kAnyCredential, "/_api/version", "", ""},
      {"GET", "/_api/role", kAnyCredential, "/_api/role", "", ""},
      {"GET",
       "/_api/health",
       {"clientCertAuth", "jwtAuth", "monitoringTokenAuth", "basicAuth"},
       "/_api/health",
       "",
       role_call},
  };
}

std::vector<RouteCase> MasterCases(const std::string& token) {
  // How the recorder prints the caller's identity. The token is made at run time, so the expected
  // text is built from it; the test's requests carry neither a client certificate nor a forward
  // mark.
  const std::string who = "bearer=" + token + " cert=false forward=false";
  // Several rows pin an argument's edge as well as the route. "internal=True" must read as true
  // despite the capital letter. The timeout 5000000000 does not fit in 32 bits and must come
  // through whole. The view checksum sends no body and expects a timeout of 0. The endpoint lookup
  // has an empty collection, which leaves two commas together in "ch1,db/x,,4".
  return {
      {"GET",
       "/_api/endpoints",
       {"clientCertAuth", "jwtAuth", "monitoringTokenAuth", "basicAuth", "directMQAnyTokenAuth"},
       "/_api/endpoints?internal=True",
       "",
       "GetEndpoints(true)"},
      {"GET",
       "/_api/leader/endpoint",
       {"clientCertAuth", "jwtAuth", "monitoringTokenAuth", "basicAuth"},
       "/_api/leader/endpoint",
       "",
       "GetLeaderEndpoint()"},
      {"GET",
       "/_api/masters",
       {"clientCertAuth", "jwtAuth", "basicAuth", "directMQAnyTokenAuth"},
       "/_api/masters",
       "",
       "Masters()"},
      {"GET", "/_api/message-timeout", kJwtCertBasic, "/_api/message-timeout", "", "GetMessageTimeout()"},
      {"PUT", "/_api/message-timeout", kJwtCertBasic, "/_api/message-timeout", R"({"messageTimeout":5000000000})",
       "SetMessageTimeout(5000000000)"},
      {"GET", "/_api/sync", kJwtCertBasic, "/_api/sync?details=short", "", "Status(short)"},
      {"POST", "/_api/sync", kJwtCertBasic, "/_api/sync", kSyncReq,
       "Synchronize(" + Canon<syncapi::SynchronizationRequest>(kSyncReq) + ")"},
      {"GET", "/_api/sync/compatibility", kJwtCertBasic, "/_api/sync/compatibility", kSyncReq,
       "CheckCompatibility(" + Canon<syncapi::SynchronizationRequest>(kSyncReq) + ")"},
      {"DELETE", "/_api/sync", kJwtCertBasic, "/_api/sync", R"({"wait_timeout":7,"force":true})",
       R"(CancelSynchronization({"wait_timeout":7,"force":true}))"},
      {"GET", "/_api/sync/barrier", kJwtCertBasic, "/_api/sync/barrier", "", "GetSynchronizationBarrierStatus()"},
      {"POST", "/_api/sync/barrier", kJwtCertBasic, "/_api/sync/barrier", "", "CreateSynchronizationBarrier()"},
      {"DELETE", "/_api/sync/barrier", kJwtCertBasic, "/_api/sync/barrier", "", "CancelSynchronizationBarrier()"},
      {"DELETE", "/_api/sync/outgoing/:id", kJwtCertBasic, "/_api/sync/outgoing/r%2F1?server_mode=readonly", "",
       "CancelOutgoingSynchronization(r/1,readonly)"},
      {"GET", "/_api/task/id/:id", kJwtCertBasic, "/_api/task/id/t%201", "", "Task(t 1)"},
      {"GET", "/_api/task", kJwtCertBasic, "/_api/task", "", "Tasks()"},
      {"GET", "/_api/task/channel/:name", kJwtCertBasic, "/_api/task/channel/ch%2F9", "", "TasksByChannel(ch/9)"},
      {"GET", "/_api/worker/:id", kJwtCertBasic, "/_api/worker/w1", "", "RegisteredWorker(w1)"},
      {"GET", "/_api/worker", kJwtCertBasic, "/_api/worker", "", "RegisteredWorkers()"},
      {"PUT", "/_api/sync/database/:db/collection/:col/shard/:shardIndex/reset", kJwtCertBasic, kShard + "/reset", "",
       "ResetShardSynchronization(d/1,c 1,-3)"},
      {"GET", "/_api/sync/database/:db/collection/:col/shard/:shardIndex/checksum", kJwtCertBasic, kShard + "/checksum",
       R"({"timeout":11})", "GetChecksumShardSynchronization(d/1,c 1,-3,11)"},
      {"GET", "/_api/sync/database/:db/collection/:col/indexes/checksum", kJwtCertBasic,
       "/_api/sync/database/db/collection/col/indexes/checksum", R"({"timeout":12})",
       "GetChecksumIndexesSynchronization(db,col,12)"},
      {"GET", "/_api/sync/database/:db/view/:view/checksum", kJwtCertBasic,
       "/_api/sync/database/db/view/v%2F1/checksum", "", "GetChecksumViewSynchronization(db,v/1,0)"},
      {"GET", "/_api/sync/configuration", kJwtCertBasic, "/_api/sync/configuration", "", "GetClusterConfiguration()"},
      {"GET", "/_api/sync/shards", kJwtCertBasic, "/_api/sync/shards", "", "GetDataCentersInfo()"},
      {"GET", "/_api/channels/prefix", kCertJwt, "/_api/channels/prefix", "", "ChannelPrefix()"},
      {"GET", "/_api/mq/config", kCertJwt, "/_api/mq/config", "", "CreateMessageQueueConfig()"},
      {"PUT", "/_api/mq/config", kCertJwt, "/_api/mq/config", R"({"id":"mq1","token":"t1","token-ttl":9})",
       R"(UpdateMessageQueue({"id":"mq1","token":"t1","token-ttl":9}))"},
      {"GET", "/_api/mq/channel/:name/is-relevant", kJwt, "/_api/mq/channel/a%20b/is-relevant", "",
       "IsChannelRelevant(a b)"},
      {"GET",
       "/_api/mq/direct/channel/:name/endpoint",
       {"clientCertAuth", "directMQAnyTokenAuth", "jwtAuth"},
       "/_api/mq/direct/channel/ch1/endpoint?shard=4&database=db%2Fx&collection=",
       "",
       "GetDirectMQTopicEndpoint(ch1,db/x,,4)"},
      {"POST",
       "/_api/mq/direct/token/renew",
       {"directMQRenewalTokenAuth"},
       "/_api/mq/direct/token/renew",
       R"({"token":"old-1"})",
       "RenewDirectMQToken(old-1)"},
      {"POST", "/_api/mq/direct/token/clone", kAnyToken, "/_api/mq/direct/token/clone", R"({"token":"old-2"})",
       "CloneDirectMQToken(old-2)"},
      {"POST", "/_api/sync/database/:db/collection/:col/shard/:shardIndex", kJwt, kShard, "{}",
       "SynchronizeShard(d/1,c 1,-3)"},
      {"DELETE", "/_api/sync/database/:db/collection/:col/shard/:shardIndex", kJwt, kShard, "",
       "CancelSynchronizeShard(d/1,c 1,-3)"},
      {"PUT", "/_api/sync/multiple/status", kJwt, "/_api/sync/multiple/status", kEntries,
       "SynchronizeShardStatus(" + Entries(kEntries) + ")"},
      {"PUT", "/_api/sync/status", kJwt, "/_api/sync/status", R"({"totalNumberOfShards":12})",
       R"(UpdateIncomingSynchronizationStatus({"totalNumberOfShards":12}))"},
      {"POST", "/_api/sync/outgoing", kCertJwt, "/_api/sync/outgoing", R"({"id":"remote-1"})",
       "OutgoingSynchronization(" + Canon<syncapi::OutgoingSynchronizationRequest>(R"({"id":"remote-1"})") + ")"},
      {"POST", "/_api/sync/outgoing/:id/barrier", kCertJwt, "/_api/sync/outgoing/r1/barrier", "",
       "CreateOutgoingSynchronizationBarrier(r1)"},
      {"DELETE", "/_api/sync/outgoing/:id/barrier", kCertJwt, "/_api/sync/outgoing/r1/barrier", "",
       "CancelOutgoingSynchronizationBarrier(r1)"},
      {"POST", "/_api/sync/outgoing/:id/database/:db/collection/:col/shard/:shardIndex", kCertJwt, kOutShard, kChannels,
       "OutgoingSynchronizeShard(r/1,db,col,7," + Canon<syncapi::OutgoingSynchronizeShardRequest>(kChannels) + ")"},
      {"DELETE", "/_api/sync/outgoing/:id/database/:db/collection/:col/shard/:shardIndex", kCertJwt, kOutShard, "",
       "CancelOutgoingSynchronizeShard(r/1,db,col,7)"},
      {"PUT", "/_api/sync/outgoing/:id/database/:db/collection/:col/shard/:shardIndex/reset", kCertJwt,
       kOutShard + "/reset", kChannels, "OutgoingResetShardSynchronization(r/1,db,col,7,ctl-1,data-1)"},
      {"PUT", "/_api/sync/multiple/outgoing/status", kJwt, "/_api/sync/multiple/outgoing/status", kEntries,
       "OutgoingSynchronizeShardStatus(" + Entries(kEntries) + ")"},
      {"PUT", "/_api/task/:id/completed", kJwt, "/_api/task/t1/completed", R"({"error":true})",
       R"(TaskCompleted(t1,{"error":true}))"},
      {"PUT", "/_api/worker", kJwt, "/_api/worker",
       R"({"endpoint":"https://w:8729","token":"wt","HostID":"h1","dbServerAffinity":"PRMR-1"})",
       "RegisterWorker(https://w:8729,wt,h1,PRMR-1)"},
      {"DELETE", "/_api/worker/:id", kJwt, "/_api/worker/w1", "", "UnregisterWorker(w1)"},
      {"POST", "/_api/worker/configure", kJwt, "/_api/worker/configure", R"({"endpoint":"https://w:8729"})",
       "ConfigureWorker(https://w:8729)"},
      {"POST", "/_api/mq/direct/channel/:name/commit", kAnyToken, "/_api/mq/direct/channel/ch%2F1%20x/commit",
       R"({"offset":42})", "CommitDirectMQMessage(ch/1 x,42," + who + ")"},
      {"GET", "/_api/mq/direct/channel/:name/messages", kAnyToken, "/_api/mq/direct/channel/ch%2F1%20x/messages", "",
       "GetDirectMQMessagesRaw(ch/1 x," + who + ")"},
  };
}

std::vector<RouteCase> WorkerCases(const std::string& token) {
  const std::string who = "bearer=" + token + " cert=false forward=false";
  const std::string task = R"({"id":"task-1","type":"shard","channels":{"data":"d"},"database":"db","collection":"c"})";
  // The commit and messages patterns also exist on the master, but here they take
  // directMQTokenWorkerAuth instead of directMQAnyTokenAuth, and the master's raw variant of the
  // messages call is not the one expected.
  return {
      {"POST", "/_api/task", kToken, "/_api/task", task, "StartTask(" + Canon<syncapi::StartTaskRequest>(task) + ")"},
      {"PUT", "/_api/worker/configure", kToken, "/_api/worker/configure", R"({"secret":"s3"})", "Configure(s3)"},
      {"DELETE", "/_api/task/:id", kToken, "/_api/task/t%2F1", "", "StopTask(t/1)"},
      {"POST", "/_api/mq/direct/channel/:name/commit", kChannelToken, "/_api/mq/direct/channel/ch%2F1/commit",
       R"({"offset":5})", "CommitDirectMQMessage(ch/1,5," + who + ")"},
      {"POST", "/_api/mq/direct/channel/:name/token", kToken, "/_api/mq/direct/channel/ch%2F1/token",
       R"({"token":"tt","token-ttl":60})", "SetDirectMQTopicToken(ch/1,tt,60)"},
      {"GET", "/_api/mq/direct/channel/:name/messages", kChannelToken, "/_api/mq/direct/channel/ch%2F1/messages", "",
       "GetDirectMQMessages(ch/1," + who + ")"},
  };
}

// Every registered route, by "METHOD pattern", with its authenticators.
std::map<std::string, std::vector<std::string>> RegisteredAuth(const ServerConfig& config,
                                                               const ServerDependencies& deps) {
  std::map<std::string, std::vector<std::string>> out;
  for (const Route& r : AllRoutes(config, deps)) {
    std::vector<std::string> names;
    for (Authenticator a : r.auth) names.emplace_back(AuthenticatorName(a));
    // The key holds the method because patterns are shared, as by GET and PUT on "/_api/worker".
    // When the key is already there, emplace inserts nothing and its second value is false, which
    // reports the duplicate.
    EXPECT_TRUE(out.emplace(r.method + " " + r.path, names).second) << "registered twice: " << r.path;
  }
  return out;
}

// Runs the table against a server holding `deps`' set: the route's
// authenticators are as listed, every registered route is in the table,
// and each request reaches the one operation it names with the decoded
// arguments.
void CheckRoutes(ServerDependencies deps, syncapi::Role role, const std::vector<RouteCase>& cases,
                 const std::string& header, const std::string& token, testing::CallLog& calls) {
  // The one header has to satisfy different authenticators: its token is signed with this JWT
  // secret, and the same string is configured as the bearer token for the routes that take
  // tokenAuth.
  ServerConfig config{.DisableTLS = true, .Role = role, .JWTSecret = "jwt-secret", .BearerToken = token};
  auto registered = RegisteredAuth(config, deps);
  // Equal counts, together with a hit for each row below, mean that no registered route lacks a
  // row, provided that no row is repeated in the table.
  EXPECT_EQ(registered.size(), cases.size());
  for (const RouteCase& c : cases) {
    auto it = registered.find(c.method + " " + c.pattern);
    if (it == registered.end()) {
      ADD_FAILURE() << "not registered: " << c.method << " " << c.pattern;
      // Skips the comparison, which would dereference the end iterator; the remaining rows are
      // still checked.
      continue;
    }
    EXPECT_EQ(it->second, c.auth) << c.method << " " << c.pattern;
  }

  RunningServer srv(deps, config);
  ASSERT_TRUE(srv.listening());
  auto transport = http::NewTransport({});
  ASSERT_TRUE(transport);
  http::Header h;
  h.Set("Authorization", header);
  // Requests go out one at a time, and the log is taken after each answer, so whatever it holds
  // belongs to this row.
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto resp = Send(**transport, c.method, srv.Url(c.target), c.body, h);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200) << resp->body;
    EXPECT_EQ(resp->header.Get("Content-Type"), "application/json");
    std::vector<std::string> want;
    if (!c.call.empty()) want.push_back(c.call);
    std::vector<std::string> got;
    for (auto& call : calls.Take()) {
      // Token validity lookups are not the operation a route names, so they are dropped before
      // comparing. Without this, rows whose credential needs such a lookup would show an extra
      // call.
      if (!call.starts_with("IsDirectMQTokenValid")) got.push_back(std::move(call));
    }
    // Comparing whole lists also catches an operation called twice, or one called by a route that
    // should call none.
    EXPECT_EQ(got, want);
  }
}

TEST(Routes, EveryMasterRouteReachesItsOperationWithDecodedArguments) {
  auto header = jwt::CreateCorvaneSyncJwtAuthorizationHeader("jwt-secret");
  ASSERT_TRUE(header);
  // Drops the 7 characters of "Bearer " in front, leaving the bare token that the configuration
  // takes and the recorded calls print.
  std::string token = header->substr(7);
  RecordingMaster master;
  auto cases = CommonCases("Health()");
  for (auto& c : MasterCases(token)) cases.push_back(std::move(c));
  CheckRoutes({.Master = &master}, syncapi::RoleMaster, cases, *header, token, master.log);
}

TEST(Routes, EveryWorkerRouteReachesItsOperationWithDecodedArguments) {
  auto header = jwt::CreateCorvaneSyncJwtAuthorizationHeader("jwt-secret");
  ASSERT_TRUE(header);
  std::string token = header->substr(7);
  RecordingWorker worker;
  // The channel routes check a token held for the channel; giving the recorder the same one lets a
  // single header serve all the rows.
  worker.channel_token = token;
  auto cases = CommonCases("Health()");
  for (auto& c : WorkerCases(token)) cases.push_back(std::move(c));
  CheckRoutes({.Worker = &worker}, syncapi::RoleWorker, cases, *header, token, worker.log);
}

// The status of one request sent over a connection handed over inside the
// process; 0 when no answer came.
int StatusInProcess(RunningServer& srv, const RouteCase& c) {
  auto conn = srv.Connect();
  EXPECT_TRUE(conn) << conn.error().Message();
  if (!conn) return 0;
  // "Connection: close" makes the server end the stream after its answer, which is what ends the
  // read loop below; on a connection kept open the loop would wait for more. The length is sent
  // for empty bodies too, as 0.
  const std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: agent\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}", c.method,
                  c.target, c.body.size(), c.body);
  if (!os::SendAll(conn->get(), request)) return 0;
  std::string answer;
  char buf[4096];
  // Stops on a read error as well as at the end of the stream; whatever arrived before then is
  // still parsed.
  while (auto n = os::ReadSome(conn->get(), buf)) {
    if (*n == 0) break;
    answer.append(buf, *n);
  }
  int status = 0;
  // "HTTP/1.1 " takes 9 characters, so the status is at positions 9 to 11 and at least 12
  // characters are needed: "HTTP/1.1 401 Unauthorized" gives 401.
  if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12) status = std::stoi(answer.substr(9, 3));
  return status;
}

// The agent's servers serve plain HTTP on a port that any local process
// can reach. Every route of the master's and the worker's tables takes a
// credential (none is left open there), so a caller without one is refused
// 401 everywhere and reaches no operation, however generous the server's
// other settings. What the process hands over itself (the tunnel's
// streams) passes exactly the routes that take a client certificate.
TEST(Routes, WithoutTLSACallerWithoutCredentialsIsRefusedOnEveryRouteOutsideTheProcess) {
  // Metrics are enabled so that their two routes are registered and tested too. Profiling is not
  // asked for: its route runs without authentication and could not answer 401. The role is filled
  // in for each side below.
  const ServerConfig agentLike{.DisableTLS = true,
                               .InProcessOnlyWithoutTLS = true,
                               .JWTSecret = "jwt-secret",
                               .BearerToken = "worker-token",
                               .EnableMetrics = true,
                               .MonitoringBearerToken = "monitoring-token"};
  // Accepts any name and password, so a 401 on a route with basicAuth shows that the missing
  // header is refused, not that a login check failed.
  const auto anyLogin = [](const std::string&, const std::string&) { return Ok(); };
  RecordingMaster master;
  RecordingWorker worker;
  // Holds a reference to its recorder's log, so both recorders are declared before the sides and
  // outlive them.
  struct Side {
    const char* name;
    ServerDependencies deps;
    syncapi::Role role;
    std::vector<RouteCase> cases;
    testing::CallLog& calls;
  };
  std::vector<Side> sides = {
      {"master", {.Master = &master, .VerifyBasicAuth = anyLogin}, syncapi::RoleMaster, CommonCases(""), master.log},
      {"worker", {.Worker = &worker, .VerifyBasicAuth = anyLogin}, syncapi::RoleWorker, CommonCases(""), worker.log},
  };
  // The token may be empty because the expected calls are not compared in this test; it uses the
  // method, pattern, target and body of each row.
  for (auto& c : MasterCases("")) sides[0].cases.push_back(std::move(c));
  for (auto& c : WorkerCases("")) sides[1].cases.push_back(std::move(c));
  for (Side& side : sides) {
    // The authenticator list stays empty here: this test reads the registered list, not the row's.
    side.cases.push_back({"GET", "/metrics", {}, "/metrics", "", ""});
    side.cases.push_back({"GET", "/metrics.json", {}, "/metrics.json", "", ""});
  }
  auto transport = http::NewTransport({});
  ASSERT_TRUE(transport);
  for (Side& side : sides) {
    ServerConfig config = agentLike;
    config.Role = side.role;
    const auto registered = RegisteredAuth(config, side.deps);
    // Guards the claim about every route: a newly registered one without a row would otherwise go
    // untested.
    EXPECT_EQ(registered.size(), side.cases.size()) << side.name << ": a route the table below misses";
    RunningServer srv(side.deps, config);
    ASSERT_TRUE(srv.listening());
    for (const RouteCase& c : side.cases) {
      SCOPED_TRACE(fmt::format("{}: {} {}", side.name, c.method, c.target));
      // No header is passed, so the request carries no credential at all.
      auto resp = Send(**transport, c.method, srv.Url(c.target), c.body);
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->status, 401) << resp->body;
      EXPECT_EQ(side.calls.Take(), std::vector<std::string>{});

      // Throws when the row names no registered route, which ends the test.
      const auto& auth = registered.at(c.method + " " + c.pattern);
      const bool certified = std::ranges::find(auth, "clientCertAuth") != auth.end();
      // Asks just whether authentication let the request through, so any status but 401 counts as
      // passed. A request let through can reach an operation, so the log is emptied afterwards;
      // otherwise the next row's check for no calls would fail.
      EXPECT_EQ(StatusInProcess(srv, c) != 401, certified);
      (void)side.calls.Take();
    }
  }
}

}  // namespace
}  // namespace corvanesync::server

/*
 * Runs real servers over recording operation sets and checks, for each request, the status, the
 * body where it matters and exactly which operations were called. Most tests fill a table of
 * HandlerCase rows and pass it to RunCases, which sends them in order to one server. The fetch
 * test talks to the transport directly, because it has to see headers and broken connections.
 * Setting the recording master's fail makes its operations return that error, and it stays set
 * until replaced.
 */
#include <gtest/gtest.h>

#include "base/jwt/jwt.h"
#include "syncapi/errors.h"
#include "syncapi/server/testing.h"

namespace corvanesync::server {
namespace {

using testing::RecordingMaster;
using testing::RecordingWorker;
using testing::RunningServer;
using testing::Send;

// One request and what must come of it. An empty calls list is a check too: the request must not
// reach any operation.
struct HandlerCase {
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string answer;              // exact body, when not empty
  std::vector<std::string> calls;  // the operations called
};

// Sends each row with the same header h and compares it with the calls of that row alone. The rows
// share the server and the log, so their order matters if an operation changes state.
void RunCases(RunningServer& srv, testing::CallLog& log, const std::vector<HandlerCase>& cases, const http::Header& h) {
  auto transport = http::NewTransport({});
  // A failed ASSERT leaves this helper only: the remaining rows are skipped, but the calling test
  // goes on.
  ASSERT_TRUE(transport);
  for (const HandlerCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto resp = Send(**transport, c.method, srv.Url(c.target), c.body, h);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status) << resp->body;
    // A row with "" as its answer checks the status and the calls, not the body.
    if (!c.answer.empty()) {
      EXPECT_EQ(resp->body, c.answer);
    }
    // Taken for every answered row, also for error answers, so a handler that reports an error yet
    // still calls the operation is caught.
    EXPECT_EQ(log.Take(), c.calls);
  }
}

// The token is signed with the same secret that the tests give their servers as JWTSecret; the two
// have to change together.
http::Header JwtHeader() {
  http::Header h;
  h.Set("Authorization", *jwt::CreateCorvaneSyncJwtAuthorizationHeader("jwt-secret"));
  return h;
}

TEST(Handlers, ReadArgumentsAndAnswerAsTheWireExpects) {
  RecordingMaster master;
  RunningServer srv({.Master = &master}, {.DisableTLS = true, .Role = syncapi::RoleMaster, .JWTSecret = "jwt-secret"});
  ASSERT_TRUE(srv.listening());
  const std::string shard = "/_api/sync/database/db/collection/col/shard/";
  const std::string topic = "/_api/mq/direct/channel/ch/endpoint";
  // The ending shared by the 400 messages below, where the wrapped error's own text follows the
  // specific reason.
  const std::string bad = "bad request";
  RunCases(
      srv, master.log,
      {
          // Anything but "full" or "short" asks for "full".
          {"GET", "/_api/sync?details=FULL", "", 200, "", {"Status(full)"}},
          {"GET", "/_api/sync", "", 200, "", {"Status(full)"}},
          // Boolean text; anything else is false, without an error.
          {"GET", "/_api/endpoints?internal=yes", "", 200, "", {"GetEndpoints(false)"}},
          {"GET", "/_api/endpoints?internal=1", "", 200, "", {"GetEndpoints(true)"}},
          // A bad shard index is answered 500; nothing is called.
          {"POST", shard + "x", "{}", 500, R"({"error":"invalid shard index \"x\": not a decimal integer"})", {}},
          {"POST", shard + "-1", "", 200, "{}", {"SynchronizeShard(db,col,-1)"}},
          {"POST", shard + "+2", "", 200, "{}", {"SynchronizeShard(db,col,2)"}},
          // The shard index is checked before the body is read.
          {"POST", "/_api/sync/outgoing/r/database/db/collection/col/shard/1.5", "not json", 500, "", {}},
          // A checksum request without a body uses zero options.
          {"GET", shard + "3/checksum", "", 200, "", {"GetChecksumShardSynchronization(db,col,3,0)"}},
          {"GET", shard + "3/checksum", R"({"timeout":5,)", 200, "", {"GetChecksumShardSynchronization(db,col,3,0)"}},
          // Bodies that do not decode are answered 400.
          {"POST", "/_api/sync", "", 400, "", {}},
          {"PUT", "/_api/message-timeout", R"({"messageTimeout":"soon"})", 400, "", {}},
          // The topic endpoint's queries.
          {"GET", topic, "", 200, "", {"GetDirectMQTopicEndpoint(ch,,,0)"}},
          {"GET",
           topic + "?shard=-1",
           "",
           400,
           R"({"error":"shard value \"-1\" should be a number \u003e= 0: )" + bad + "\"}",
           {}},
          {"GET", topic + "?shard=x&database=d&collection=c", "", 400, "", {}},
          {"GET", topic + "?shard=2", "", 400, R"({"error":"database param must be provided: )" + bad + "\"}", {}},
          {"GET",
           topic + "?shard=2&database=d",
           "",
           400,
           R"({"error":"collection param must be provided: )" + bad + "\"}",
           {}},
          {"GET", topic + "?shard=2&database=&collection=", "", 200, "", {"GetDirectMQTopicEndpoint(ch,,,2)"}},
          // Answers: "{}" without a result, the record and a newline with one.
          {"DELETE", "/_api/sync/barrier", "", 200, "{}", {"CancelSynchronizationBarrier()"}},
          {"GET", "/_api/channels/prefix", "", 200, "{\"prefix\":\"prefix-\"}\n", {"ChannelPrefix()"}},
          {"GET", "/_api/mq/channel/c/is-relevant", "", 200, "{\"isRelevant\":true}\n", {"IsChannelRelevant(c)"}},
      },
      JwtHeader());
}

TEST(Handlers, DirectQueueFetchStoresAnEmptyTokenWithoutAuthorization) {
  RecordingMaster master;
  // With TLS off, clientCertAuth admits the request on the topic endpoint,
  // but the fetch route needs a bearer token of any kind.
  RunningServer srv({.Master = &master}, {.DisableTLS = true, .Role = syncapi::RoleMaster});
  ASSERT_TRUE(srv.listening());
  http::Header h;
  // The extra spaces around the token are deliberate: the master must see it trimmed, as
  // bearer=tok-9.
  h.Set("Authorization", "Bearer  tok-9 ");
  RunCases(srv, master.log,
           {{"GET",
             "/_api/mq/direct/channel/ch/messages",
             "",
             200,
             "{}\n",
             {"GetDirectMQMessagesRaw(ch,bearer=tok-9 cert=false forward=false)"}}},
           h);
}

// A master's fetch answer is the one it passes on, as it arrives: status,
// content type, length and bytes as they stand. One that breaks off once
// some of it went out cuts the connection, so that the client never takes
// it for whole; a failure before that is an error answer.
TEST(Handlers, APassedOnFetchAnswerGoesOutAsItStandsOrIsCut) {
  RecordingMaster master;
  RunningServer srv({.Master = &master}, {.DisableTLS = true, .Role = syncapi::RoleMaster});
  ASSERT_TRUE(srv.listening());
  auto transport = http::NewTransport({}).value();
  // Each fetch gets a fresh context, so the time one call takes does not shorten the next one's
  // limit.
  const auto fetch = [&] {
    http::Request request{.url = srv.Url("/_api/mq/direct/channel/ch/messages")};
    request.header.Set("Authorization", "Bearer tok");
    // Far beyond the answer's time: a connection left open ends here.
    ScopedContext ctx(WithTimeout(Background(), std::chrono::seconds(30)));
    return transport->Do(ctx.ctx(), request);
  };
  // 3 MiB, with a different byte at each end so that a lost first or last byte shows. "<" and ">"
  // would also change if the body were escaped as JSON on its way.
  std::string bytes(size_t{3} << 20, 'x');
  bytes.front() = '<';
  bytes.back() = '>';
  // A content type no handler here would choose by itself, so finding it in the answer shows that
  // the head was passed on.
  master.rawHead = {.Status = 200, .ContentType = "text/x-test", .ContentLength = static_cast<int64_t>(bytes.size())};
  master.rawBody = bytes;
  auto whole = fetch();
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->header.Get("Content-Type"), "text/x-test");
  EXPECT_EQ(whole->header.Get("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(whole->body, bytes);

  // From here on the body breaks off after its bytes, which are one short of the full 3145728.
  master.rawBreaks = true;
  master.rawBody = bytes.substr(0, bytes.size() - 1);
  // With the full length announced, a client can count that a byte is missing. With -1 there is no
  // count to compare, so the cut itself has to tell the client that the answer is incomplete.
  for (const int64_t length : {static_cast<int64_t>(bytes.size()), int64_t{-1}}) {
    SCOPED_TRACE(length);
    master.rawHead.ContentLength = length;
    auto cut = fetch();
    ASSERT_FALSE(cut) << cut->status << " with " << cut->body.size() << " bytes";
    // A deadline error would mean that the connection stayed open until the 30 s ran out instead
    // of being cut.
    EXPECT_FALSE(errors::IsContextDeadlineExpired(cut.error())) << cut.error().Message();
  }

  // Still breaking, but now before the first byte: nothing has gone out yet, so a proper 500 can
  // be sent.
  master.rawBody.clear();
  auto broken = fetch();
  ASSERT_TRUE(broken) << broken.error().Message();
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(broken->body, R"({"error":"unexpected EOF"})");

  // Here the operation fails without passing any answer on, so the handler itself answers the
  // error, and the wrapped not-found error still decides the status.
  master.fail = errors::Wrap(syncapi::NotFoundError(), "channel not found");
  auto refused = fetch();
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(refused->body, R"({"error":"channel not found: not found"})");
}

TEST(Handlers, OperationErrorsKeepTheirStatus) {
  RecordingMaster master;
  RunningServer srv({.Master = &master}, {.DisableTLS = true, .Role = syncapi::RoleMaster, .JWTSecret = "jwt-secret"});
  ASSERT_TRUE(srv.listening());
  // Wrapping adds text in front but must not hide the status: 503 comes from the inner error. The
  // recorded Tasks() shows that the operation ran and the error is its own.
  master.fail = errors::Wrap(syncapi::ServiceUnavailableError(), "master not in running phase yet");
  RunCases(srv, master.log,
           {{"GET",
             "/_api/task",
             "",
             503,
             R"({"error":"master not in running phase yet: service unavailable"})",
             {"Tasks()"}}},
           JwtHeader());
  // A status error carries its own code, 409. Its angle brackets come out escaped in the JSON
  // answer.
  master.fail = syncapi::NewStatusError(409, "conflict <here>");
  RunCases(srv, master.log, {{"GET", "/_api/task", "", 409, R"({"error":"conflict \u003chere\u003e"})", {"Tasks()"}}},
           JwtHeader());
}

TEST(Handlers, WorkerConfigureWithABadBodyLeavesTheSecret) {
  RecordingWorker worker;
  RunningServer srv({.Worker = &worker}, {.DisableTLS = true, .Role = syncapi::RoleWorker, .BearerToken = "wt"});
  ASSERT_TRUE(srv.listening());
  http::Header h;
  h.Set("Authorization", "bearer wt");
  // The body is plain text, not JSON, so it fails to parse and is answered 400 before the
  // operation is called.
  RunCases(srv, worker.log, {{"PUT", "/_api/worker/configure", "secret", 400, "", {}}}, h);
  RunCases(srv, worker.log,
           {
               {"GET", "/_api/role", "", 200, "{\"role\":\"worker\"}\n", {}},
               // With TLS off, clientCertAuth admits a request without credentials.
               {"GET", "/_api/health", "", 200, "{}", {"Health()"}},
           },
           {});
}

TEST(Handlers, UnknownPathsMethodsAndRedirects) {
  RecordingMaster master;
  RunningServer srv({.Master = &master}, {.DisableTLS = true, .Role = syncapi::RoleMaster});
  ASSERT_TRUE(srv.listening());
  // GET with a trailing slash is redirected with 301, DELETE with 307, which obliges a client to
  // repeat the same method. Both statuses are seen here because the transport hands redirects back
  // instead of following them. EnableMetrics is not set, so /metrics is an unknown path.
  RunCases(srv, master.log,
           {
               {"POST", "/_api/task", "", 405, "Method Not Allowed\n", {}},
               {"GET", "/_api/task/t1", "", 404, "404 page not found\n", {}},
               {"GET", "/_api/task/", "", 301, "", {}},
               {"DELETE", "/_api/sync/barrier/", "", 307, "", {}},
               {"GET", "/metrics", "", 404, "404 page not found\n", {}},
               {"GET", "/_api/role", "", 200, "{\"role\":\"master\"}\n", {}},
           },
           {});
}

TEST(Handlers, HealthWithoutAnOperationSetIsNotFound) {
  RecordingMaster unused;
  RunningServer srv({}, {.DisableTLS = true});
  ASSERT_TRUE(srv.listening());
  // The body tells the two kinds of 404 apart: "{}" comes from the health handler, which found
  // neither a master nor a worker, while an unknown path gets "404 page not found". The unused
  // master only lends its log.
  RunCases(srv, unused.log, {{"GET", "/_api/health", "", 404, "{}", {}}}, {});
}

TEST(Handlers, StandaloneServesOnlyItsVersionWithoutCredentials) {
  RecordingMaster master;
  // A master and EnableMetrics are given on purpose: standalone has to win over both, leaving the
  // version route alone.
  RunningServer srv({.Master = &master},
                    {.ProjectVersion = "1.2.3", .ProjectBuild = "abc", .EnableMetrics = true, .Standalone = true});
  ASSERT_TRUE(srv.listening());
  RunCases(srv, master.log,
           {
               {"GET", "/_api/version", "", 200, "{\"version\":\"1.2.3\",\"build\":\"abc\"}\n", {}},
               {"GET", "/_api/role", "", 404, "", {}},
               {"GET", "/_api/health", "", 404, "", {}},
               {"GET", "/metrics", "", 404, "", {}},
               {"GET", "/_api/task", "", 404, "", {}},
           },
           {});
}

}  // namespace
}  // namespace corvanesync::server

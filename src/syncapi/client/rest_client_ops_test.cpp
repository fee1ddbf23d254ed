/*
 * Checks the REST client's operations against a scripted HTTP endpoint that plays back set answers
 * and records the requests it receives. A table test runs one call per row and compares the last
 * recorded request with the method, path, query and body that the row expects. The remaining tests
 * look at what comes back: fields taken out of answers, endpoints replaced by a fixed client,
 * prefixes on errors, and a 404 after an empty name. Each test builds its own endpoint and client,
 * and Script sets new answers in between, so it has to run before the call it is meant for.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncapi/client/rest_client.h"
#include "syncapi/client/rest_client_testing.h"
#include "syncapi/errors.h"

namespace corvanesync::syncapi {
namespace {

using testing::Answer;
using testing::ScriptedEndpoint;

// What an operation must put on the wire.
struct Shape {
  // Used only in the trace, where it tells which row failed.
  std::string name;
  // Takes the whole client, so that a row can go through Master(), Worker() or the client itself.
  // The result is cut down to a status, because the table checks only what was sent.
  std::function<corvanesync::Status(API&)> call;
  std::string method;
  std::string path;  // as sent, still escaped
  // Without the question mark and still escaped. The empty default is also compared, so a row that
  // leaves it out demands that no query is sent.
  std::string query = {};
  // Compared as exact text, so the order of fields and the spacing count. Left empty, it demands a
  // request without a body.
  std::string body = {};
};

// Turns a result of any type into a status, so that operations with different answers fit the one
// function type in Shape. The error is kept, and the test can print its message.
template <class T>
corvanesync::Status Drop(Result<T> r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Uses EXPECT_TRUE because the ASSERT macros of GoogleTest work only in functions that return
// void. If encoding fails, the test is marked as failed and an empty string is returned, so the
// code does not read a missing value.
std::string Json(const auto& record) {
  auto text = json::Marshal(record);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

TEST(RestClientOperations, EveryOperationSendsItsRoute) {
  // One answer serves all the calls in the table. An empty object can be decoded as any of the
  // answer records here, with their fields left at their defaults, so each call succeeds without
  // an answer of its own.
  ScriptedEndpoint server({{200, "{}"}});
  auto made = NewCorvaneSyncClient({server.Url()}, false, true, nullptr, {});
  ASSERT_TRUE(made);
  const Context ctx = Background();
  // Holds a space and a slash, the two characters that show whether the name is escaped as one
  // segment. An unescaped slash would split it in two.
  const std::string channel = "ch a/b";
  const std::string escaped = "ch%20a%2Fb";

  SynchronizationRequest sync;
  // One field is set in this and most of the following records, so that the expected body differs
  // from that of a default record and an operation that dropped its input would be caught.
  sync.Source = Endpoint({"http://src:8629"});
  CancelSynchronizationRequest cancel;
  cancel.Force = true;
  ChecksumSynchronizationRequestOptions options;
  options.Timeout = std::chrono::seconds(3);
  OutgoingSynchronizationRequest outgoing;
  outgoing.ID = "remote";
  const OutgoingSynchronizeShardRequest shardChannels{.Channels = {.Control = "ctl", .Data = "dat"}};
  const ShardStatusEntries entries(1);
  TaskCompletedRequest completed;
  completed.Error = true;
  UpdateIncomingSynchronizationStatusRequest update;
  update.TotalNumberOfShards = 7;
  UpdateMQConfigRequest mq;
  mq.ID = "mq1";
  StartTaskRequest start;
  start.ID = "t1";
  // Reads the raw answer to its end and throws the bytes away. CS_TRY hands a read error back as
  // the status of the call, so the row would fail on it.
  const RawAnswerSink drain = [](const RawAnswer&, http::BodyReader& body) -> corvanesync::Status {
    (void)CS_TRY(http::ReadAll(body));
    return Ok();
  };

  // Bodies are expected in two ways. Literal text such as {"secret":"jwt"} also pins the field
  // names, while Json(record) uses the same encoder as the client and so checks only which record
  // is sent. The values "w/1", ".." and the channel check path escaping; "d b" checks the query,
  // where a space becomes a plus sign and not %20. The lambdas capture by reference, so the
  // records above must outlive the table.
  const std::vector<Shape> shapes = {
      {"Health", [&](API& c) { return c.Health(ctx); }, "GET", "/_api/health"},
      {"Version", [&](API& c) { return Drop(c.Version(ctx)); }, "GET", "/_api/version"},
      {"Role", [&](API& c) { return Drop(c.Role(ctx)); }, "GET", "/_api/role"},
      {"CancelOutgoingSynchronization",
       [&](API& c) { return c.Master()->CancelOutgoingSynchronization(ctx, "r1", ""); }, "DELETE",
       "/_api/sync/outgoing/r1", "server_mode="},
      {"CancelOutgoingSynchronizationBarrier",
       [&](API& c) { return c.Master()->CancelOutgoingSynchronizationBarrier(ctx, "r1"); }, "DELETE",
       "/_api/sync/outgoing/r1/barrier"},
      {"CancelOutgoingSynchronizeShard",
       [&](API& c) { return c.Master()->CancelOutgoingSynchronizeShard(ctx, "r1", "db", "col", 2); }, "DELETE",
       "/_api/sync/outgoing/r1/database/db/collection/col/shard/2"},
      {"CancelSynchronization", [&](API& c) { return Drop(c.Master()->CancelSynchronization(ctx, cancel)); }, "DELETE",
       "/_api/sync", "", Json(cancel)},
      {"CancelSynchronizationBarrier", [&](API& c) { return c.Master()->CancelSynchronizationBarrier(ctx); }, "DELETE",
       "/_api/sync/barrier"},
      {"CancelSynchronizeShard", [&](API& c) { return c.Master()->CancelSynchronizeShard(ctx, "db", "col", 0); },
       "DELETE", "/_api/sync/database/db/collection/col/shard/0"},
      {"ChannelPrefix", [&](API& c) { return Drop(c.Master()->ChannelPrefix(ctx)); }, "GET", "/_api/channels/prefix"},
      {"CheckCompatibility", [&](API& c) { return Drop(c.Master()->CheckCompatibility(ctx, sync)); }, "GET",
       "/_api/sync/compatibility", "", Json(sync)},
      {"CloneDirectMQToken", [&](API& c) { return Drop(c.Master()->CloneDirectMQToken(ctx, "tk")); }, "POST",
       "/_api/mq/direct/token/clone", "", R"({"token":"tk"})"},
      {"CommitDirectMQMessage", [&](API& c) { return c.Master()->CommitDirectMQMessage(ctx, channel, 42); }, "POST",
       "/_api/mq/direct/channel/" + escaped + "/commit", "", R"({"offset":42})"},
      {"ConfigureWorker", [&](API& c) { return Drop(c.Master()->ConfigureWorker(ctx, "http://w:1")); }, "POST",
       "/_api/worker/configure", "", R"({"endpoint":"http://w:1"})"},
      {"CreateMessageQueueConfig", [&](API& c) { return Drop(c.Master()->CreateMessageQueueConfig(ctx)); }, "GET",
       "/_api/mq/config"},
      {"CreateOutgoingSynchronizationBarrier",
       [&](API& c) { return c.Master()->CreateOutgoingSynchronizationBarrier(ctx, "r1"); }, "POST",
       "/_api/sync/outgoing/r1/barrier"},
      {"CreateSynchronizationBarrier", [&](API& c) { return c.Master()->CreateSynchronizationBarrier(ctx); }, "POST",
       "/_api/sync/barrier"},
      {"GetChecksumIndexesSynchronization",
       [&](API& c) { return Drop(c.Master()->GetChecksumIndexesSynchronization(ctx, "db", "col", options)); }, "GET",
       "/_api/sync/database/db/collection/col/indexes/checksum", "", Json(options)},
      {"GetChecksumShardSynchronization",
       [&](API& c) { return Drop(c.Master()->GetChecksumShardSynchronization(ctx, "db", "col", 5, options)); }, "GET",
       "/_api/sync/database/db/collection/col/shard/5/checksum", "", Json(options)},
      {"GetChecksumViewSynchronization",
       [&](API& c) { return Drop(c.Master()->GetChecksumViewSynchronization(ctx, "db", "v", options)); }, "GET",
       "/_api/sync/database/db/view/v/checksum", "", Json(options)},
      {"GetClusterConfiguration", [&](API& c) { return Drop(c.Master()->GetClusterConfiguration(ctx)); }, "GET",
       "/_api/sync/configuration"},
      {"GetDataCentersInfo", [&](API& c) { return Drop(c.Master()->GetDataCentersInfo(ctx)); }, "GET",
       "/_api/sync/shards"},
      {"GetDirectMQMessages", [&](API& c) { return Drop(c.Master()->GetDirectMQMessages(ctx, channel)); }, "GET",
       "/_api/mq/direct/channel/" + escaped + "/messages"},
      {"GetDirectMQMessagesRaw", [&](API& c) { return c.GetDirectMQMessagesRaw(ctx, channel, drain); }, "GET",
       "/_api/mq/direct/channel/" + escaped + "/messages"},
      {"GetDirectMQTopicEndpoint",
       [&](API& c) { return Drop(c.Master()->GetDirectMQTopicEndpoint(ctx, channel, "d b", "col", 3)); }, "GET",
       "/_api/mq/direct/channel/" + escaped + "/endpoint", "collection=col&database=d+b&shard=3"},
      {"GetDirectMQTopicEndpoint without names",
       [&](API& c) { return Drop(c.Master()->GetDirectMQTopicEndpoint(ctx, channel, "", "col", 3)); }, "GET",
       "/_api/mq/direct/channel/" + escaped + "/endpoint"},
      {"GetEndpoints", [&](API& c) { return Drop(c.Master()->GetEndpoints(ctx, false)); }, "GET", "/_api/endpoints",
       "internal=false"},
      {"GetLeaderEndpoint", [&](API& c) { return Drop(c.Master()->GetLeaderEndpoint(ctx)); }, "GET",
       "/_api/leader/endpoint"},
      {"GetMessageTimeout", [&](API& c) { return Drop(c.Master()->GetMessageTimeout(ctx)); }, "GET",
       "/_api/message-timeout"},
      {"GetSynchronizationBarrierStatus",
       [&](API& c) { return Drop(c.Master()->GetSynchronizationBarrierStatus(ctx)); }, "GET", "/_api/sync/barrier"},
      {"IsChannelRelevant", [&](API& c) { return Drop(c.Master()->IsChannelRelevant(ctx, channel)); }, "GET",
       "/_api/mq/channel/" + escaped + "/is-relevant"},
      {"Masters", [&](API& c) { return Drop(c.Master()->Masters(ctx)); }, "GET", "/_api/masters"},
      {"OutgoingResetShardSynchronization",
       [&](API& c) { return c.Master()->OutgoingResetShardSynchronization(ctx, "r1", "db", "col", 1, "ctl", "dat"); },
       "PUT", "/_api/sync/outgoing/r1/database/db/collection/col/shard/1/reset", "", Json(shardChannels)},
      {"OutgoingSynchronization", [&](API& c) { return Drop(c.Master()->OutgoingSynchronization(ctx, outgoing)); },
       "POST", "/_api/sync/outgoing", "", Json(outgoing)},
      {"OutgoingSynchronizeShard",
       [&](API& c) { return c.Master()->OutgoingSynchronizeShard(ctx, "r1", "db", "col", 1, shardChannels); }, "POST",
       "/_api/sync/outgoing/r1/database/db/collection/col/shard/1", "", Json(shardChannels)},
      {"OutgoingSynchronizeShardStatus",
       [&](API& c) { return c.Master()->OutgoingSynchronizeShardStatus(ctx, entries); }, "PUT",
       "/_api/sync/multiple/outgoing/status", "", Json(SynchronizationShardStatusRequest{.Entries = entries})},
      {"RegisterWorker", [&](API& c) { return Drop(c.Master()->RegisterWorker(ctx, "http://w:1", "tk", "h", "a")); },
       "PUT", "/_api/worker", "",
       Json(
           WorkerRegistrationRequest{.Endpoint = "http://w:1", .Token = "tk", .HostID = "h", .DBServerAffinity = "a"})},
      {"RegisteredWorker", [&](API& c) { return Drop(c.Master()->RegisteredWorker(ctx, "w/1")); }, "GET",
       "/_api/worker/w%2F1"},
      {"RegisteredWorkers", [&](API& c) { return Drop(c.Master()->RegisteredWorkers(ctx)); }, "GET", "/_api/worker"},
      {"RenewDirectMQToken", [&](API& c) { return Drop(c.Master()->RenewDirectMQToken(ctx, "tk")); }, "POST",
       "/_api/mq/direct/token/renew", "", R"({"token":"tk"})"},
      {"ResetShardSynchronization", [&](API& c) { return c.Master()->ResetShardSynchronization(ctx, "db", "col", 4); },
       "PUT", "/_api/sync/database/db/collection/col/shard/4/reset"},
      {"SetMessageTimeout", [&](API& c) { return c.Master()->SetMessageTimeout(ctx, std::chrono::seconds(2)); }, "PUT",
       "/_api/message-timeout", "", R"({"messageTimeout":2000000000})"},
      {"Status", [&](API& c) { return Drop(c.Master()->Status(ctx, GetSyncStatusDetails())); }, "GET", "/_api/sync",
       "details="},
      {"Synchronize", [&](API& c) { return c.Master()->Synchronize(ctx, sync); }, "POST", "/_api/sync", "", Json(sync)},
      {"SynchronizeShard", [&](API& c) { return c.Master()->SynchronizeShard(ctx, "db", "col", 0); }, "POST",
       "/_api/sync/database/db/collection/col/shard/0", "", "{}"},
      {"SynchronizeShardStatus", [&](API& c) { return c.Master()->SynchronizeShardStatus(ctx, entries); }, "PUT",
       "/_api/sync/multiple/status", "", Json(SynchronizationShardStatusRequest{.Entries = entries})},
      {"Task", [&](API& c) { return Drop(c.Master()->Task(ctx, "..")); }, "GET", "/_api/task/id/%2E%2E"},
      {"TaskCompleted", [&](API& c) { return c.Master()->TaskCompleted(ctx, "t1", completed); }, "PUT",
       "/_api/task/t1/completed", "", Json(completed)},
      {"Tasks", [&](API& c) { return Drop(c.Master()->Tasks(ctx)); }, "GET", "/_api/task"},
      {"TasksByChannel", [&](API& c) { return Drop(c.Master()->TasksByChannel(ctx, channel)); }, "GET",
       "/_api/task/channel/" + escaped},
      {"UnregisterWorker", [&](API& c) { return c.Master()->UnregisterWorker(ctx, "w1"); }, "DELETE",
       "/_api/worker/w1"},
      {"UpdateIncomingSynchronizationStatus",
       [&](API& c) { return c.Master()->UpdateIncomingSynchronizationStatus(ctx, update); }, "PUT", "/_api/sync/status",
       "", Json(update)},
      {"UpdateMessageQueue", [&](API& c) { return c.Master()->UpdateMessageQueue(ctx, mq); }, "PUT", "/_api/mq/config",
       "", Json(mq)},
      {"Configure", [&](API& c) { return c.Worker()->Configure(ctx, "jwt"); }, "PUT", "/_api/worker/configure", "",
       R"({"secret":"jwt"})"},
      {"SetDirectMQTopicToken",
       [&](API& c) { return c.Worker()->SetDirectMQTopicToken(ctx, channel, "tk", std::chrono::seconds(1)); }, "POST",
       "/_api/mq/direct/channel/" + escaped + "/token", "",
       Json(SetDirectMQTopicTokenRequest{.Token = "tk", .TokenTTL = std::chrono::seconds(1)})},
      {"StartTask", [&](API& c) { return c.Worker()->StartTask(ctx, start); }, "POST", "/_api/task", "", Json(start)},
      {"StopTask", [&](API& c) { return c.Worker()->StopTask(ctx, "t1"); }, "DELETE", "/_api/task/t1"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // The first star opens the result and the second the pointer to the client inside it.
    auto done = shape.call(**made);
    // Stops the whole test at the first failed call. Going on would compare the row with whatever
    // request was recorded last, which may belong to an earlier row.
    ASSERT_TRUE(done) << done.error().Message();
    // The endpoint keeps the requests of all rows, so the newest one is the request this row has
    // just made.
    const httpserver::Request seen = server.Seen().back();
    EXPECT_EQ(seen.method, shape.method);
    // The raw path is compared because decoding would hide the difference between %2F inside a
    // name and a slash between segments.
    EXPECT_EQ(seen.raw_path, shape.path);
    EXPECT_EQ(seen.raw_query, shape.query);
    EXPECT_EQ(seen.body, shape.body);
  }
}

TEST(RestClientOperations, ResultsComeFromTheirAnswersField) {
  // Two tasks are sent so that the checks below cover the length of the list and the order of its
  // entries.
  ScriptedEndpoint server({{200, R"({"tasks":[{"id":"t1"},{"id":"t2"}]})"}});
  auto made = NewCorvaneSyncClient({server.Url()}, false, true, nullptr, {});
  ASSERT_TRUE(made);
  auto master = (*made)->Master();
  auto tasks = master->TasksByChannel(Background(), "c");
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[1].ID, "t2");

  // Replaces the scripted answer for the next call. The client stays the same, so each of the
  // following steps needs only a new answer.
  server.Script({{200, R"({"prefix":"pre-"})"}});
  // A failed call falls back to "", which does not match "pre-", so this one line checks both
  // success and value. The next check does the same with false as its fallback.
  EXPECT_EQ(master->ChannelPrefix(Background()).value_or(""), "pre-");
  server.Script({{200, R"({"isRelevant":true})"}});
  EXPECT_EQ(master->IsChannelRelevant(Background(), "c").value_or(false), true);
  server.Script({{200, R"({"masters":[{"id":"m1","leader":true}]})"}});
  auto masters = master->Masters(Background());
  ASSERT_TRUE(masters);
  ASSERT_EQ(masters->size(), 1u);
  EXPECT_TRUE((*masters)[0].Leader);
  server.Script({{200, R"({"messages":[{"offset":9}]})"}});
  // Goes through Worker(), whereas the table reads messages through Master(); the operation can be
  // reached from both.
  auto messages = (*made)->Worker()->GetDirectMQMessages(Background(), "c");
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].Offset, 9);
}

TEST(RestClientOperations, AFixedClientAnswersWithItsOwnEndpoints) {
  // The address in the answer differs from the server's own, so the result shows which of the two
  // the client used.
  ScriptedEndpoint server({{200, R"({"endpoints":["http://elsewhere:1"],"token":"tk"})"}});
  // The second pass is the counter-check: a client without fixed endpoints must hand on the
  // address from the answer unchanged.
  for (const bool fixed : {true, false}) {
    auto made = NewCorvaneSyncClient({server.Url()}, fixed, false, nullptr, {});
    ASSERT_TRUE(made);
    const Endpoint expected = fixed ? Endpoint({server.Url()}) : Endpoint({"http://elsewhere:1"});
    auto config = (*made)->Master()->CreateMessageQueueConfig(Background());
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(config->Endpoints, expected);
    // The topic answer names its field "endpoint", while the configuration answer uses
    // "endpoints", so the script has to change between the two calls.
    server.Script({{200, R"({"endpoint":["http://elsewhere:1"],"token":"tk"})"}});
    auto topic = (*made)->Master()->GetDirectMQTopicEndpoint(Background(), "c", "", "", 0);
    ASSERT_TRUE(topic) << topic.error().Message();
    EXPECT_EQ(topic->Endpoint, expected);
    // Holds in both passes: replacing the endpoint must leave the token alone.
    EXPECT_EQ(topic->Token, "tk");
    // Puts the configuration answer back for the second pass, which starts with
    // CreateMessageQueueConfig again.
    server.Script({{200, R"({"endpoints":["http://elsewhere:1"],"token":"tk"})"}});
  }
}

TEST(RestClientOperations, StatusAndQueueUpdatesSayWhichStepFailed) {
  // The requests can be built but are refused with 503, so both calls must fail in the second step
  // and carry the "perform" prefix.
  ScriptedEndpoint server({{503, ""}});
  auto made = NewCorvaneSyncClient({server.Url()}, false, true, nullptr, {});
  ASSERT_TRUE(made);
  auto master = (*made)->Master();
  // Both calls are made while the braced list is built, before the loop body first runs. The loop
  // then applies the same checks to the two statuses.
  for (const auto& done :
       {master->UpdateMessageQueue(Background(), {}), master->UpdateIncomingSynchronizationStatus(Background(), {})}) {
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().Message().starts_with("failed to perform a request: All 1 servers"))
        << done.error().Message();
    // The error must keep its kind under the added prefix, because callers decide by kind and not
    // by message text.
    EXPECT_TRUE(IsServiceUnavailable(done.error()));
  }
}

TEST(RestClientOperations, AnEmptyNameDropsItsSegmentAndTheServerSaysNotFound) {
  ScriptedEndpoint server({{404, R"({"error":"404 page not found"})"}});
  auto made = NewCorvaneSyncClient({server.Url()}, false, true, nullptr, {});
  ASSERT_TRUE(made);
  // The client does not refuse the empty database name itself; the request goes out, and the error
  // comes from the server's 404.
  auto done = (*made)->Master()->SynchronizeShard(Background(), "", "col", 1);
  ASSERT_FALSE(done);
  EXPECT_TRUE(IsNotFound(done.error()));
  // The empty segment is dropped together with its slash, so "database" is followed directly by
  // "collection" and no double slash appears.
  EXPECT_EQ(server.Seen().back().raw_path, "/_api/sync/database/collection/col/shard/1");
}

}  // namespace
}  // namespace corvanesync::syncapi

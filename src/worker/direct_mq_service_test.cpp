/*
 * Checks the token list alone on a manual clock, then a served worker over HTTP, through the typed
 * client where its errors suffice and through raw requests where the exact answer matters. The
 * HTTP tests follow the order a real exchange needs: a token is set for the topic, messages are
 * published to the local queue, and a reader then fetches or commits with that token. Tests that
 * fetch from an absent or empty topic shorten the fetch time-out, as such a fetch waits it out on
 * the real clock.
 */
#include "worker/direct_mq_service.h"

#include <gtest/gtest.h>

#include "base/utils/strings.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/errors.h"
#include "syncapi/server/testing.h"
#include "worker/direct_mq_tokens.h"
#include "worker/testing.h"

namespace corvanesync::syncworker {
namespace {

using testing::ServedWorker;

TEST(DirectMQTokens, ATokenIsValidForItsTopicUntilItsFixedExpiryOrItsReplacement) {
  ManualClock clock;
  directMQTokenList tokens(clock);
  tokens.Set("a", "t1", std::chrono::hours(6));
  tokens.Set("b", "t2", std::chrono::hours(6));
  EXPECT_TRUE(tokens.IsValid("a", "t1"));
  EXPECT_FALSE(tokens.IsValid("b", "t1")) << "tokens are per topic";
  // No token was ever set for "c": the lookup finds no entry and the answer is a plain false.
  EXPECT_FALSE(tokens.IsValid("c", "t1"));

  // Using a token does not extend it.
  for (int i = 0; i < 6; ++i) {
    // Six steps of one hour end exactly on the expiry. IsValid refuses only times later than
    // expiresAt, so the check at 6 h still passes.
    clock.Advance(std::chrono::hours(1));
    EXPECT_TRUE(tokens.IsValid("a", "t1")) << i;
  }
  // One nanosecond past 6 h is the first refused instant. The refusal also erases the entry, so
  // the Set below inserts "a" afresh, counting its 6 h from the current time.
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(tokens.IsValid("a", "t1"));
  tokens.Set("a", "t1", std::chrono::hours(6));  // only a new token gives a new lifetime
  EXPECT_TRUE(tokens.IsValid("a", "t1"));

  tokens.Set("b", "t3", std::chrono::hours(1));
  EXPECT_FALSE(tokens.IsValid("b", "t2")) << "a replaced token stops being valid at once";
  EXPECT_TRUE(tokens.IsValid("b", "t3"));
}

// The worker's client as its master sees it (master token) and as a
// reader with a topic token sees it.
std::shared_ptr<syncapi::WorkerAPI> WorkerClient(const ServedWorker& w, std::string bearer) {
  return syncapi::NewCorvaneSyncClient(syncapi::Endpoint{w.Endpoint()}, true, false, nullptr,
                                       {.BearerToken = std::move(bearer)})
      .value()
      ->Worker();
}

// One request to the worker with `bearer`: "<status> <body>". The REST
// client folds 5xx answers into its own 503, so the answers' own texts are
// read this way.
std::string Raw(const ServedWorker& w, std::string method, std::string path, std::string body, std::string bearer) {
  http::Header h;
  h.Set("Authorization", "bearer " + bearer);
  auto t = http::NewTransport({}).value();
  auto r = server::testing::Send(*t, std::move(method), w.Endpoint() + path, std::move(body), h);
  // A transport failure yields the error's message in place of a status, so the caller's
  // comparison fails and shows the reason.
  return r ? fmt::format("{} {}", r->status, utils::TrimSpace(r->body)) : r.error().Message();
}

TEST(WorkerDirectMQ, OutsideTheRunningPhaseEveryOperationAnswers503AndNoTokenIsValid) {
  ServedWorker w(RealClock(), /*running=*/false);
  const Context ctx = Background();
  EXPECT_EQ(
      Raw(w, "POST", "/_api/mq/direct/channel/t/token", R"({"token":"tok","token-ttl":1000000000})", w.masterToken),
      R"(503 {"error":"worker not in running phase: service unavailable"})");
  // Called directly (the server refuses a reader before: no token is valid).
  auto fetched = w.worker.GetDirectMQMessages(ctx, "t");
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(syncapi::IsServiceUnavailable(fetched.error()));
  Status st = w.worker.CommitDirectMQMessage(ctx, "t", 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(syncapi::IsServiceUnavailable(st.error()));
  // Sets the token on the service itself, past the worker's phase check. The token is then stored,
  // so the refusal below can only come from the phase.
  w.worker.DirectMQ().SetDirectMQTopicToken("t", "tok", std::chrono::hours(1));
  EXPECT_FALSE(w.worker.IsDirectMQTokenValid("t", "tok"));

  {
    // The phase lasts as long as this object. The closing brace ends it, and the last expectation
    // then sees the stored token, still well within its hour, refused again.
    SyncWorker::RunningPhase running(w.worker);
    EXPECT_TRUE(w.worker.IsDirectMQTokenValid("t", "tok"));
  }
  EXPECT_FALSE(w.worker.IsDirectMQTokenValid("t", "tok")) << "after the running phase";
}

TEST(WorkerDirectMQ, AReaderNeedsTheTopicsCurrentTokenElse401) {
  ServedWorker w;
  const Context ctx = Background();
  auto master = WorkerClient(w, w.masterToken);
  ASSERT_TRUE(master->SetDirectMQTopicToken(ctx, "t", "tok-1", std::chrono::hours(6)));
  ASSERT_TRUE(master->SetDirectMQTopicToken(ctx, "u", "tok-u", std::chrono::hours(6)));
  // The topic's first message gets offset 0, the offset committed at the end of the test.
  ASSERT_TRUE(w.queue->Connect()->Publish("t", json::RawMessage(std::string(R"({"m":1})"))));

  auto fetched = WorkerClient(w, "tok-1")->GetDirectMQMessages(ctx, "t");
  ASSERT_TRUE(fetched) << fetched.error().Message();
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ((*fetched)[0].Message.View(), R"({"m":1})");

  // Replaces "tok-1". The loop then tries the replaced token, another topic's token, one that
  // merely starts with the current token, and the master token, which does not admit a reader
  // either.
  ASSERT_TRUE(master->SetDirectMQTopicToken(ctx, "t", "tok-2", std::chrono::hours(6)));
  for (const char* bad : {"tok-1", "tok-u", "tok-2x", w.masterToken.c_str()}) {
    auto refused = WorkerClient(w, bad)->GetDirectMQMessages(ctx, "t");
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(syncapi::IsStatusErrorWithCode(refused.error(), 401, "Invalid token: unauthorized"))
        << bad << ": " << refused.error().Message();
    // A refused commit must leave the queue untouched. Had one of these removed offset 0, the
    // commit with "tok-2" below would fail as out of range.
    EXPECT_EQ(Raw(w, "POST", "/_api/mq/direct/channel/t/commit", R"({"offset":0})", bad),
              R"(401 {"error":"Invalid token: unauthorized"})");
  }
  EXPECT_TRUE(WorkerClient(w, "tok-2")->CommitDirectMQMessage(ctx, "t", 0));
  // A reader's token is no master token.
  EXPECT_FALSE(WorkerClient(w, "tok-2")->SetDirectMQTopicToken(ctx, "t", "mine", std::chrono::hours(1)));
}

TEST(WorkerDirectMQ, TheFetchAnswerIsTheRecordsJSONWithTheStoredBytesEmbedded) {
  ServedWorker w(RealClock(), true, std::chrono::milliseconds(100));
  ASSERT_TRUE(w.worker.SetDirectMQTopicToken(Background(), "t", "tok", std::chrono::hours(1)));
  // A valid JSON string of 200,002 bytes: the quotes count too.
  const std::string large = "\"" + std::string(200'000, 'x') + "\"";
  syncapi::GetDirectMQMessagesResponse want;
  auto conn = w.queue->Connect();
  int64_t offset = 0;
  for (std::string text : {std::string(R"({"a":[1,2]})"), large, std::string("7"), large}) {
    // Publishing comes before the move below, which may leave `text` empty. Offsets count from 0
    // in publishing order, so the four messages get 0 to 3.
    ASSERT_TRUE(conn->Publish("t", json::RawMessage(text)));
    want.Messages.push_back({.Offset = offset++, .Message = json::RawMessage(std::move(text))});
  }
  const std::string body = Raw(w, "GET", "/_api/mq/direct/channel/t/messages", "", "tok");
  // Raw trims the body it returns, so the expected JSON is trimmed as well.
  EXPECT_EQ(body, "200 " + std::string(utils::TrimSpace(json::Marshal(want).value())));
  // Committing offset 3 removes 0 to 3. The topic still exists but has nothing pending, so the
  // next fetch waits out the 100 ms and answers an empty object, not 404.
  ASSERT_TRUE(w.queue->CommitDirectMQMessage(Background(), "t", 3));
  EXPECT_EQ(Raw(w, "GET", "/_api/mq/direct/channel/t/messages", "", "tok"), "200 {}");
}

TEST(WorkerDirectMQ, FetchAndCommitAnswersAtTheEdges) {
  ServedWorker w(RealClock(), true, std::chrono::milliseconds(200));
  const Context ctx = Background();
  auto master = WorkerClient(w, w.masterToken);
  // Both topics get a token, though only "empty" gets a channel. The 404 for "absent" therefore
  // comes from the queue lookup, not from the token check.
  for (const char* t : {"absent", "empty"})
    ASSERT_TRUE(master->SetDirectMQTopicToken(ctx, t, "tok", std::chrono::hours(1)));
  auto conn = w.queue->Connect();
  ASSERT_TRUE(conn->Publish("empty", json::RawMessage(std::string("1"))));
  // Leaves a channel that exists without pending messages, and makes offset 0 already committed
  // for the second commit below.
  ASSERT_TRUE(w.queue->CommitDirectMQMessage(ctx, "empty", 0));
  auto reader = WorkerClient(w, "tok");

  auto absent = reader->GetDirectMQMessages(ctx, "absent");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(syncapi::IsStatusErrorWithCode(absent.error(), 404, "channel not found: not found"))
      << absent.error().Message();

  auto empty = reader->GetDirectMQMessages(ctx, "empty");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  const std::string commit = Raw(w, "POST", "/_api/mq/direct/channel/empty/commit", R"({"offset":0})", "tok");
  EXPECT_TRUE(commit.starts_with("500 ") && commit.find("Offset out of range") != std::string::npos) << commit;

  // Takes the queue away while the reader's token stays valid, so the next fetch passes the token
  // check and fails on obtaining the queue.
  w.getLocalMQ = []() -> Result<std::shared_ptr<queue::MessageQueue>> {
    return Fail(errors::Wrap(syncapi::ServiceUnavailableError(), "message queue not yet configured"));
  };
  auto unconfigured = reader->GetDirectMQMessages(ctx, "empty");
  ASSERT_FALSE(unconfigured);
  EXPECT_TRUE(syncapi::IsServiceUnavailable(unconfigured.error()));
}

}  // namespace
}  // namespace corvanesync::syncworker

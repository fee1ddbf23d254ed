/*
 * Runs the remote queue against a served worker and a fake master, covering reading, committing,
 * closing, polling, retries and token renewal. The fixture publishes directly into worker 1's
 * local queue and reads back through the remote one, so each message passes the real fetch path.
 * Two kinds of time are in play: token and subscription expiries follow a manual clock that moves
 * only when a test advances it, while fetches and pauses run in real time. Tests provoke failures
 * by revoking tokens at the master or by replacing the worker's getLocalMQ hook.
 */
#include "queue/direct/remote.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/runtime/eventually.h"
#include "fakemaster/fakemaster.h"
#include "queue/direct/local.h"
#include "syncapi/client/counting_client_cache_testing.h"
#include "syncapi/errors.h"
#include "worker/testing.h"

namespace corvanesync::direct {
namespace {

using syncworker::testing::ServedWorker;

const std::string kQueueToken = "client-token-of-the-reading-queue";

// Worker 1 with its served local queue, a fake master that knows worker 1
// owns "data-1", and a remote queue of a reader elsewhere.
class RemoteQueue : public ::testing::Test {
 protected:
  // The timeout is how long the worker holds a fetch that finds nothing; a derived fixture
  // shortens it.
  explicit RemoteQueue(Duration workerFetchTimeout = std::chrono::seconds(5))
      : worker1_(RealClock(), true, workerFetchTimeout) {
    // Three hours lie above the two-hour renewal threshold, which the renewal test counts on.
    master_.AddClientToken(kQueueToken, std::chrono::hours(3));
    master_.SetTopicOwner("data-1", worker1_.Endpoint(), worker1_.masterToken);
    Config config{
        .MasterEndpoint = std::make_shared<syncapi::ExternalEndpoints>(syncapi::Endpoint{master_.Endpoint()}, false),
        .Authentication = {}};
    config.Authentication.ClientToken = kQueueToken;
    queue_ = NewDirectMessageQueueRemote(Background(), *logs_, cache_, std::move(config), clock_).value();
  }

  Status PublishOnWorker1(std::string_view topic, std::string text) {
    return worker1_.queue->Connect()->Publish(topic, json::RawMessage(std::move(text)));
  }

  // Returns null after recording the failure, so callers assert the pointer before using it.
  std::unique_ptr<queue::MessageQueueSubscription> Subscribe(queue::MessageQueueConnection& conn,
                                                             std::string_view topic = "data-1") {
    auto sub = conn.Subscribe(Background(), topic, "db", "col", 3);
    EXPECT_TRUE(sub) << sub.error().Message();
    return sub ? std::move(*sub) : nullptr;
  }

  // Members are destroyed in reverse order. queue_ keeps references to clock_ and cache_, so it
  // must stay declared after both.
  ManualClock clock_;  // the remote queue's expiries
  std::shared_ptr<logging::Service> logs_ = logging::NewService("info", {}).value();
  ServedWorker worker1_;
  fakemaster::FakeMaster master_;
  syncapi::testing::CountingClientCache cache_;
  std::shared_ptr<queue::MessageQueue> queue_;
};

TEST_F(RemoteQueue, ASubscriptionThroughTheMasterReadsAndCommitsWorker1sMessages) {
  for (const char* m : {R"({"n":1})", R"({"n":2})", R"({"n":3})"}) ASSERT_TRUE(PublishOnWorker1("data-1", m));
  auto conn = queue_->Connect();
  auto sub = Subscribe(*conn);
  ASSERT_TRUE(sub);

  std::vector<std::string> got;
  queue::MessageQueueSubscription::CommitFunc last;
  for (int i = 0; i < 3; ++i) {
    auto m = sub->Next(Background());
    ASSERT_TRUE(m) << m.error().Message();
    got.emplace_back(m->bytes.View());
    // Only the last message's commit function is kept: the single commit of offset 2 has to clear
    // offsets 0 and 1 too, as the empty queue at the end shows.
    last = m->commit;
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
  EXPECT_EQ(worker1_.queue->GetDirectMQMessages(Background(), "data-1", Duration::zero())->size(), 3u)
      << "nothing leaves the queue before the commit";
  ASSERT_TRUE(last(Background()));
  EXPECT_TRUE(worker1_.queue->GetDirectMQMessages(Background(), "data-1", Duration::zero())->empty());
  EXPECT_TRUE(sub->Close());
}

TEST_F(RemoteQueue, TheMastersRefusalClosesTheConnectionForEverySubscriptionOfIt) {
  ASSERT_TRUE(PublishOnWorker1("data-1", "1"));
  ASSERT_TRUE(PublishOnWorker1("data-1", "2"));
  auto conn = queue_->Connect();
  auto sub = Subscribe(*conn);
  ASSERT_TRUE(sub);
  auto first = sub->Next(Background());
  ASSERT_TRUE(first);

  // Revoking alone closes nothing on the reader's side. The connection's flag is set when the
  // following Subscribe gets the master's refusal.
  master_.RevokeClientToken(kQueueToken);
  auto refused = conn->Subscribe(Background(), "data-1", "", "", 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::IsSentinel(refused.error(), queue::ConnectionClosedError())) << refused.error().Message();
  // Asked twice to show that the closed state lasts and is not reported just once.
  for (int i = 0; i < 2; ++i) {
    auto next = sub->Next(Background());
    ASSERT_FALSE(next);
    EXPECT_TRUE(errors::IsSentinel(next.error(), queue::ConnectionClosedError())) << next.error().Message();
  }
  // The commit function was obtained while the connection was open, yet it fails too, because it
  // checks the shared connection flag when it is called.
  Status st = first->commit(Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::IsSentinel(st.error(), queue::ConnectionClosedError()));

  // A new connection is a fresh one; the master still refuses it.
  auto again = queue_->Connect()->Subscribe(Background(), "data-1", "", "", 0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::IsSentinel(again.error(), queue::ConnectionClosedError()));
}

TEST_F(RemoteQueue, AnExpiredSubscriptionIsClosedEvenWithMessagesBuffered) {
  master_.SetTopicTokenTTL(std::chrono::minutes(1));
  ASSERT_TRUE(PublishOnWorker1("data-1", "1"));
  ASSERT_TRUE(PublishOnWorker1("data-1", "2"));
  auto conn = queue_->Connect();
  auto sub = Subscribe(*conn);
  ASSERT_TRUE(sub);
  auto first = sub->Next(Background());
  ASSERT_TRUE(first);

  // The extra nanosecond matters: the expiry check is a strict comparison, so at exactly one
  // minute the subscription would still be open.
  clock_.Advance(std::chrono::minutes(1) + std::chrono::nanoseconds(1));
  auto next = sub->Next(Background());
  ASSERT_FALSE(next);
  EXPECT_TRUE(errors::IsSentinel(next.error(), queue::SubscriptionClosedError())) << next.error().Message();
  Status st = first->commit(Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::IsSentinel(st.error(), queue::SubscriptionClosedError()));

  // Subscribing again gets a fresh token and reads on.
  auto fresh = Subscribe(*conn);
  ASSERT_TRUE(fresh);
  auto m = fresh->Next(Background());
  ASSERT_TRUE(m) << m.error().Message();
  // Message "1" was handed out before but its commit failed, so it is still first in the worker's
  // queue and is delivered again.
  EXPECT_EQ(m->bytes.View(), "1");
}

TEST_F(RemoteQueue, AClosedSubscriptionFailsItsNextCalls) {
  auto conn = queue_->Connect();
  auto sub = Subscribe(*conn);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->Close());
  auto next = sub->Next(Background());
  ASSERT_FALSE(next);
  EXPECT_TRUE(errors::IsSentinel(next.error(), queue::SubscriptionClosedError()));
}

// The old subscription learns of the new token only through the worker's 401, which closes that
// subscription alone; the newer one on the same connection reads on.
TEST_F(RemoteQueue, AReplacedTopicTokenClosesTheOldSubscriptionAtItsNextFetch) {
  ASSERT_TRUE(PublishOnWorker1("data-1", "1"));
  auto conn = queue_->Connect();
  auto old = Subscribe(*conn);
  ASSERT_TRUE(old);
  auto newer = Subscribe(*conn);  // the master hands worker 1 a new token
  ASSERT_TRUE(newer);
  // Nothing was read through `old` yet, so its buffer is empty and Next has to ask the worker.
  // With messages buffered it would have returned one of those first.
  auto refused = old->Next(Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::IsSentinel(refused.error(), queue::SubscriptionClosedError())) << refused.error().Message();
  auto m = newer->Next(Background());
  ASSERT_TRUE(m) << m.error().Message();
}

// A long synchronization renews its topic tokens again and again: they
// must not each leave a client behind in the process-wide cache.
TEST_F(RemoteQueue, RenewedTopicTokensShareOneWorkerClient) {
  ASSERT_TRUE(PublishOnWorker1("data-1", "1"));
  auto conn = queue_->Connect();
  const size_t before = cache_.Clients();  // the master's
  for (int i = 0; i < 3; ++i) {
    auto sub = Subscribe(*conn);
    ASSERT_TRUE(sub);
    // Reading through each subscription proves that the shared client works with every new token,
    // not merely that the count stays low.
    ASSERT_TRUE(sub->Next(Background()));
  }
  // Three subscriptions add one client together, since the topic token is attached per request and
  // is no part of what the client is made from.
  EXPECT_EQ(cache_.Clients(), before + 1);
}

// Only a 401 is turned into a closed connection; other answers of the master, such as this 404,
// reach the caller unchanged.
TEST_F(RemoteQueue, AnUnknownTopicIsTheMastersNotFound) {
  auto sub = queue_->Connect()->Subscribe(Background(), "nobody-owns-this", "", "", 0);
  ASSERT_FALSE(sub);
  EXPECT_TRUE(syncapi::IsNotFound(sub.error())) << sub.error().Message();
}

class RemoteQueueShortFetch : public RemoteQueue {
 protected:
  // 200 ms keeps tests that wait for empty or failing fetches short.
  RemoteQueueShortFetch() : RemoteQueue(std::chrono::milliseconds(200)) {}
};

TEST_F(RemoteQueueShortFetch, AFetchAnswered404IsReturnedAtOnce) {
  // Worker 1 never gets the topic: its fetch answers 404 after 200 ms.
  auto sub = Subscribe(*queue_->Connect());
  ASSERT_TRUE(sub);
  const auto start = std::chrono::steady_clock::now();
  auto next = sub->Next(Background());
  ASSERT_FALSE(next);
  EXPECT_TRUE(syncapi::IsNotFound(next.error())) << next.error().Message();
  // The bound sits well below the 120 s retry time, so a 404 that was retried until the timeout
  // would break it, while a slow machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "not retried";
}

TEST_F(RemoteQueueShortFetch, AFetchAnswered500IsRetried) {
  std::atomic<int> calls = 0;
  // The first two fetches fail and the third gets the real queue, hence exactly 3 calls at the
  // end. Publishing goes to the queue directly and does not count.
  worker1_.getLocalMQ = [&]() -> Result<std::shared_ptr<queue::MessageQueue>> {
    if (++calls <= 2) return Fail(errors::New("local queue briefly unavailable"));
    return worker1_.queue;
  };
  ASSERT_TRUE(PublishOnWorker1("data-1", R"("after the failures")"));
  auto sub = Subscribe(*queue_->Connect());
  ASSERT_TRUE(sub);
  auto m = sub->Next(Background());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->bytes.View(), R"("after the failures")");
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(RemoteQueueShortFetch, AnIdleTopicIsPolledUntilAMessageArrives) {
  ASSERT_TRUE(PublishOnWorker1("data-1", "0"));
  // Committing offset 0 empties the topic without removing it. A topic that never existed would be
  // answered with 404 and end Next instead of being polled.
  ASSERT_TRUE(worker1_.queue->CommitDirectMQMessage(Background(), "data-1", 0));  // exists, empty
  std::atomic<int> fetches = 0;
  worker1_.getLocalMQ = [&]() -> Result<std::shared_ptr<queue::MessageQueue>> {
    ++fetches;
    return worker1_.queue;
  };
  auto sub = Subscribe(*queue_->Connect());
  ASSERT_TRUE(sub);
  // The thread joins when it goes out of scope, and it is declared after `fetches` so that it ends
  // before the counter it reads is destroyed. Waiting for three fetches makes sure that Next has
  // gone through empty rounds before the message appears.
  std::jthread later([&] {
    // Several empty long polls pass before the message comes.
    if (testutil::Eventually([&] { return fetches.load() >= 3; })) (void)PublishOnWorker1("data-1", "1");
  });
  auto m = sub->Next(Background());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->bytes.View(), "1");
}

// The first call renews because no expiry is known yet; the second finds 3 h left and sends
// nothing. Advancing by 1 h and 1 s leaves 1 h 59 min 59 s, just under the threshold, so the third
// renews again.
TEST_F(RemoteQueue, TheClientTokenIsRenewedFirstAlwaysThenWhenLessThanTwoHoursAreLeft) {
  ASSERT_TRUE(queue_->RenewTokens(Background()));
  EXPECT_EQ(master_.RenewCalls(), 1);
  ASSERT_TRUE(queue_->RenewTokens(Background()));
  EXPECT_EQ(master_.RenewCalls(), 1) << "3 h left";
  clock_.Advance(std::chrono::hours(1) + std::chrono::seconds(1));
  ASSERT_TRUE(queue_->RenewTokens(Background()));
  EXPECT_EQ(master_.RenewCalls(), 2);

  master_.RevokeClientToken(kQueueToken);
  // Moves the token below the threshold again; otherwise RenewTokens would return early and never
  // meet the revoked token.
  clock_.Advance(std::chrono::hours(2));
  Status st = queue_->RenewTokens(Background());
  ASSERT_FALSE(st);
  // Unlike Subscribe, RenewTokens does not translate the 401 into a closed connection, so the
  // status stays recognizable.
  EXPECT_TRUE(syncapi::IsUnauthorized(st.error())) << st.error().Message();
}

TEST_F(RemoteQueue, TheRemoteSideNeverPublishes) {
  auto conn = queue_->Connect();
  EXPECT_FALSE(conn->CanTakeMoreData("data-1"));
  EXPECT_EQ(conn->GetMaxMessageSize(), 50'000'000u);
  const std::vector<std::string> topics{"data-1"};
  for (const Status& st : {conn->Publish("data-1", json::RawMessage(std::string("1"))),
                           conn->CreateTopic(Background(), "data-1"), conn->DeleteTopics(topics)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::IsSentinel(st.error(), NotImplementedError()));
  }
}

}  // namespace
}  // namespace corvanesync::direct

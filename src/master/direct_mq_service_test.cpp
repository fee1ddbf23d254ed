// The direct-queue token service against the simulated cluster's agency
// over loopback, as a master that leads there: what it stores, what a new
// leader loads, the removal loop on a manual clock, and a lost leadership
// that refuses a write and leaves memory as it was.
#include "master/direct_mq_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/logging/logger.h"
#include "base/runtime/eventually.h"
#include "fixtures/master_agency.h"
#include "fixtures/sync_worker.h"
#include "master/metrics.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

// Reading the agency below this path shows what was really stored, independent of what a service
// holds in memory.
constexpr std::string_view kDirectMQTokensPath = "/corvanedb/corvanesync/directMQTokens";
constexpr auto kDirectMQTokenTTL = 10s;

// The fixture plays all four dependencies itself, so a test steers the service by setting tasks_,
// shard_ and workers_. They are read at call time, so a change made after the service was built
// counts from its next request.
class DirectMQServiceTest : public testing::LeadingMasterAgencyTest,
                            public directMQMasterAPI,
                            public directMQTaskAPI,
                            public directMQWorkerAPI {
 protected:
  // Each service starts with an empty list of its own over the same agency and clock. A second one
  // therefore knows only what Initialize loads, which is how the tests play a new leader.
  std::unique_ptr<directMQService> NewTokenService() {
    return std::make_unique<directMQService>(
        directMQServiceDependencies{.agencyController = *this, .master = *this, .tasks = *this, .workers = *this},
        logging::NewLogger({{.writer = lines_}}), kDirectMQTokenTTL, clock_);
  }

  nlohmann::json StoredTokens() { return cluster_->agency().Get(std::string(kDirectMQTokensPath) + "/tokens"); }

  // directMQMasterAPI, directMQTaskAPI, directMQWorkerAPI: the channel's
  // tasks and shard as set, the masters at one endpoint, and clients of
  // the registered workers.
  Result<std::string> CACertificate() override { return std::string("masters CA"); }
  std::optional<ShardSynchronizationState> GetShardStateByChannel(const std::string&, const std::string&,
                                                                  const std::string&, int64_t) override {
    return shard_;
  }
  // The two answers differ so that a test can tell which kind of endpoint the service asked for.
  syncapi::Endpoint LocalMasterEndpoints(bool internal) override {
    return {internal ? "https://internal:8629" : "https://masters:8629"};
  }
  std::vector<syncapi::TaskInfo> TasksByChannel(const std::string&) const override { return tasks_; }
  std::string CACertificate() const override { return {}; }
  // An unregistered ID fails with a not-found error whose text Refusals expects to find inside the
  // service's own message.
  Result<std::shared_ptr<syncapi::API>> WorkerClient(const Context&, const std::string& workerID) override {
    for (const WorkerRegistration& worker : workers_) {
      if (worker.ID == workerID) return worker.CreateWorkerClient("");
    }
    return Fail(errors::Wrapf(syncapi::NotFoundError(), "worker '{}' not found", workerID));
  }

  std::vector<syncapi::TaskInfo> tasks_;
  std::optional<ShardSynchronizationState> shard_;
  std::vector<WorkerRegistration> workers_;
  // Time moves only through Advance, so remaining lifetimes can be compared exactly, and the
  // removal loop sleeps on this same clock.
  ManualClock clock_;
  std::shared_ptr<logging::MemoryWriter> lines_ = std::make_shared<logging::MemoryWriter>();
};

TEST_F(DirectMQServiceTest, FirstStartStampsTheVersion) {
  // The counter is shared by the whole process, so the test compares it with its value before the
  // start instead of with 1.
  const double empty = directMQStorageCounters->WithLabelValues("load", "success", "empty").Value();
  auto service = NewTokenService();
  ASSERT_TRUE(service->Initialize(Background()));
  EXPECT_EQ(directMQStorageCounters->WithLabelValues("load", "success", "empty").Value(), empty + 1);
  EXPECT_EQ(cluster_->agency().Get(std::string(kDirectMQTokensPath) + "/structureVersion"), "0.2");
  EXPECT_FALSE(service->IsDirectMQTokenValid("anything"));
  // A stamped list is not stamped again.
  const size_t writes = AgencyWrites();
  // A second service loads the list stamped above; an unchanged write count proves that it found
  // version "0.2" and left it alone.
  ASSERT_TRUE(NewTokenService()->Initialize(Background()));
  EXPECT_EQ(AgencyWrites(), writes);
}

TEST_F(DirectMQServiceTest, TokensAreStoredAndANewLeaderLoadsThem) {
  auto service = NewTokenService();
  ASSERT_TRUE(service->Initialize(Background()));
  const syncapi::DirectMQToken created = service->CreateDirectMQToken(Background()).value();
  EXPECT_EQ(created.TokenTTL, kDirectMQTokenTTL);
  // The token created at 0 s expires at 10 s. A clone made at 4 s therefore has 6 s left, while
  // the renewal at 4 s moves the parent's own expiry to 14 s.
  clock_.Advance(4s);
  const syncapi::DirectMQToken clone = service->CloneDirectMQToken(Background(), created.Token).value();
  EXPECT_EQ(clone.TokenTTL, 6s);
  const syncapi::DirectMQToken renewed = service->RenewDirectMQToken(Background(), created.Token).value();
  EXPECT_EQ(renewed.Token, created.Token);
  EXPECT_EQ(renewed.TokenTTL, kDirectMQTokenTTL);

  const nlohmann::json stored = StoredTokens();
  ASSERT_EQ(stored.size(), 2u);
  // Only the clone names a parent; for the created token the key is left out altogether, not
  // stored as an empty string.
  EXPECT_EQ(stored[clone.Token]["parent-token"], created.Token);
  EXPECT_FALSE(stored[created.Token].contains("parent-token"));

  auto next = NewTokenService();
  ASSERT_TRUE(next->Initialize(Background()));
  const DirectMQTokenList loaded = next->TokenList();
  ASSERT_EQ(loaded.Tokens.size(), 2u);
  // The renewal happened at the clock's present moment, so the loaded expiry must be exactly now
  // plus the full lifetime. This shows that the renewed entry, not the first one, was stored.
  EXPECT_EQ(loaded.Tokens.at(created.Token).ExpiresAt.ToWall(), clock_.Now() + kDirectMQTokenTTL);
  EXPECT_EQ(loaded.Tokens.at(clone.Token).ParentToken, created.Token);
  EXPECT_TRUE(next->IsDirectMQTokenValid(clone.Token));
}

TEST_F(DirectMQServiceTest, AFailedWriteLeavesMemoryUnchanged) {
  auto service = NewTokenService();
  ASSERT_TRUE(service->Initialize(Background()));
  const syncapi::DirectMQToken token = service->CreateDirectMQToken(Background()).value();
  const DirectMQTokenList before = service->TokenList();
  const nlohmann::json storedBefore = StoredTokens();

  // With another master's name at the leader path, the leadership condition of every later write
  // by this service fails.
  cluster_->agency().Set(testing::kMasterLeaderPath, "another-master");
  // Without this step a renewal would compute the expiry the token already has, and a renewal
  // wrongly kept in memory would go unnoticed below.
  clock_.Advance(5s);
  auto created = service->CreateDirectMQToken(Background());
  ASSERT_FALSE(created);
  EXPECT_TRUE(driver::IsPreconditionFailed(created.error()));
  EXPECT_FALSE(service->RenewDirectMQToken(Background(), token.Token));
  EXPECT_FALSE(service->CloneDirectMQToken(Background(), token.Token));
  // Three refused operations give exactly three failed preconditions, because such a failure is
  // not retried.
  EXPECT_EQ(preconditionsFailed_, 3);

  const DirectMQTokenList after = service->TokenList();
  ASSERT_EQ(after.Tokens.size(), 1u);
  EXPECT_EQ(after.Tokens.at(token.Token).ExpiresAt, before.Tokens.at(token.Token).ExpiresAt);
  EXPECT_EQ(StoredTokens(), storedBefore);
}

TEST_F(DirectMQServiceTest, TheLoopRemovesExpiredTokensWithTheirDescendants) {
  auto service = NewTokenService();
  ASSERT_TRUE(service->Initialize(Background()));
  const std::string root = service->CreateDirectMQToken(Background()).value().Token;
  const std::string clone = service->CloneDirectMQToken(Background(), root).value().Token;
  const std::string grandchild = service->CloneDirectMQToken(Background(), clone).value().Token;
  // The first three tokens share the expiry at 10 s, the clones having taken it from the root; the
  // token created now lives until 15 s.
  clock_.Advance(5s);
  const std::string later = service->CreateDirectMQToken(Background()).value().Token;

  // Declared before the context because locals are destroyed in reverse order: the context has to
  // end first, or the join would wait for a loop that never stops.
  std::jthread loop;
  // Ended before the loop is joined, also when an assertion fails.
  ScopedContext loopCtx(WithCancel(Background()));
  loop = std::jthread([&service, ctx = loopCtx.ctx()] { service->RemoveExpiredTokenLoop(ctx); });
  // The loop sleeps on the manual clock until the earliest expiry; time
  // moves in steps, short of the later token's expiry, so that a wait that
  // began between two steps still ends.
  const WallTime limit = clock_.Now() + 9s;
  // The clock stands at 5 s and may go to 14 s. That passes the shared expiry at 10 s, which
  // counts only strictly afterwards, but stays short of the last token's 15 s.
  ASSERT_TRUE(Eventually(
      [&] {
        // Both places are checked because the loop removes from the agency first and from memory
        // later; looking at the agency alone could end the wait between the two.
        if (StoredTokens().size() == 1 && service->TokenList().Tokens.size() == 1) return true;
        if (clock_.Now() < limit) clock_.Advance(1s);
        return false;
      },
      30s));
  EXPECT_TRUE(StoredTokens().contains(later));
  EXPECT_TRUE(service->IsDirectMQTokenValid(later));
  EXPECT_FALSE(service->IsDirectMQTokenValid(grandchild));
  loopCtx.cancel()();
}

// The topic endpoint with a real worker that runs the channel's task.
class DirectMQTopicEndpointTest : public DirectMQServiceTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, as Initialize below needs the agency.
    DirectMQServiceTest::SetUp();
    worker_ = std::make_unique<testing::RealSyncWorker>("worker-a");
    workers_.push_back(worker_->Registration(""));
    // One message is enough for several fetches: FetchWith expects to find exactly one each time,
    // also after an earlier fetch has read it.
    ASSERT_TRUE(worker_->Queue().Connect()->Publish("data-1", json::RawMessage(R"({"n":1})")));
    service_ = NewTokenService();
    ASSERT_TRUE(service_->Initialize(Background()));
  }

  // An empty workerID makes a task that no worker has been assigned to.
  static syncapi::TaskInfo TaskOn(std::string id, std::string workerID) {
    syncapi::TaskInfo task;
    task.ID = std::move(id);
    task.Task.Channels.Data = "data-1";
    task.Assignment.WorkerID = std::move(workerID);
    return task;
  }
  Result<syncapi::DirectMQTopicEndpoint> Endpoint() {
    return service_->GetDirectMQTopicEndpoint(Background(), "data-1", "shop", "orders", 1);
  }
  // A fetch of the channel at the worker with the token as bearer.
  Status FetchWith(const std::string& token) {
    auto client = syncapi::NewCorvaneSyncClient(syncapi::Endpoint{workers_.front().Endpoint}, true, true, nullptr,
                                                {.BearerToken = token})
                      .value();
    ScopedContext ctx(WithTimeout(Background(), testing::kRealSyncWorkerBound));
    auto got = client->Worker()->GetDirectMQMessages(ctx.ctx(), "data-1");
    // A refusal is handed back for the caller to inspect; the message count is checked only when
    // the worker let the fetch through.
    if (!got) return Fail(got.error());
    EXPECT_EQ(got->size(), 1u);
    return Ok();
  }

  std::unique_ptr<testing::RealSyncWorker> worker_;
  // Declared last, so the service is destroyed before the worker and before the base class that
  // holds its dependencies.
  std::unique_ptr<directMQService> service_;
};

TEST_F(DirectMQTopicEndpointTest, ANewTokenReplacesTheOldOneAtTheWorker) {
  tasks_ = {TaskOn("task-1", worker_->ID())};
  auto firstGot = Endpoint();
  ASSERT_TRUE(firstGot) << firstGot.error().Message();
  const syncapi::DirectMQTopicEndpoint first = *firstGot;
  // This is the address for internal = false, so the subscriber is given the endpoint for peers
  // and not the cluster's own.
  EXPECT_EQ(first.Endpoint.Entries(), std::vector<std::string>{"https://masters:8629"});
  EXPECT_EQ(first.CACertificate, "masters CA");
  EXPECT_EQ(first.TokenTTL, kDirectMQTokenTTL);
  EXPECT_EQ(first.Token.size(), 64u);
  ASSERT_TRUE(FetchWith(first.Token));
  // Topic tokens are not queue tokens.
  EXPECT_FALSE(service_->IsDirectMQTokenValid(first.Token));

  auto secondGot = Endpoint();
  ASSERT_TRUE(secondGot) << secondGot.error().Message();
  const syncapi::DirectMQTopicEndpoint second = *secondGot;
  EXPECT_NE(second.Token, first.Token);
  ASSERT_TRUE(FetchWith(second.Token));
  // The second request made the worker accept the new token in place of the first, so the first
  // must now be refused although the second still works.
  auto old = FetchWith(first.Token);
  ASSERT_FALSE(old);
  EXPECT_TRUE(syncapi::IsUnauthorized(old.error()));
}

TEST_F(DirectMQTopicEndpointTest, Refusals) {
  // The first two cases both have no task and differ only in this shard state, which alone decides
  // between the status text and plain "not found".
  ShardSynchronizationState cancelling;
  cancelling.Status = syncapi::SyncStatus("cancelling");
  struct Case {
    std::string name;
    std::vector<syncapi::TaskInfo> tasks;
    std::optional<ShardSynchronizationState> shard;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no task, cancelling shard", {}, cancelling, 404, "shard's status cancelling"},
      {"no task, no shard", {}, std::nullopt, 404, "not found"},
      {"two tasks",
       {TaskOn("task-1", worker_->ID()), TaskOn("task-2", worker_->ID())},
       std::nullopt,
       412,
       "Multiple tasks found for channel data-1: precondition failed"},
      {"not assigned",
       {TaskOn("task-1", "")},
       std::nullopt,
       412,
       "Task for channel data-1 is not assigned: precondition failed"},
      {"unknown worker",
       {TaskOn("task-1", "gone")},
       std::nullopt,
       412,
       "Cannot create worker API: worker 'gone' not found: not found: precondition failed"},
  };
  for (const Case& c : cases) {
    // Each case sets both the tasks and the shard, so nothing carries over from the case before.
    tasks_ = c.tasks;
    shard_ = c.shard;
    auto got = Endpoint();
    ASSERT_FALSE(got) << c.name;
    int code = 0;
    EXPECT_TRUE(syncapi::IsStatusError(got.error(), &code)) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    // The whole message is compared, outermost text first. For the unknown worker, the service's
    // prefix comes before the "worker 'gone' not found: not found" of WorkerClient, and the 412
    // text ends it.
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
  // No token reached the worker.
  auto fetched = FetchWith(createDirectMQToken().value());
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(syncapi::IsUnauthorized(fetched.error()));
}

}  // namespace
}  // namespace corvanesync::syncmaster

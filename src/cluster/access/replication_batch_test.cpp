#include <gtest/gtest.h>

#include "base/runtime/eventually.h"
#include "driver/v2/shared/errors.h"
#include "fixtures/access_replication.h"

namespace corvanesync::access {
namespace {

using fakecluster::Fault;
using testutil::Eventually;

constexpr Duration kTTL = std::chrono::seconds(30);

class BatchTest : public testing::DBServerTest {
 protected:
  Clock& clock() override { return manual_; }

  uint64_t Hits(std::string_view method) {
    uint64_t n = 0;
    for (const auto& e : cluster_->journal().EntriesFor("dbserver-0")) n += e.method == method ? 1 : 0;
    return n;
  }
  // Waits until the extender sleeps on the manual clock, so that an
  // Advance reaches it.
  bool ExtenderWaits() {
    return Eventually([&] { return manual_.PendingTimers() == 1; });
  }

  ManualClock manual_;
  ::corvanesync::corvanedb::Database db_{nullptr, "db1"};
};

TEST_F(BatchTest, ExtendsEveryThirdOfTheTTLUntilClosed) {
  auto batch = replication_->CreateBatch(ctx(), db_, 99, kTTL).value();
  EXPECT_FALSE(batch->BatchID().empty());
  EXPECT_EQ(batch->LastTick(), "0");
  const auto created = cluster_->journal().EntriesFor("dbserver-0", "/_db/db1/_api/replication/batch");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].query, "serverId=99");
  EXPECT_EQ(created[0].body, "{\"ttl\":30}\n");

  // The first renewal goes out at once, the next after ttl/3 = 10 s.
  ASSERT_TRUE(Eventually([&] { return Hits("PUT") == 1; }));
  ASSERT_TRUE(ExtenderWaits());
  manual_.Advance(std::chrono::seconds(9));
  ASSERT_TRUE(ExtenderWaits());
  EXPECT_EQ(Hits("PUT"), 1u);
  manual_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return Hits("PUT") == 2; }));
  const auto extends =
      cluster_->journal().EntriesFor("dbserver-0", "/_db/db1/_api/replication/batch/" + batch->BatchID());
  EXPECT_EQ(extends.back().query, "serverId=99");
  EXPECT_EQ(extends.back().body, "{\"ttl\":30}\n");
  ASSERT_TRUE(ExtenderWaits());

  ASSERT_TRUE(batch->Close(ctx()));
  EXPECT_EQ(Hits("DELETE"), 1u);
  EXPECT_FALSE(cluster_->batches().Find("dbserver-0", batch->BatchID()));

  // Closed: Extend sends nothing, the extender stops at its next wake-up,
  // and a second Close sends nothing and succeeds.
  auto extended = batch->Extend(ctx(), kTTL);
  ASSERT_FALSE(extended);
  EXPECT_TRUE(errors::IsSentinel(extended.error(), ErrBatchClosed()));
  manual_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(Eventually([&] { return manual_.PendingTimers() == 0; }));
  ASSERT_TRUE(batch->Close(ctx()));
  EXPECT_EQ(Hits("PUT"), 2u);
  EXPECT_EQ(Hits("DELETE"), 1u);
}

TEST_F(BatchTest, AFailedRenewalIsRepeatedEverySecond) {
  dbserver().InjectFault(Fault::Respond(404, R"({"error":true,"code":404,"errorNum":404,"errorMessage":"gone"})")
                             .OnPath("/_db/db1/_api/replication/batch/")
                             .Times(2));
  auto batch = replication_->CreateBatch(ctx(), db_, 1, kTTL).value();
  ASSERT_TRUE(Eventually([&] { return Hits("PUT") == 1; }));
  ASSERT_TRUE(ExtenderWaits());
  manual_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return Hits("PUT") == 2; }));
  ASSERT_TRUE(ExtenderWaits());
  manual_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return Hits("PUT") == 3; }));  // this one succeeds
  ASSERT_TRUE(ExtenderWaits());
  manual_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(ExtenderWaits());
  EXPECT_EQ(Hits("PUT"), 3u);
}

TEST_F(BatchTest, CloseWithAnEndedContextStillDeletes) {
  auto [ended, cancel] = WithCancel(ctx());
  auto batch = replication_->CreateBatch(ended, db_, 1, kTTL).value();
  cancel();
  ASSERT_TRUE(batch->Close(ended));
  EXPECT_EQ(Hits("DELETE"), 1u);
  EXPECT_FALSE(cluster_->batches().Find("dbserver-0", batch->BatchID()));
}

// A batch the server lost (a restart, an expiry) is asked for once: no
// answer can bring it back.
TEST_F(BatchTest, ClosingABatchTheServerNoLongerHasAsksOnce) {
  auto batch = replication_->CreateBatch(ctx(), db_, 1, kTTL).value();
  ASSERT_TRUE(cluster_->batches().Delete("dbserver-0", batch->BatchID()));
  // Retries would run on the real clock: bound them.
  ScopedContext bounded(WithTimeout(ctx(), std::chrono::seconds(5)));
  const Status closed = batch->Close(bounded.ctx());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(shared::IsNotFound(closed.error())) << closed.error().Message();
  EXPECT_EQ(Hits("DELETE"), 1u);
}

TEST_F(BatchTest, TheExtenderEndsWithItsContextOrTheBatch) {
  {
    auto [short_lived, cancel] = WithCancel(ctx());
    auto batch = replication_->CreateBatch(short_lived, db_, 1, kTTL).value();
    ASSERT_TRUE(ExtenderWaits());
    cancel();
    ASSERT_TRUE(Eventually([&] { return manual_.PendingTimers() == 0; }));
  }
  auto batch = replication_->CreateBatch(ctx(), db_, 1, kTTL).value();
  ASSERT_TRUE(ExtenderWaits());
  batch.reset();  // joins the extender; it must not outlive the batch
  EXPECT_EQ(manual_.PendingTimers(), 0u);
}

TEST_F(BatchTest, ARefusedCreationNamesDatabaseAndServer) {
  Answer(Fault::Respond(403, R"({"error":true,"code":403,"errorNum":11,"errorMessage":"forbidden"})"),
         "/_db/db1/_api/replication/batch");
  auto batch = replication_->CreateBatch(ctx(), db_, 5, kTTL);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().Message(), "could not create batch for db db1, serverId 5: forbidden");
  EXPECT_TRUE(shared::IsCorvaneErrorWithCode(batch.error(), 403));
}

// Without an ID the extender would renew, once a second, a batch that has
// no address: such a reply makes no batch, and nothing is renewed.
TEST_F(BatchTest, AReplyWithoutABatchIdMakesNoBatch) {
  for (const std::string reply : {R"({"lastTick":"5"})", R"({"id":"","lastTick":"5"})"}) {
    SCOPED_TRACE(reply);
    Answer(Fault::Respond(200, reply), "/_db/db1/_api/replication/batch");
    auto batch = replication_->CreateBatch(ctx(), db_, 5, kTTL);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().Message(),
              "could not create batch for db db1, serverId 5: the reply to a batch creation holds no batch ID");
  }
  EXPECT_EQ(manual_.PendingTimers(), 0u);
  EXPECT_EQ(Hits("PUT"), 0u);
}

}  // namespace
}  // namespace corvanesync::access

/*
 * Checks how the local checksum and the source's answer are joined, bounded in time and wrapped on
 * failure. The first half runs runChecksumOperation on two simulated clusters; its source side is
 * runChecksumOperation again, this time with no source of its own. The second half points
 * fetchSourceChecksums at a running server and reads back the calls that its recording master
 * received. Time comes from a manual clock, so elapsed times in messages are exact and a time-out
 * passes when the test advances the clock.
 */
#include "master/checksum_operations.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/runtime/eventually.h"
#include "fixtures/checksum_clusters.h"
#include "master/checksums.h"
#include "syncapi/errors.h"
#include "syncapi/server/testing.h"

namespace corvanesync::syncmaster {
namespace {

// A cluster's own document checksum of the collection asked for, as a
// master computes it for a system collection.
localChecksumFunc DocumentsOf(const testing::ChecksumCluster& c, std::vector<std::string>* read = nullptr) {
  // The cluster is captured by reference and `read` as a pointer, so both must outlive the
  // returned function. The names asked for are appended to `read`, which lets a test see which
  // collection the operation chose.
  return [&c, read](const Context& ctx, const checksumRequest& r) -> Result<std::string> {
    if (read) read->push_back(r.name);
    return CalculateCollectionChecksum(ctx, c.v2(), r.database, r.name, documentAdjustments(r.name, true));
  };
}

class ChecksumOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<nlohmann::json> jobs = {nlohmann::json{{"_key", "j1"}, {"type", "backup"}},
                                              nlohmann::json{{"_key", "j2"}, {"type", "gc"}}};
    ASSERT_TRUE(source_.Put("_jobs", jobs));
    // The target keeps the source's jobs in the backup collection, beside
    // its own.
    ASSERT_TRUE(target_.Put("_jobsbackup", jobs));
    // Other data than in the backup, so a read of the wrong collection would not pass for the
    // right checksum.
    ASSERT_TRUE(target_.Put("_jobs", {nlohmann::json{{"_key", "own"}}}));
  }
  // The source master answering a target: the same operation, without
  // incoming shards of its own.
  sourceChecksumsFunc SourceMaster() {
    // The context is handed on, so the end of the outer operation reaches this side too. The null
    // source ends the nesting after one level, and `_jobs` is then read under its own name.
    return [this](const Context& ctx, const checksumRequest& r) {
      return runChecksumOperation(ctx, log_, clock_, r, DocumentsOf(source_), nullptr);
    };
  }
  // The default time-out of zero sets no bound; a positive one does.
  checksumRequest Jobs(Duration timeout = {}) {
    return {.kind = checksumKind::kShard,
            .database = "_system",
            .name = "_jobs",
            .shardIndex = 0,
            .options = {.Timeout = timeout}};
  }

  // Declared before the clusters, which get its address as they start, and so destroyed after
  // them.
  ManualClock clock_;
  testing::ChecksumCluster source_ = testing::ChecksumCluster::Start(&clock_);
  testing::ChecksumCluster target_ = testing::ChecksumCluster::Start(&clock_);
  logging::Logger log_ = logging::NewLogger({});
};

TEST_F(ChecksumOperationTest, WithoutIncomingShardsOnlyTheLocalChecksumOfTheCollectionItself) {
  std::vector<std::string> read;
  // A null source means no incoming shards, so `_jobs` is not replaced by its backup although the
  // target has one.
  const auto got = runChecksumOperation(Background(), log_, clock_, Jobs(), DocumentsOf(target_, &read), nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(read, std::vector<std::string>{"_jobs"});
  const std::vector<syncapi::ShardChecksum> list = got->GetChecksums("_system", "_jobs", 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Checksum.size(), checksumHexDigits);
}

TEST_F(ChecksumOperationTest, OnATargetTheLocalChecksumComesFirstAndEqualDataAgrees) {
  const std::vector<nlohmann::json> users = {nlohmann::json{{"_key", "ana"}, {"user", "ana"}},
                                             nlohmann::json{{"_key", "root"}, {"user", "root"}, {"authData", "t"}}};
  ASSERT_TRUE(target_.Put("_users", users));
  ASSERT_TRUE(source_.Put("_users", users));
  const checksumRequest request{.kind = checksumKind::kShard, .database = "_system", .name = "_users"};
  auto got = runChecksumOperation(Background(), log_, clock_, request, DocumentsOf(target_), SourceMaster());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->GetChecksums("_system", "_users", 0).size(), 2u);
  EXPECT_TRUE(got->AreShardsTheSame("_system", "_users", 0));

  // Replaces ana's document on the source alone. The operation still succeeds: a disagreement
  // shows in the answer's entries, not as an error.
  ASSERT_TRUE(source_.Put("_users", {nlohmann::json{{"_key", "ana"}, {"user", "ana"}, {"active", false}}}));
  got = runChecksumOperation(Background(), log_, clock_, request, DocumentsOf(target_), SourceMaster());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->AreShardsTheSame("_system", "_users", 0));
  // The target's checksum, computed once more on its own, tells which of the two differing entries
  // came first.
  const std::string own = DocumentsOf(target_)(Background(), request).value();
  EXPECT_EQ(got->GetChecksums("_system", "_users", 0).front().Checksum, own);
}

TEST_F(ChecksumOperationTest, OnATargetJobsAreReadFromTheirBackupAndFiledUnderTheirName) {
  std::vector<std::string> read;
  const auto got =
      runChecksumOperation(Background(), log_, clock_, Jobs(), DocumentsOf(target_, &read), SourceMaster());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(read, std::vector<std::string>{"_jobsbackup"});
  const std::vector<syncapi::ShardChecksum> list = got->GetChecksums("_system", "_jobs", 0);
  ASSERT_EQ(list.size(), 2u);
  // The entries are compared with separately computed checksums, not with each other. A document's
  // `_id` names its collection (`_jobsbackup/j1` against `_jobs/j1`), and documentAdjustments
  // removes nothing for these two.
  EXPECT_EQ(list[0].Checksum,
            DocumentsOf(target_)(Background(), {.database = "_system", .name = "_jobsbackup"}).value());
  EXPECT_EQ(list[1].Checksum, DocumentsOf(source_)(Background(), {.database = "_system", .name = "_jobs"}).value());
}

TEST_F(ChecksumOperationTest, ATimeOutAgainstASlowSideFailsTheWholeOperation) {
  // Each side in turn is slowed by a minute, far beyond the time-out of 1 ms, so the operation has
  // to fail whichever side is late.
  for (testing::ChecksumCluster* slow : {&target_, &source_}) {
    slow->cluster->coordinator(0).InjectFault(fakecluster::Fault::Delay(std::chrono::minutes(1)));
    const uint64_t before = slow->cluster->journal().Hits("coordinator-0");
    // Declared before the thread that writes it, so it outlives the thread, whose destructor
    // joins.
    std::optional<Result<syncapi::ChecksumSynchronizationResponse>> got;
    std::jthread call([&] {
      got = runChecksumOperation(Background(), log_, clock_, Jobs(std::chrono::milliseconds(1)), DocumentsOf(target_),
                                 SourceMaster());
    });
    // The time-out runs from before the first request; once it is set and
    // the slow side has its request, it can pass. (Other callers reach the
    // coordinator too: its hits alone do not say that the call has begun.)
    ASSERT_TRUE(testutil::Eventually([&] {
      return clock_.PendingTimers(std::chrono::milliseconds(1)) > 0 &&
             slow->cluster->journal().Hits("coordinator-0") > before;
    }));
    clock_.Advance(std::chrono::milliseconds(1));
    // The join makes the thread's write of `got` visible here; reading it earlier would be a data
    // race.
    call.join();
    // The next round slows the other cluster, so this one must answer without delay again.
    ASSERT_TRUE(slow->cluster->ClearAllFaults());
    ASSERT_TRUE(got && !*got);
    const Error& err = got->error();
    // What follows this prefix depends on the side that was late, but the deadline can be
    // recognised through the wrapping in both cases.
    EXPECT_TRUE(err.Message().starts_with("failed to get checksums: ")) << err.Message();
    EXPECT_TRUE(errors::IsContextDeadlineExpired(err)) << err.Message();
  }
}

TEST_F(ChecksumOperationTest, LocalFailuresNameTheOperation) {
  // Whole messages can be compared because nothing advances the clock, so the elapsed time prints
  // as 0s.
  const struct {
    checksumKind kind;
    const char* prefix;
  } cases[] = {
      {checksumKind::kShard, "failed to get checksums: failed to get local checksums in 0s: broken"},
      {checksumKind::kIndexes,
       "failed to get checksums for indexes: failed to get local checksums for indexes in 0s: "
       "broken"},
      {checksumKind::kView,
       "failed to get checksums for a view: failed to get local checksums for a view in 0s: "
       "broken"},
  };
  const localChecksumFunc broken = [](const Context&, const checksumRequest&) -> Result<std::string> {
    return Fail(syncapi::NewStatusError(503, "broken"));
  };
  for (const auto& c : cases) {
    checksumRequest r = Jobs();
    r.kind = c.kind;
    const auto got = runChecksumOperation(Background(), log_, clock_, r, broken, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.prefix);
    // The code of the innermost error survives both layers of wrapping.
    EXPECT_TRUE(syncapi::IsStatusErrorWithCode(got.error(), 503));
  }
}

class SourceMasterTest : public ::testing::Test {
 protected:
  sourceMasterClientFunc Client() {
    // Reads the server's address at each call through the captured fixture, so the function must
    // not outlive the fixture.
    return [this]() { return syncapi::NewCorvaneSyncClient({srv_.Url("")}, true, true, nullptr, {.JWTSecret = "j"}); };
  }
  ManualClock clock_;
  // Declared before the server, which is given its address and so has to be destroyed first.
  server::testing::RecordingMaster master_;
  server::testing::RunningServer srv_{{.Master = &master_},
                                      {.DisableTLS = true, .Role = syncapi::RoleMaster, .JWTSecret = "j"}};
};

TEST_F(SourceMasterTest, TheSameOperationWithTheSameOptions) {
  // Seven seconds reach the master as 7000000000, a count of nanoseconds. The shard index 3 shows
  // up in the shard call alone.
  const syncapi::ChecksumSynchronizationRequestOptions options{.Timeout = std::chrono::seconds(7)};
  ASSERT_TRUE(fetchSourceChecksums(
      Background(), clock_, Client(),
      {.kind = checksumKind::kShard, .database = "db", .name = "c", .shardIndex = 3, .options = options}));
  ASSERT_TRUE(
      fetchSourceChecksums(Background(), clock_, Client(),
                           {.kind = checksumKind::kIndexes, .database = "db", .name = "c", .options = options}));
  ASSERT_TRUE(fetchSourceChecksums(Background(), clock_, Client(),
                                   {.kind = checksumKind::kView, .database = "db", .name = "v", .options = options}));
  EXPECT_EQ(master_.log.Take(), (std::vector<std::string>{"GetChecksumShardSynchronization(db,c,3,7000000000)",
                                                          "GetChecksumIndexesSynchronization(db,c,7000000000)",
                                                          "GetChecksumViewSynchronization(db,v,7000000000)"}));
}

TEST_F(SourceMasterTest, FailuresKeepTheSourceCode) {
  master_.fail = syncapi::NewStatusError(409, "busy");
  // No kind is named, so the request takes the default, kShard.
  auto got = fetchSourceChecksums(Background(), clock_, Client(), {.database = "db", .name = "c"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("failed to get remote checksums in 0s: ")) << got.error().Message();
  EXPECT_TRUE(syncapi::IsStatusErrorWithCode(got.error(), 409));

  // Without a client no request is made, so this message carries no elapsed time.
  got = fetchSourceChecksums(Background(), clock_,
                             [] { return Result<std::shared_ptr<syncapi::API>>(Fail(errors::New("no source"))); },
                             {.database = "db", .name = "c"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "failed to create remote master client: no source");
}

}  // namespace
}  // namespace corvanesync::syncmaster

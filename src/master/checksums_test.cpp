/*
 * Checks that checksums follow the content: equal data gives equal text on two simulated clusters,
 * and a real change shows. The tests build up from the JSON bytes that the digest is fed, through
 * the `_users` documents, the analyzer adjustments and the index descriptions, to shard checksums
 * fetched through a running cluster service. Put replaces documents by key and leaves the others
 * in place, so a test can change one document and keep the rest.
 */
#include "master/checksums.h"

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "base/runtime/eventually.h"
#include "fixtures/checksum_clusters.h"
#include "json/canonical.h"

namespace corvanesync::syncmaster {
namespace {

// regex_match has to cover the whole string, so 19 or 21 digits or an upper-case letter fail.
bool IsChecksumText(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{20}")); }

TEST(CanonicalJson, GoldenBytes) {
  const nlohmann::json doc = nlohmann::json::parse(
      R"({"user":"ana","note":"<a&b>\u2028","extra":{"z":1,"a":[true,null,1.5e21,0.000001,1e-7,-0.5,100]}})");
  EXPECT_EQ(json::CanonicalMarshal(doc).value(), R"({"extra":{"a":[true,null,1.5e+21,0.000001,1e-7,-0.5,100],"z":1},)"
                                                 R"("note":"\u003ca\u0026b\u003e\u2028","user":"ana"})");

  corvanedb::IndexResponse index;
  index.Name = "byName";
  index.Type = "persistent";
  index.Shared.ID = "people/12";
  // `Unique` set to false appears in the output, while `Sparse`, left unset, is missing from it.
  // Members of an index keep a fixed order instead of being sorted: `name` comes before `id`.
  index.Shared.Unique = false;
  index.RegularIndex.emplace();
  index.RegularIndex->Fields = {"name", "age"};
  index.RegularIndex->Estimates = true;
  index.RegularIndex->SelectivityEstimate = 0.5;
  EXPECT_EQ(
      json::CanonicalMarshal(index).value(),
      R"({"name":"byName","type":"persistent","id":"people/12","unique":false,)"
      R"("indexes":{"fields":["name","age"],"estimates":true,"selectivityEstimate":0.5},"invertedIndexes":null})");
}

// Both clusters start with the same three users, revisions included, so a later difference comes
// from what a test puts on top.
class UsersChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (testing::ChecksumCluster* c : {&a_, &b_}) {
      ASSERT_TRUE(c->Put("_users", {nlohmann::json{{"_key", "ana"}, {"_rev", "_a1"}, {"user", "ana"}, {"active", true}},
                                    nlohmann::json{{"_key", "bob"},
                                                   {"_rev", "_b1"},
                                                   {"user", "bob"},
                                                   {"active", false},
                                                   {"extra", {{"n", 2.5}, {"tags", {"x", 1}}}}},
                                    Root("h1", "_r1")}));
    }
  }
  static nlohmann::json Root(const std::string& hash, const std::string& rev) {
    return {{"_key", "root"}, {"_rev", rev}, {"user", "root"}, {"authData", {{"simple", {{"hash", hash}}}}}};
  }
  static Result<std::string> Sum(const testing::ChecksumCluster& c, bool excludeRootUser) {
    return CalculateCollectionChecksum(Background(), c.v2(), "_system", "_users",
                                       documentAdjustments("_users", excludeRootUser));
  }

  testing::ChecksumCluster a_ = testing::ChecksumCluster::Start();
  testing::ChecksumCluster b_ = testing::ChecksumCluster::Start();
};

// Pins the value itself. Comparing two clusters would not notice a change that alters both alike,
// yet masters computing the old and the new form would then disagree about equal data.
TEST_F(UsersChecksumTest, IsTheDigestOfTheCanonicalDocumentsInKeyOrder) {
  // sha256 of {"_id":"_users/ana","_key":"ana","active":true,"user":"ana"}
  // followed directly by bob's document, first 20 hex digits.
  EXPECT_EQ(Sum(a_, true).value(), "8a7bc32b74395d26db46");
}

TEST_F(UsersChecksumTest, UnchangedByTheRootUserWhenExcludedAndByRevisions) {
  // Root gets a new hash and revision and ana a new revision, while bob stays as set up. With root
  // excluded and revisions removed, what is left equals the first cluster's data.
  ASSERT_TRUE(b_.Put(
      "_users",
      {Root("h2", "_r9"), nlohmann::json{{"_key", "ana"}, {"_rev", "_other"}, {"user", "ana"}, {"active", true}}}));
  const std::string excluded = Sum(a_, true).value();
  EXPECT_TRUE(IsChecksumText(excluded)) << excluded;
  EXPECT_EQ(Sum(b_, true).value(), excluded);
  // Counted, the root user's other password shows.
  EXPECT_NE(Sum(b_, false).value(), Sum(a_, false).value());

  // Only `active` now differs from the first cluster's ana, so the checksum must change.
  ASSERT_TRUE(b_.Put("_users", {nlohmann::json{{"_key", "ana"}, {"_rev", "_a1"}, {"user", "ana"}, {"active", false}}}));
  EXPECT_NE(Sum(b_, true).value(), excluded);
}

TEST_F(UsersChecksumTest, AUserWithoutNameFailsOnlyWhileTheRootUserIsExcluded) {
  ASSERT_TRUE(a_.Put("_users", {nlohmann::json{{"_key", "nameless"}, {"active", true}}}));
  const auto failed = Sum(a_, true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with(
      "Get checksum data failed: IsRootUserDocument failed: user document has no 'user' field"))
      << failed.error().Message();
  // Without the exclusion, checkUserDocument returns before it looks at the document, so the
  // missing name does not matter.
  EXPECT_TRUE(Sum(a_, false));
}

TEST_F(UsersChecksumTest, AMissingCollectionFailsTheQuery) {
  // The database is found but the collection is not, so the error arises at the query. Its text
  // shows `@@col` unfilled, because the name travels as a bind parameter.
  const auto failed = CalculateCollectionChecksum(Background(), a_.v2(), "_system", "_analyzers", {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("Query failed: FOR d IN @@col SORT d._key RETURN d: "))
      << failed.error().Message();
}

TEST(DocumentAdjustments, AnalyzersDropRevisionsAndSortFeatures) {
  const std::vector<adjustDocumentFunc> adjust = documentAdjustments("_analyzers", true);
  // Takes the document by value, so `base` stays unchanged for the later cases, and applies the
  // adjustments in list order as CalculateCollectionChecksum does.
  const auto adjusted = [&](nlohmann::json doc) {
    for (const adjustDocumentFunc& f : adjust) EXPECT_TRUE(f(doc).value());
    return json::CanonicalMarshal(doc).value();
  };
  const nlohmann::json base = {
      {"name", "t"}, {"_rev", "_x"}, {"revision", 3}, {"features", {"position", "frequency", "norm"}}};
  const std::string want = R"({"features":["frequency","norm","position"],"name":"t"})";
  EXPECT_EQ(adjusted(base), want);
  nlohmann::json other = base;
  other["_rev"] = "_y";
  other["revision"] = 9;
  other["features"] = {"norm", "position", "frequency"};
  EXPECT_EQ(adjusted(other), want);
  // Only a list of strings is put in order.
  nlohmann::json mixed = base;
  mixed["features"] = {"norm", 1, "frequency"};
  EXPECT_EQ(adjusted(mixed), R"({"features":["norm",1,"frequency"],"name":"t"})");
  EXPECT_TRUE(documentAdjustments("orders", true).empty());
}

// The three indexes leave different optional members unset, so set and unset values both take
// part. Each call builds a new list, which a caller can change without touching another's.
std::vector<corvanedb::IndexResponse> SomeIndexes() {
  std::vector<corvanedb::IndexResponse> list(3);
  for (corvanedb::IndexResponse& index : list) index.RegularIndex.emplace();
  list[0].Type = "primary";
  list[0].Shared.ID = "c/0";
  list[0].Shared.Unique = true;
  list[0].Shared.Sparse = false;
  list[0].RegularIndex->Fields = {"_key"};
  list[1].Name = "byName";
  list[1].Type = "persistent";
  list[1].Shared.ID = "c/12";
  list[1].Shared.Unique = false;
  list[1].RegularIndex->Fields = {"name"};
  list[1].RegularIndex->Estimates = true;
  list[2].Name = "expiry";
  list[2].Type = "ttl";
  list[2].Shared.ID = "c/7";
  list[2].RegularIndex->Fields = {"at"};
  list[2].RegularIndex->ExpireAfter = 3600;
  return list;
}

TEST(IndexesChecksum, IndependentOfListingOrderButOfNoMember) {
  std::vector<corvanedb::IndexResponse> list = SomeIndexes();
  const std::string want = indexesChecksum(list).value();
  EXPECT_TRUE(IsChecksumText(want)) << want;
  // next_permutation goes from the present order up to the last one, so starting sorted is what
  // reaches all 3! = 6 orders. On the wrap back to the first, `found` is false and the loop ends.
  std::ranges::sort(list, {}, [](const auto& i) { return i.Shared.ID; });
  do {
    EXPECT_EQ(indexesChecksum(list).value(), want);
  } while (std::ranges::next_permutation(list, {}, [](const auto& i) { return i.Shared.ID; }).found);

  // With `c/13` the sorted order stays the same, so it is the ID inside the JSON that makes the
  // difference. Setting `Sparse` to false must also differ from leaving it unset.
  const std::function<void(std::vector<corvanedb::IndexResponse>&)> changes[] = {
      [](auto& l) { l[1].Shared.ID = "c/13"; },
      [](auto& l) { l[1].Name = "byname"; },
      [](auto& l) { l[1].Shared.Unique = true; },
      [](auto& l) { l[1].Shared.Sparse = false; },
      [](auto& l) { l[2].RegularIndex->ExpireAfter = 60; },
      [](auto& l) { l[1].RegularIndex->Fields.push_back("age"); },
      [](auto& l) { l.pop_back(); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    std::vector<corvanedb::IndexResponse> changed = SomeIndexes();
    changes[i](changed);
    EXPECT_NE(indexesChecksum(changed).value(), want) << "change " << i;
  }
}

TEST(IndexesChecksum, EqualIndexesOnTwoClustersAgree) {
  testing::ChecksumCluster a = testing::ChecksumCluster::Start();
  testing::ChecksumCluster b = testing::ChecksumCluster::Start();
  // IDs are part of the digest, so the clusters agree only if both give the index the same ID;
  // they therefore get the same steps in the same order.
  for (testing::ChecksumCluster* c : {&a, &b}) {
    ASSERT_TRUE(c->Create("people"));
    ASSERT_TRUE(c->cluster->documents().EnsureIndex(
        "_system", "people", {{"type", "persistent"}, {"name", "byName"}, {"fields", {"name"}}}));
  }
  const std::string sum = GetChecksumIndexSynchronization(Background(), a.v2(), "_system", "people").value();
  EXPECT_EQ(GetChecksumIndexSynchronization(Background(), b.v2(), "_system", "people").value(), sum);
  ASSERT_TRUE(b.cluster->documents().EnsureIndex("_system", "people",
                                                 {{"type", "persistent"}, {"name", "byAge"}, {"fields", {"age"}}}));
  EXPECT_NE(GetChecksumIndexSynchronization(Background(), b.v2(), "_system", "people").value(), sum);

  const auto missing = GetChecksumIndexSynchronization(Background(), a.v2(), "_system", "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("failed to get collection: ")) << missing.error().Message();
}

}  // namespace
}  // namespace corvanesync::syncmaster

namespace corvanesync::syncmaster {
namespace {

// A simulated cluster with the cluster service of a master running on it,
// so that shard checksums reach the shard leaders as a master's do.
class ShardChecksumSide {
 public:
  // Run works on its own thread, so the constructor may return before the service is ready; the
  // test waits for that on Mode.
  ShardChecksumSide() {
    auto log = logging::NewLogger({});
    auto config = std::make_shared<cluster::WorkerConfig>(sim_.cluster->endpoints(), "s1", "http://me",
                                                          cluster::DefaultMaxDocumentSize);
    service_ = cluster::Cluster::NewCluster(config, {.auth = log, .update = log, .loggerEvents = log}).value();
    runner_ = std::jthread([this] { (void)service_->Run(running_.ctx(), false); });
  }
  ~ShardChecksumSide() {
    // Cancelling comes first, because assigning an empty jthread joins the old one, and Run is
    // given this context, not the thread's own stop token. The thread has thus ended before
    // `service_` is destroyed.
    running_.cancel()();
    runner_ = {};
  }
  const testing::ChecksumCluster& sim() const { return sim_; }
  cluster::Cluster& service() { return *service_; }

 private:
  // Declared first because the service is built from its endpoints, and so destroyed last.
  testing::ChecksumCluster sim_ = testing::ChecksumCluster::Start();
  std::unique_ptr<cluster::Cluster> service_;
  ScopedContext running_{WithCancel(Background())};
  std::jthread runner_;
};

TEST(ShardChecksum, ALeadersChecksumPerShardAndTheUsersOverTheWholeCollection) {
  ShardChecksumSide a;
  ShardChecksumSide b;
  std::vector<nlohmann::json> orders;
  for (int i = 0; i < 40; ++i) orders.push_back({{"_key", fmt::format("o{}", i)}, {"_rev", "_r"}, {"n", i}});
  for (ShardChecksumSide* side : {&a, &b}) {
    ASSERT_TRUE(
        side->sim().cluster->documents().CreateCollection("_system", {{"name", "orders"}, {"numberOfShards", 3}}));
    ASSERT_TRUE(side->sim().Put("orders", orders));
    ASSERT_TRUE(side->sim().Put("_users", {{{"_key", "ana"}, {"user", "ana"}}, {{"_key", "root"}, {"user", "root"}}}));
    ASSERT_TRUE(testutil::Eventually([&] { return side->service().Mode() == access::ClusterModeFull; }));
  }
  const auto sums = [](ShardChecksumSide& side, const std::string& collection) {
    std::vector<std::string> out;
    for (int64_t shard = 0; shard < 3; ++shard) {
      auto sum = GetChecksumShardSynchronization(Background(), side.service(), true, "_system", collection, shard);
      EXPECT_TRUE(sum) << sum.error().Message();
      // An empty text on failure keeps the list at three entries, and the remaining shards are
      // still asked.
      out.push_back(sum.value_or(""));
    }
    return out;
  };
  const std::vector<std::string> want = sums(a, "orders");
  EXPECT_EQ(sums(b, "orders"), want);
  EXPECT_NE(want[0], want[1]);

  // `o7` lies in one shard, so one of the three checksums changes and the other two still match
  // the first cluster's, which makes the sum of the counts 2.
  ASSERT_TRUE(b.sim().Put("orders", {{{"_key", "o7"}, {"_rev", "_r2"}, {"n", -7}}}));
  const std::vector<std::string> changed = sums(b, "orders");
  EXPECT_EQ(std::ranges::count(changed, want[0]) + std::ranges::count(changed, want[1]) +
                std::ranges::count(changed, want[2]),
            2);

  // The users collection is one checksum whatever shard is named, without
  // the root user.
  const std::vector<std::string> users = sums(a, "_users");
  EXPECT_EQ(users, std::vector<std::string>(3, users[0]));
  // The changed root document is excluded, so the second cluster still gives the first one's
  // checksum.
  ASSERT_TRUE(b.sim().Put("_users", {{{"_key", "root"}, {"user", "root"}, {"authData", "other"}}}));
  EXPECT_EQ(sums(b, "_users"), users);

  // Three shards have the indexes 0 to 2, so 3 is the first past the end, and the lookup of the
  // leader fails before a DB server is asked.
  const auto outOfRange = GetChecksumShardSynchronization(Background(), a.service(), true, "_system", "orders", 3);
  ASSERT_FALSE(outOfRange);
  EXPECT_TRUE(outOfRange.error().Message().starts_with("GetShardMaster failed: ")) << outOfRange.error().Message();
}

}  // namespace
}  // namespace corvanesync::syncmaster

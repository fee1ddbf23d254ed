// A collection's indexes against the simulated cluster over loopback: the
// bodies of the ensure operations, created or found, the handles made from
// the server's descriptions, and the existence test.
#include <gtest/gtest.h>

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/index.h"
#include "fixtures/driver_v1_cluster.h"

namespace corvanesync::driver {
namespace {

using testing::DatabaseOnCluster;

// The index records derive from the driver's error record, so these members appear in every
// request body. The text has no braces, so it can end an expected object or be wrapped into one of
// its own.
constexpr const char* kIndexErrorMembers = R"("error":false,"code":0,"errorNum":0,"errorMessage":"")";

class IndexesOnCluster : public DatabaseOnCluster {
 protected:
  // The base class goes first because it provides the cluster and db_. The journal is cleared
  // last, so the requests made while setting up are not taken for those of the test.
  void SetUp() override {
    DatabaseOnCluster::SetUp();
    MakeCollection("orders");
    col_ = newCollection("orders", db_).value();
    cluster_->journal().Clear();
  }
  std::shared_ptr<collection> col_;
};

TEST_F(IndexesOnCluster, EnsureSendsTheDescriptionAndTellsCreatedFromFound) {
  auto made = col_->EnsureHashIndex(Background(), {"a", "b"}, nullptr);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(Last().method, "POST");
  EXPECT_EQ(Last().path, "/_db/sales/_api/index");
  EXPECT_EQ(Last().query, "collection=orders");
  // Comparing the exact text fixes the order of the members and shows that with null options the
  // optional ones are absent, not sent as false.
  EXPECT_EQ(Last().body,
            std::string(R"({"type":"hash","fields":["a","b"],"expireAfter":0,)") + kIndexErrorMembers + "}");
  EXPECT_TRUE(made->second);
  EXPECT_EQ(made->first->Type(), "hash");
  EXPECT_EQ(made->first->Fields(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(made->first->ID(), "orders/" + made->first->Name());

  // The same description a second time finds the existing index: the flag is false and the ID is
  // that of the first call.
  auto again = col_->EnsureHashIndex(Background(), {"a", "b"}, nullptr);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first->ID(), made->first->ID());

  // The body is a well-formed description, so the failure can only come from the status: 202 is
  // not among the accepted ones.
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(202, R"({"id":"orders/9","type":"hash"})").OnPath("/_db/sales/_api/index").Times(1));
  EXPECT_FALSE(col_->EnsureHashIndex(Background(), {"c"}, nullptr));
}

TEST_F(IndexesOnCluster, EachEnsureOperationWritesItsOptions) {
  struct Case {
    std::string name;
    std::function<Result<Collection::EnsuredIndex>()> call;
    Json body;
  };
  const EnsureHashIndexOptions noDedup{.NoDeduplicate = true, .Name = "h"};
  // An options record left at its defaults is not the same as a null pointer: it makes the
  // skiplist case below send unique, sparse and inBackground as false.
  const EnsureHashIndexOptions unset{};
  // The first inner braces fill the hash options this record is built on; the cache flag and the
  // stored values follow.
  const EnsurePersistentIndexOptions persistent{{.Unique = true}, true, {"x"}};
  // Covers both rules for flags at once: geoJson is expected as an explicit false, and
  // legacyPolygons appears because it is true.
  const EnsureGeoIndexOptions geo{.GeoJSON = false, .LegacyPolygons = true};
  // Estimates is set to false and must still be sent; the cases that leave it unset expect no such
  // member.
  const EnsureFullTextIndexOptions fulltext{.MinLength = 3, .Estimates = false};
  const EnsureZKDIndexOptions zkd{.Unique = true};
  const Case cases[] = {
      {"hash no dedup",
       [&] { return col_->EnsureHashIndex(Background(), {"a"}, &noDedup); },
       {{"type", "hash"},
        {"fields", {"a"}},
        {"unique", false},
        {"deduplicate", false},
        {"sparse", false},
        {"inBackground", false},
        {"expireAfter", 0},
        {"name", "h"}}},
      {"skiplist unset",
       [&] { return col_->EnsureSkipListIndex(Background(), {"a"}, &unset); },
       {{"type", "skiplist"},
        {"fields", {"a"}},
        {"unique", false},
        {"sparse", false},
        {"inBackground", false},
        {"expireAfter", 0}}},
      {"persistent",
       [&] { return col_->EnsurePersistentIndex(Background(), {"p"}, &persistent); },
       {{"type", "persistent"},
        {"fields", {"p"}},
        {"unique", true},
        {"sparse", false},
        {"inBackground", false},
        {"expireAfter", 0},
        {"cacheEnabled", true},
        {"storedValues", {"x"}}}},
      {"geo",
       [&] { return col_->EnsureGeoIndex(Background(), {"loc"}, &geo); },
       {{"type", "geo"},
        {"fields", {"loc"}},
        {"geoJson", false},
        {"inBackground", false},
        {"expireAfter", 0},
        {"legacyPolygons", true}}},
      {"fulltext",
       [&] { return col_->EnsureFullTextIndex(Background(), {"t"}, &fulltext); },
       {{"type", "fulltext"},
        {"fields", {"t"}},
        {"inBackground", false},
        {"estimates", false},
        {"minLength", 3},
        {"expireAfter", 0}}},
      {"ttl without options",
       [&] { return col_->EnsureTTLIndex(Background(), "at", 3600, nullptr); },
       {{"type", "ttl"}, {"fields", {"at"}}, {"expireAfter", 3600}}},
      {"zkd without options",
       [&] {
         // Without options fieldValueTypes is still expected, while unique and inBackground are
         // absent.
         return col_->EnsureZKDIndex(Background(), {"x", "y"}, nullptr);
       },
       {{"type", "zkd"}, {"fields", {"x", "y"}}, {"expireAfter", 0}, {"fieldValueTypes", "double"}}},
      {"zkd",
       [&] { return col_->EnsureZKDIndex(Background(), {"z"}, &zkd); },
       {{"type", "zkd"},
        {"fields", {"z"}},
        {"unique", true},
        {"inBackground", false},
        {"expireAfter", 0},
        {"fieldValueTypes", "double"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.call();
    ASSERT_TRUE(got) << got.error().Message();
    // The cases list only the members of their own kind, and the error members common to all are
    // merged in here. Parsed values are compared, so the order of the members plays no part, but a
    // missing or additional one fails.
    Json want = c.body;
    want.update(Json::parse(std::string("{") + kIndexErrorMembers + "}"));
    EXPECT_EQ(LastBody(), want);
    // Each case needs a "type" in its expected body, because the handle's type is checked against
    // it too.
    EXPECT_EQ(got->first->Type(), c.body["type"]);
  }
}

TEST_F(IndexesOnCluster, InvertedIndexesKeepTheirDefinition) {
  auto made = col_->EnsureInvertedIndex(Background(), nullptr);
  ASSERT_TRUE(made) << made.error().Message();
  // Null options still send the default definition: an empty name and an empty primarySort.
  EXPECT_EQ(Last().body, std::string(R"({"name":"","primarySort":{},"type":"inverted",)") + kIndexErrorMembers + "}");
  EXPECT_EQ(made->first->Type(), "inverted");
  // An inverted index keeps its fields in its definition, so the plain accessor is empty for it.
  EXPECT_TRUE(made->first->Fields().empty());
  // An empty name was sent, so this one was chosen by the cluster and read from its reply.
  EXPECT_FALSE(made->first->UserName().empty());

  InvertedIndexOptions options{.Name = "inv", .Analyzer = "text_en"};
  options.Fields.emplace_back();
  options.Fields[0].Name = "body";
  auto named = col_->EnsureInvertedIndex(Background(), &options);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->first->UserName(), "inv");
  EXPECT_EQ(named->first->InvertedIndexOptions().Analyzer, "text_en");
  ASSERT_EQ(named->first->InvertedIndexOptions().Fields.size(), 1u);

  // Looked up by the name given at creation instead of the number, so the path ends in "inv". The
  // reply takes the inverted branch of newIndexFromMap, which keeps the definition checked below.
  auto read = col_->Index(Background(), "inv");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(Last().path, "/_db/sales/_api/index/orders/inv");
  EXPECT_EQ((*read)->InvertedIndexOptions().Fields[0].Name, "body");
}

TEST_F(IndexesOnCluster, ExistenceRemovalAndTheList) {
  auto made = col_->EnsurePersistentIndex(Background(), {"a"}, nullptr);
  ASSERT_TRUE(made);
  // Name() is the number from the ID, which is also what the removal path must end in.
  const std::string number = made->first->Name();
  EXPECT_TRUE(*col_->IndexExists(Background(), number));
  EXPECT_FALSE(*col_->IndexExists(Background(), "12345"));
  // No path is given, so the fault meets whichever request comes next; nothing may be sent between
  // setting it and the call under test. After that one use the cluster answers normally again.
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(403, R"({"error":true,"code":403,"errorNum":11})").Times(1));
  auto forbidden = col_->IndexExists(Background(), number);
  // A refusal must come back as an error. Read as false, it would report an index that does exist
  // as missing.
  ASSERT_FALSE(forbidden);
  EXPECT_TRUE(IsCorvaneErrorWithCode(forbidden.error(), 403));

  auto list = col_->Indexes(Background());
  ASSERT_TRUE(list) << list.error().Message();
  // The collection's own primary index is listed along with the one made here, hence two entries
  // with the primary first.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->Type(), "primary");
  EXPECT_EQ((*list)[1]->ID(), made->first->ID());
  EXPECT_EQ(Last().query, "collection=orders");

  ASSERT_TRUE(made->first->Remove(Background()));
  EXPECT_EQ(Last().method, "DELETE");
  EXPECT_EQ(Last().path, "/_db/sales/_api/index/orders/" + number);
  EXPECT_FALSE(*col_->IndexExists(Background(), number));
  // The handle does not remember that its index is gone: the second removal is sent like the
  // first, and the error comes from the server.
  auto twice = made->first->Remove(Background());
  ASSERT_FALSE(twice);
  EXPECT_TRUE(IsNotFound(twice.error()));

  // The reply is scripted to have the list report "geo1", which the handle must show as "geo".
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(200,
                                  R"({"indexes":[{"id":"orders/0","type":"primary"},{"id":"orders/7","type":"geo1"}]})")
          .Times(1));
  auto geo = col_->Indexes(Background());
  ASSERT_TRUE(geo);
  EXPECT_EQ((*geo)[1]->Type(), "geo");
  // The first description is readable and the second has an unknown type; the whole call must fail
  // and not return a list of one.
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(
          200, R"({"indexes":[{"id":"orders/0","type":"primary"},{"id":"orders/7","type":"bloom"}]})")
          .Times(1));
  auto unknown = col_->Indexes(Background());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown index type");
}

TEST_F(IndexesOnCluster, HandlesAreMadeOnlyFromWellFormedDescriptions) {
  // An empty `error` marks a description that must give a handle; otherwise it is the exact
  // message expected.
  struct Case {
    std::string raw;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":"orders/12","type":"geo2"})", ""},
      {R"({"id":"","type":"hash"})", "id is empty"},
      {R"({"type":"hash"})", "id is empty"},
      {R"({"id":"orders","type":"hash"})", "id must be `collection/name`"},
      {R"({"id":"a/b/c","type":"hash"})", "id must be `collection/name`"},
      {R"({"id":"orders/1","type":"spatial"})", "unknown index type"},
      {R"({"id":"orders/1","type":"inverted","name":"n"})", ""},
  };
  // No request is involved, since the handle is built from the text and the collection alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto idx = newIndexFromMap(c.raw, col_);
    if (c.error.empty()) {
      ASSERT_TRUE(idx) << idx.error().Message();
      // Works out the number from the ID independently: "orders/12" must give "12".
      EXPECT_EQ((*idx)->Name(), (*idx)->ID().substr((*idx)->ID().find('/') + 1));
    } else {
      ASSERT_FALSE(idx);
      // Every refusal in the table is of the invalid-argument kind, so callers can recognize it
      // without comparing messages.
      EXPECT_TRUE(IsInvalidArgument(idx.error()));
      EXPECT_EQ(idx.error().Message(), c.error);
    }
  }
  // The description has to be valid, because the ID is checked before the collection and a bad one
  // would hide the error expected here.
  auto noCollection = newIndexFromMap(R"({"id":"orders/1","type":"hash"})", nullptr);
  ASSERT_FALSE(noCollection);
  EXPECT_EQ(noCollection.error().Message(), "col is nil");
}

}  // namespace
}  // namespace corvanesync::driver

// The collection handle's operations, each checked on the wire through a
// recording connection: method, path, query, exact body and the statuses
// accepted.
#include "driver/v1/collection.h"

#include <gtest/gtest.h>

#include <functional>

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/recording_connection_testing.h"
#include "json/errors.h"

namespace corvanesync::driver {
namespace {

using testing::RecordingConnection;

// Members initialise in declaration order, so conn must stay above col, whose initialiser uses it.
// Both names hold a character that needs escaping in a URL, which makes each path check an
// escaping check as well.
struct CollectionOnRecorder : ::testing::Test {
  std::shared_ptr<RecordingConnection> conn = std::make_shared<RecordingConnection>();
  std::shared_ptr<collection> col = [this] {
    auto db = newDatabase("my db", conn);
    // These are EXPECT checks because a gtest ASSERT returns without a value, which does not
    // compile in a lambda that returns the handle.
    EXPECT_TRUE(db);
    auto c = newCollection("a/b", *db);
    EXPECT_TRUE(c);
    return *c;
  }();
};

TEST(NewCollection, RefusesAnEmptyNameAndAMissingDatabase) {
  auto db = newDatabase("d", std::make_shared<RecordingConnection>());
  ASSERT_TRUE(db);
  auto empty = newCollection("", *db);
  // ASSERT ends the test here when creation succeeds, so error() is read only from a failed
  // result.
  ASSERT_FALSE(empty);
  EXPECT_TRUE(IsInvalidArgument(empty.error()));
  EXPECT_EQ(empty.error().Message(), "name is empty");
  auto nodb = newCollection("c", nullptr);
  ASSERT_FALSE(nodb);
  EXPECT_EQ(nodb.error().Message(), "db is nil");
}

TEST_F(CollectionOnRecorder, EveryOperationSendsItsRequestAndAcceptsOnly200) {
  // The space in "my db" becomes %20 and the slash in "a/b" becomes %2F, so the collection name
  // stays a single path segment. The expected path of each case starts with this root.
  const std::string root = "_db/my%20db/_api/collection/a%2Fb";
  struct Case {
    std::string name;
    std::function<corvanesync::Status(const Context&)> call;
    std::string method;
    std::string path;
    std::string query;
    std::string body;
  };
  // The operations return results of different types. This keeps the error and drops the value, so
  // that calls of either kind fit the one signature in Case.
  auto st = [](auto r) { return r ? corvanesync::Status(Ok()) : corvanesync::Status(Fail(r.error())); };
  // Some rows pin argument order and zero handling. Checksum(c, false, true) yields
  // "withData=true", so the last flag selects the data and the middle one the revisions. A
  // replication factor of -1 is sent as "tethra", and a WaitForSync set to false is still sent,
  // while a flag that is false in Checksum or Shards adds no query at all.
  const Case cases[] = {
      {"Status", [&](const Context& c) { return st(col->Status(c)); }, "GET", root, "", "<none>"},
      {"Count", [&](const Context& c) { return st(col->Count(c)); }, "GET", root + "/count", "", "<none>"},
      {"Statistics", [&](const Context& c) { return st(col->Statistics(c)); }, "GET", root + "/figures", "", "<none>"},
      {"Revision", [&](const Context& c) { return st(col->Revision(c)); }, "GET", root + "/revision", "", "<none>"},
      {"Checksum none", [&](const Context& c) { return st(col->Checksum(c, false, false)); }, "GET", root + "/checksum",
       "", "<none>"},
      {"Checksum both", [&](const Context& c) { return st(col->Checksum(c, true, true)); }, "GET", root + "/checksum",
       "withData=true&withRevisions=true", "<none>"},
      {"Checksum data", [&](const Context& c) { return st(col->Checksum(c, false, true)); }, "GET", root + "/checksum",
       "withData=true", "<none>"},
      {"Properties", [&](const Context& c) { return st(col->Properties(c)); }, "GET", root + "/properties", "",
       "<none>"},
      {"SetProperties tethra", [&](const Context& c) { return col->SetProperties(c, {.ReplicationFactor = {-1}}); },
       "PUT", root + "/properties", "", R"({"replicationFactor":"tethra"})"},
      {"SetProperties zero", [&](const Context& c) { return col->SetProperties(c, {.WaitForSync = false}); }, "PUT",
       root + "/properties", "", R"({"waitForSync":false})"},
      {"Shards", [&](const Context& c) { return st(col->Shards(c, false)); }, "GET", root + "/shards", "", "<none>"},
      {"Shards details", [&](const Context& c) { return st(col->Shards(c, true)); }, "GET", root + "/shards",
       "details=true", "<none>"},
      {"Load", [&](const Context& c) { return col->Load(c); }, "PUT", root + "/load", "", R"({"count":false})"},
      {"Unload", [&](const Context& c) { return col->Unload(c); }, "PUT", root + "/unload", "", "<none>"},
      {"Truncate", [&](const Context& c) { return col->Truncate(c); }, "PUT", root + "/truncate", "", "<none>"},
      {"Remove", [&](const Context& c) { return col->Remove(c); }, "DELETE", root, "waitForSync=true", "<none>"},
  };
  // Only Remove applies the context's options.
  const Context ctx = WithValue(Background(), keyWaitForSync, true);
  // Each case runs three times: once for the request it sends, then once for each refused status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests recorded by the previous case; without it the size check below would
    // count those too.
    conn->Clear();
    ASSERT_TRUE(c.call(ctx));
    // Exactly one request per call is required, and the check also guards the index on the next
    // line.
    ASSERT_EQ(conn->requests().size(), 1u);
    const auto& r = conn->requests()[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.body, c.body);
    // 201 and 202 are success codes in HTTP, yet an operation that accepts only 200 must fail on
    // them. The reply "{}" carries no server error record, so the message falls back to the
    // status, for example "Unexpected status code 201".
    for (int refused : {201, 202}) {
      conn->Answer(refused, "{}");
      auto failed = c.call(ctx);
      // The trace names only the case, so the status is printed here to tell the two rounds apart.
      ASSERT_FALSE(failed) << refused;
      EXPECT_EQ(failed.error().Message(), "Unexpected status code " + std::to_string(refused));
    }
  }
}

TEST_F(CollectionOnRecorder, PropertiesReadTheReplicationFactorInItsEncoding) {
  // The factor arrives as text here and as a number in the next reply; both must end up in the
  // same integer field.
  conn->Answer(200, R"({"name":"a/b","replicationFactor":"tethra","writeConcern":2,"statusString":"loaded"})");
  auto tethra = col->Properties(Background());
  ASSERT_TRUE(tethra) << tethra.error().Message();
  // The text "tethra" decodes to -1, the value IsTethra compares with.
  EXPECT_EQ(tethra->ReplicationFactor, -1);
  EXPECT_TRUE(tethra->IsTethra());
  EXPECT_EQ(tethra->WriteConcern, 2);
  EXPECT_EQ(tethra->StatusString, "loaded");

  // Shards takes the same decoding step as Properties, so the plain number 3 must come through
  // unchanged.
  conn->Answer(200, R"({"replicationFactor":3,"shards":{"s1":["PRMR-1","PRMR-2"]}})");
  auto shards = col->Shards(Background(), false);
  ASSERT_TRUE(shards);
  EXPECT_EQ(shards->ReplicationFactor, 3);
  EXPECT_FALSE(shards->IsTethra());
  // One shard maps to a list of two servers, so the size counts the servers of s1 and not the
  // shards.
  EXPECT_EQ(shards->Shards.at("s1").size(), 2u);

  // As in an inventory: any other text, and null, are type errors.
  for (const std::string bad : {R"({"replicationFactor":"all"})", R"({"name":"c","replicationFactor":null})"}) {
    SCOPED_TRACE(bad);
    conn->Answer(200, bad);
    auto refused = col->Properties(Background());
    ASSERT_FALSE(refused);
    // As returns null when the error is of another type, so this checks the kind of failure and
    // not just that one happened.
    EXPECT_NE(errors::As<json::UnmarshalTypeError>(refused.error()), nullptr) << refused.error().Message();
  }
  // An absent member is no error, unlike the null above: the call succeeds and the factor keeps
  // its default of 0.
  conn->Answer(200, R"({"name":"c"})");
  auto absent = col->Properties(Background());
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_EQ(absent->ReplicationFactor, 0);
}

TEST_F(CollectionOnRecorder, SmallRepliesAndTheChecksumRecord) {
  conn->Answer(200, R"({"count":42})");
  EXPECT_EQ(*col->Count(Background()), 42);
  // The status travels as a number, and 3 must equal the loaded constant.
  conn->Answer(200, R"({"status":3})");
  EXPECT_EQ(*col->Status(Background()), CollectionStatusLoaded);
  conn->Answer(200, R"({"revision":"_r1"})");
  EXPECT_EQ(*col->Revision(Background()), "_r1");
  // The checksum is decoded through the CollectionInfo base and the revision through the derived
  // record, so this reply covers both levels.
  conn->Answer(200, R"({"checksum":"123","revision":"_r2","name":"a/b"})");
  auto sum = col->Checksum(Background(), false, false);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Checksum, "123");
  EXPECT_EQ(sum->Revision, "_r2");
  // The count 7 appears twice in this reply, so the size 700 is what proves that the nested
  // figures were read.
  conn->Answer(200, R"({"count":7,"figures":{"alive":{"count":7,"size":700}},"replicationFactor":2})");
  auto stats = col->Statistics(Background());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Count, 7);
  EXPECT_EQ(stats->Figures.Alive.Size, 700);
  // Statistics decode without the replication-factor step.
  EXPECT_EQ(stats->ReplicationFactor, 0);
}

TEST(SetCollectionPropertiesOptions, DecodesComputedValuesAndWriteConcern) {
  SetCollectionPropertiesOptions o;
  // The two adjacent raw literals join into one JSON object. The record is normally encoded for a
  // request; here its field list is run in the decoding direction.
  ASSERT_TRUE(json::Unmarshal(R"({"computedValues":[{"name":"n","expression":"RETURN 1","overwrite":true}],)"
                              R"("writeConcern":2})",
                              o));
  ASSERT_EQ(o.ComputedValues.size(), 1u);
  EXPECT_EQ(o.ComputedValues[0].Name, "n");
  EXPECT_EQ(o.WriteConcern, 2);
}

}  // namespace
}  // namespace corvanesync::driver

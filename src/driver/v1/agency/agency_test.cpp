/*
 * Tests the agency client in two layers. The first calls the functions that build keys, conditions
 * and transaction bodies directly, with no connection, and compares the JSON text character by
 * character. The second runs the client over HTTP against one scripted loopback server: Answer()
 * sets the reply, the test makes its call, and Last() returns the request that arrived. Unless a
 * test calls Answer(), the server replies with one non-zero result, which counts as a successful
 * write.
 */
#include "driver/v1/agency/agency.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "driver/v1/errors.h"
#include "driver/v1/http/connection.h"
#include "driver/v1/http/loopback_server_testing.h"

namespace corvanesync::driver::agency {
namespace {

using namespace std::chrono_literals;
using driver::testing::Action;
using driver::testing::LoopbackServer;
using driver::testing::SeenRequest;

// The expected bodies below spell this key out as "/a/b", so the two must change together.
const Key kAB{"a", "b"};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On an encoding
// error it returns an empty string, so the caller's comparison fails as well instead of reading a
// missing body.
std::string Body(const Transaction& tx) {
  auto body = encodeTransaction(tx);
  EXPECT_TRUE(body) << body.error().Message();
  return body.value_or("");
}

TEST(AgencyTransaction, BodiesOfEveryOperationAndConditionKind) {
  struct Case {
    const char* name;
    // Returns void so that ASSERT can be used inside. A failed ASSERT leaves only the lambda, and
    // the loop still goes on to compare the body.
    std::function<void(Transaction&)> fill;
    std::string body;
  };
  const Case cases[] = {
      {"set with ttl on empty key, client id",
       [](Transaction& tx) {
         tx.AddKey(NewKeySet(kAB, "x", 30s));
         ASSERT_TRUE(tx.AddCondition(kAB, NewConditionOldEmpty(true)));
       },
       R"([[{"/a/b":{"op":"set","new":"x","ttl":30}},{"/a/b":{"oldEmpty":true}},"c1"]])"},
      {"delete if equal",
       [](Transaction& tx) {
         tx.AddKey(NewKeyDelete(kAB));
         // The nested braces make a JSON object, because the inner pair starts with a string: the
         // old value is {"v":1}, not an array.
         ASSERT_TRUE(tx.AddCondition(kAB, NewConditionIfEqual(Json{{"v", 1}})));
       },
       R"([[{"/a/b":{"op":"delete"}},{"/a/b":{"old":{"v":1}}},"c1"]])"},
      {"push under new, erase under val, is-array",
       [](Transaction& tx) {
         // The two array operations carry their value in different members: push sends 7 under
         // "new", erase sends "gone" under "val".
         tx.AddKey(NewKeyArrayPush(Key{"list"}, 7));
         tx.AddKey(NewKeyArrayErase(Key{"other"}, "gone"));
         ASSERT_TRUE(tx.AddCondition(Key{"list"}, NewConditionIsArray(true)));
       },
       R"([[{"/list":{"op":"push","new":7},"/other":{"op":"erase","val":"gone"}},{"/list":{"isArray":true}},"c1"]])"},
      {"observe and unobserve",
       [](Transaction& tx) {
         tx.AddKey(NewKeyObserve(Key{"o"}, "http://cb", true));
         tx.AddKey(NewKeyObserve(Key{"u"}, "http://cb", false));
       },
       R"([[{"/o":{"op":"observe","url":"http://cb"},"/u":{"op":"unobserve","url":"http://cb"}},{},"c1"]])"},
      {"null set value and null old value",
       [](Transaction& tx) {
         // The two nulls are treated differently. A null new value is empty and is left out of the
         // operation, while a null old value is a real requirement, that the key holds null, and
         // has to be sent.
         tx.AddKey(NewKeySet(kAB, nullptr, 0s));
         ASSERT_TRUE(tx.AddCondition(kAB, NewConditionIfEqual(nullptr)));
       },
       R"([[{"/a/b":{"op":"set"}},{"/a/b":{"old":null}},"c1"]])"},
      {"keys in ascending order, the later operation on one key wins",
       [](Transaction& tx) {
         // The operations are merged by full key. Although added first, "/z" comes after "/a", and
         // the second set on "/a" replaces the first, so 2 is sent and 1 is lost.
         tx.AddKey(NewKeySet(Key{"z"}, 1, 0s));
         tx.AddKey(NewKeySet(Key{"a"}, 1, 0s));
         tx.AddKey(NewKeySet(Key{"a"}, 2, 0s));
       },
       R"([[{"/a":{"op":"set","new":2},"/z":{"op":"set","new":1}},{},"c1"]])"},
      {"html characters escaped", [](Transaction& tx) { tx.AddKey(NewKeySet(Key{"h"}, "<&>", 0s)); },
       R"([[{"/h":{"op":"set","new":"\u003c\u0026\u003e"}},{},"c1"]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh transaction with the same client ID, which is why every expected body
    // ends in "c1".
    Transaction tx("c1");
    c.fill(tx);
    EXPECT_EQ(Body(tx), c.body);
  }
}

TEST(AgencyTransaction, ClientIDIsAThirdElementOnlyWhenSet) {
  // Without a client ID the transaction has two elements. The conditions object is sent even when
  // it is empty.
  Transaction without;
  without.AddKey(NewKeyDelete(Key{"k"}));
  EXPECT_EQ(Body(without), R"([[{"/k":{"op":"delete"}},{}]])");
}

TEST(AgencyTransaction, SecondConditionOnAKeyIsRefusedAndTheFirstStays) {
  Transaction tx;
  ASSERT_TRUE(tx.AddCondition(kAB, NewConditionOldEmpty(true)));
  // Both ways of adding a condition share one map keyed by full key, so "/a/b" collides with the
  // condition added through kAB.
  auto second = tx.AddConditionByFullKey("/a/b", NewConditionIsArray(true));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "too many conditions");
  EXPECT_EQ(tx.conditions().at("/a/b")->GetName(), "oldEmpty");
}

TEST(AgencyTransaction, TimeToLiveInWholeSecondsAndNeverDroppedWhenPositive) {
  struct Case {
    Duration ttl;
    int64_t sent;
  };
  // The edges matter here: -5s gives 0 and not a negative number, 1ns is raised to 1, and 1900ms
  // is cut to 1 rather than rounded to 2.
  const Case cases[] = {{0s, 0}, {-5s, 0}, {1ns, 1}, {500ms, 1}, {999ms, 1}, {1s, 1}, {1900ms, 1}, {30s, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl.count());
    EXPECT_EQ(ttlSeconds(c.ttl), c.sent);
  }
  // Follows the value into the body: 200ms becomes 1. A plain cut would give 0, and a zero ttl is
  // left out of the operation.
  Transaction tx;
  tx.AddKey(NewKeySet(Key{"k"}, 1, 200ms));
  EXPECT_EQ(Body(tx), R"([[{"/k":{"op":"set","new":1,"ttl":1}},{}]])");
}

TEST(AgencyKeys, FullKeysAndSubKeys) {
  EXPECT_EQ(createFullKey(Key{"a", "b", "c"}), "/a/b/c");
  EXPECT_EQ(createFullKey(Key{}), "/");
  const Key base{"a"};
  const Key sub = base.CreateSubKey({"b", "c"});
  EXPECT_EQ(createFullKey(sub), "/a/b/c");
  // CreateSubKey must not touch the key it is called on, so a shared base path can be extended
  // many times.
  EXPECT_EQ(base, Key{"a"});
}

TEST(AgencyWriteCondition, ConversionKeepsOneConditionPerKeyOldFirst) {
  // IfEmpty comes before IfEqualTo on the same key, yet "old" is chosen: the conversion has a
  // fixed order of preference and ignores the order of the calls. The map ends up with two
  // entries, "/a/b" and "/l".
  const auto both = WriteCondition().IfEmpty(kAB).IfEqualTo(kAB, "v").IfIsArray(Key{"l"});
  const ConditionsMap m = ConvertWriteCondition(both);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("/a/b")->GetName(), "old");
  EXPECT_EQ(m.at("/a/b")->GetValue(), "v");
  EXPECT_EQ(m.at("/l")->GetName(), "isArray");
  // A null old value names the key but sets no requirement.
  EXPECT_TRUE(ConvertWriteCondition(WriteCondition().IfEqualTo(kAB, nullptr)).empty());
}

TEST(AgencyErrors, KeyNotFoundNamesThePathAndIsRecognised) {
  Error err = KeyNotFoundError({"a", "b"});
  EXPECT_EQ(err.Message(), "Key 'a/b' not found");
  EXPECT_TRUE(IsKeyNotFound(err));
  EXPECT_FALSE(IsKeyNotFound(errors::New("other")));
  // The client's own error for a refused precondition must be recognised by the same check as a
  // 412 sent by the agency.
  EXPECT_TRUE(IsPreconditionFailed(preconditionFailedError()));
}

// An agency client over one scripted agent on loopback.
class AgencyOverLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = http::NewConnection({.Endpoints = {server_.Endpoint()}});
    ASSERT_TRUE(conn);
    agency_ = NewAgency(*conn);
  }
  // Replaces the handler for all later requests until the next call. Status and body are captured
  // by copy, because the handler is used after this function has returned.
  void Answer(int status, std::string body) {
    server_.SetHandler([status, body](const SeenRequest&) { return Action::Json(status, body); });
  }
  // An empty list is reported as a failure and gives a blank request, since back() on an empty
  // vector is undefined.
  SeenRequest Last() const {
    auto seen = server_.Requests();
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? SeenRequest{} : seen.back();
  }

  // Declared before agency_, so it is destroyed after the client that talks to it.
  LoopbackServer server_{[](const SeenRequest&) { return Action::Json(200, R"({"results":[17]})"); }};
  std::shared_ptr<Agency> agency_;
};

TEST_F(AgencyOverLoopback, SingleKeyOperationsSendTheirExactBodies) {
  struct Case {
    const char* name;
    std::function<Status(Agency&)> call;
    std::string body;
  };
  const Context ctx = Background();
  // Two rows show more than their names say: 1900ms is sent as ttl 1, and a WriteCondition asking
  // for both old value 4 and an empty key sends only the old value. These methods set no client
  // ID, so no body has a third element.
  const Case cases[] = {
      {"WriteKey", [&](Agency& a) { return a.WriteKey(ctx, kAB, "x", 1900ms); },
       R"([[{"/a/b":{"op":"set","new":"x","ttl":1}},{}]])"},
      {"WriteKey with condition",
       [&](Agency& a) { return a.WriteKey(ctx, kAB, 5, 0s, {WriteCondition().IfEqualTo(kAB, 4).IfEmpty(kAB)}); },
       R"([[{"/a/b":{"op":"set","new":5}},{"/a/b":{"old":4}}]])"},
      {"WriteKeyIfEmpty", [&](Agency& a) { return a.WriteKeyIfEmpty(ctx, kAB, "x", 30s); },
       R"([[{"/a/b":{"op":"set","new":"x","ttl":30}},{"/a/b":{"oldEmpty":true}}]])"},
      {"WriteKeyIfEqualTo", [&](Agency& a) { return a.WriteKeyIfEqualTo(ctx, kAB, "new", "old", 0s); },
       R"([[{"/a/b":{"op":"set","new":"new"}},{"/a/b":{"old":"old"}}]])"},
      {"RemoveKey", [&](Agency& a) { return a.RemoveKey(ctx, kAB, {WriteCondition().IfIsArray(kAB)}); },
       R"([[{"/a/b":{"op":"delete"}},{"/a/b":{"isArray":true}}]])"},
      {"RemoveKeyIfEqualTo",
       [&](Agency& a) {
         return a.RemoveKeyIfEqualTo(ctx, kAB, Json::array({1, 2}));
       },
       R"([[{"/a/b":{"op":"delete"}},{"/a/b":{"old":[1,2]}}]])"},
      {"RegisterChangeCallback", [&](Agency& a) { return a.RegisterChangeCallback(ctx, kAB, "u"); },
       R"([[{"/a/b":{"op":"observe","url":"u"}},{}]])"},
      {"UnregisterChangeCallback", [&](Agency& a) { return a.UnregisterChangeCallback(ctx, kAB, "u"); },
       R"([[{"/a/b":{"op":"unobserve","url":"u"}},{}]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call(*agency_));
    const SeenRequest req = Last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/_api/agency/write");
    EXPECT_EQ(req.body, c.body);
  }
}

TEST_F(AgencyOverLoopback, TooManyConditionsSendsNothing) {
  const auto c = WriteCondition().IfEmpty(kAB);
  // The server would accept this write, so the error can come only from the client's own check.
  // The empty request list below confirms that it stops before sending.
  auto st = agency_->WriteKey(Background(), kAB, 1, 0s, {c, c});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "too many conditions");
  EXPECT_FALSE(agency_->RemoveKey(Background(), kAB, {c, c}));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AgencyOverLoopback, TransientTransactionGoesToTheTransientStore) {
  // The option changes only the path; the body has the same form as for the replicated store.
  Transaction tx("", {.Transient = true});
  tx.AddKey(NewKeySet(Key{"t"}, true, 0s));
  ASSERT_TRUE(agency_->WriteTransaction(Background(), tx));
  EXPECT_EQ(Last().target, "/_api/agency/transient");
  EXPECT_EQ(Last().body, R"([[{"/t":{"op":"set","new":true}},{}]])");
}

TEST_F(AgencyOverLoopback, WriteResultsDecideSuccess) {
  struct Case {
    int status;
    std::string reply;
    bool ok;
    bool precondition;
    std::string message;
  };
  // A refused precondition arrives in two forms, result 0 under status 200 and status 412 with an
  // error body, and both must satisfy IsPreconditionFailed. A reply with no result or with two is
  // an ordinary error. An empty message in a row means that the text is not compared.
  const Case cases[] = {
      {200, R"({"results":[17]})", true, false, ""},
      {201, R"({"results":[1]})", true, false, ""},
      {200, R"({"results":[0]})", false, true, ""},
      {200, R"({"results":[]})", false, false, "expected results of 1 long, got 0"},
      {200, R"({"results":[1,2]})", false, false, "expected results of 1 long, got 2"},
      {412, R"({"error":true,"code":412,"errorNum":0,"errorMessage":"precondition failed"})", false, true,
       "precondition failed"},
      {500, R"({})", false, false, "Unexpected status code 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Answer(c.status, c.reply);
    auto st = agency_->WriteKey(Background(), kAB, 1, 0s);
    EXPECT_EQ(bool(st), c.ok);
    // A successful status has no error to look at, so the checks below are for failures only.
    if (st) continue;
    EXPECT_EQ(IsPreconditionFailed(st.error()), c.precondition);
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().Message(), c.message);
    }
  }
}

// A described record, so that ReadKey can be tested with a typed target as well as with plain
// Json.
struct Cell {
  std::string owner;
  int64_t term = 0;
};
CS_RECORD(Cell, CS_FIELD(owner, "owner"), CS_FIELD(term, "term"))

TEST_F(AgencyOverLoopback, ReadKeyWalksTheTreeAndDecodesTheValue) {
  // The reply is an array with one tree that starts at the root. The client therefore has to step
  // through "a" and then "b" itself before it decodes the value. All four reads below get this
  // same reply.
  Answer(200, R"([{"a":{"b":{"owner":"m1","term":4},"n":42,"s":"text","z":null}}])");
  Cell cell;
  ASSERT_TRUE(agency_->ReadKey(Background(), kAB, cell));
  EXPECT_EQ(cell.owner, "m1");
  EXPECT_EQ(cell.term, 4);
  EXPECT_EQ(Last().target, "/_api/agency/read");
  EXPECT_EQ(Last().body, R"([["/a/b"]])");

  int64_t n = 0;
  ASSERT_TRUE(agency_->ReadKey(Background(), Key{"a", "n"}, n));
  EXPECT_EQ(n, 42);

  // The value at "z" is null, so the read succeeds and the target keeps its text. A caller cannot
  // tell this from a stored value equal to what the target held before.
  std::string keep = "unchanged";
  ASSERT_TRUE(agency_->ReadKey(Background(), Key{"a", "z"}, keep));
  EXPECT_EQ(keep, "unchanged");

  // A key that ends at an inner node returns the whole subtree.
  Json generic;
  ASSERT_TRUE(agency_->ReadKey(Background(), Key{"a"}, generic));
  EXPECT_EQ(generic["n"], 42);
}

TEST_F(AgencyOverLoopback, ReadKeyFailures) {
  struct Case {
    std::string reply;
    Key key;
    std::string message;
    bool not_found;
  };
  // A missing key is named only as far as the walk got: with {} the lookup of a/b fails at 'a',
  // with {"a":{"x":1}} at 'a/b'. A value that is no object is reported with the segment looked up
  // under it, so the text at "a" gives [a b]. The last row fails on the number of trees before any
  // lookup, and so does not count as not found.
  const Case cases[] = {
      {R"([{"a":{"x":1}}])", Key{"a", "b"}, "Key 'a/b' not found", true},
      {R"([{}])", Key{"a", "b"}, "Key 'a' not found", true},
      {R"([{"a":"text"}])", Key{"a", "b"}, "Data is not an object at key [a b]", false},
      {R"([{"a":{"b":1}}])", Key{"a", "b", "c"}, "Data is not an object at key [a b c]", false},
      {R"([{},{}])", Key{"a"}, "Expected 1 element, got 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Answer(200, c.reply);
    Json out;
    auto st = agency_->ReadKey(Background(), c.key, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_EQ(IsKeyNotFound(st.error()), c.not_found);
  }
}

}  // namespace
}  // namespace corvanesync::driver::agency

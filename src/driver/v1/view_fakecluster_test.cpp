// Views against the simulated cluster over loopback: creation bodies, the
// conversions between kinds, renames, properties and the existence test.
#include <gtest/gtest.h>

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/view.h"
#include "fixtures/driver_v1_cluster.h"

namespace corvanesync::driver {
namespace {

using testing::DatabaseOnCluster;

// Adds nothing to the base fixture; it only gives these tests a suite name of their own. The base
// brings db_, cluster_ and the helpers that look at requests sent.
class ViewOnCluster : public DatabaseOnCluster {};

// Creates one view without properties and one with them, then reads the second back through a
// fresh handle, so both the body sent and the values kept by the cluster are checked.
TEST_F(ViewOnCluster, CreationBodiesCarryTheNamePassedAndTheErrorMembers) {
  auto bare = db_->CreateCorvaneSearchView(Background(), "bare", nullptr);
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(Last().method, "POST");
  EXPECT_EQ(Last().path, "/_db/sales/_api/view");
  // The four error members go out with their zero values although no properties were passed, and
  // the whole text is compared, so the order of the members counts too.
  EXPECT_EQ(Last().body, R"({"name":"bare","type":"corvanesearch","error":false,"code":0,"errorNum":0,)"
                         R"("errorMessage":""})");
  EXPECT_EQ((*bare)->Name(), "bare");
  EXPECT_EQ((*bare)->Type(), "corvanesearch");

  CorvaneSearchViewProperties props;
  // Name and type are set to values that contradict the call. The body must still say "linked" and
  // "corvanesearch": the argument and the kind of the call win over Base.
  props.Base.Name = "other";
  props.Base.Type = "search-alias";
  props.CommitInterval = 1000;
  props.Links["orders"].IncludeAllFields = true;
  props.PrimarySort = {{.Field = "at", .Direction = "desc"}};
  ASSERT_TRUE(db_->CreateCorvaneSearchView(Background(), "linked", &props));
  const Json sent = LastBody();
  EXPECT_EQ(sent["name"], "linked");
  EXPECT_EQ(sent["type"], "corvanesearch");
  EXPECT_EQ(sent["commitIntervalMsec"], 1000);

  auto view = db_->View(Background(), "linked");
  ASSERT_TRUE(view);
  // View returns the general handle, which has no Properties; the conversion gives the handle that
  // does.
  auto search = (*view)->CorvaneSearchView();
  ASSERT_TRUE(search);
  auto read = (*search)->Properties(Background());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Base.Name, "linked");
  EXPECT_EQ(read->CommitInterval, 1000);
  EXPECT_EQ(read->Links.at("orders").IncludeAllFields, true);
  ASSERT_EQ(read->PrimarySort.size(), 1u);
  EXPECT_EQ(read->PrimarySort[0].GetDirection(), "desc");
  EXPECT_FALSE(read->PrimarySort[0].GetAscending());
  // An entry whose direction was never set answers with an empty string, not with a default such
  // as "asc".
  EXPECT_EQ(CorvaneSearchPrimarySortEntry{}.GetDirection(), "");
}

TEST_F(ViewOnCluster, ConversionToTheOtherKindIsAConflictAndSendsNothing) {
  auto alias = db_->CreateCorvaneSearchAliasView(Background(), "alias", nullptr);
  ASSERT_TRUE(alias) << alias.error().Message();
  auto search = db_->CreateCorvaneSearchView(Background(), "search", nullptr);
  ASSERT_TRUE(search);
  // Counted after both creations, so a request made by either conversion below would show up as a
  // difference.
  const size_t before = Sent();
  auto wrong = (*alias)->CorvaneSearchView();
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(IsConflict(wrong.error()));
  EXPECT_EQ(wrong.error().Message(), "Type must be 'corvanesearch', got 'search-alias'");
  auto wrongAlias = (*search)->CorvaneSearchViewAlias();
  ASSERT_FALSE(wrongAlias);
  EXPECT_EQ(wrongAlias.error().Message(), "Type must be 'search-alias', got 'corvanesearch'");
  EXPECT_EQ(Sent(), before);
  EXPECT_TRUE(static_cast<View&>(**alias).CorvaneSearchViewAlias());
}

// Sets the indexes with PUT and checks both the answer to that call and a separate read
// afterwards.
TEST_F(ViewOnCluster, AliasPropertiesComeBackFromTheServer) {
  auto alias = db_->CreateCorvaneSearchAliasView(Background(), "alias", nullptr);
  ASSERT_TRUE(alias);
  CorvaneSearchAliasViewProperties props;
  props.Indexes = {{.Collection = "orders", .Index = "inv"}};
  auto set = (*alias)->SetProperties(Background(), props);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(Last().method, "PUT");
  EXPECT_EQ(Last().path, "/_db/sales/_api/view/alias/properties");
  ASSERT_EQ(set->Indexes.size(), 1u);
  EXPECT_EQ(set->Indexes[0].Index, "inv");
  // The name was not set in props, so "alias" can only have come from the server's answer.
  EXPECT_EQ(set->Base.Name, "alias");
  auto read = (*alias)->Properties(Background());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Indexes.size(), 1u);
}

TEST_F(ViewOnCluster, RenameMovesTheHandleOnlyWhenAccepted) {
  auto a = db_->CreateCorvaneSearchView(Background(), "a", nullptr);
  ASSERT_TRUE(a);
  // This second view exists only to make the later rename to "taken" collide.
  ASSERT_TRUE(db_->CreateCorvaneSearchView(Background(), "taken", nullptr));
  // A conversion is a handle of its own: it keeps the old name.
  auto copy = static_cast<View&>(**a).CorvaneSearchView();
  ASSERT_TRUE(copy);

  ASSERT_TRUE((*a)->Rename(Background(), "b"));
  EXPECT_EQ(LastBody(), Json({{"name", "b"}}));
  // The path is built from the handle's current name, so this request shows that the handle itself
  // moved from "a" to "b".
  ASSERT_TRUE((*a)->Properties(Background()));
  EXPECT_EQ(Last().path, "/_db/sales/_api/view/b/properties");
  EXPECT_EQ((*copy)->Name(), "a");

  auto refused = (*a)->Rename(Background(), "taken");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsConflict(refused.error()));
  EXPECT_EQ((*a)->Name(), "b");

  // The empty name must be refused before a request is made, which the unchanged count shows.
  const size_t before = Sent();
  auto empty = (*a)->Rename(Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "newName is empty");
  EXPECT_EQ(Sent(), before);

  ASSERT_TRUE((*a)->Remove(Background()));
  EXPECT_EQ(Last().method, "DELETE");
  // The star reads the answer, so the call itself must have succeeded; "b" is gone because Remove
  // used the new name.
  EXPECT_FALSE(*db_->ViewExists(Background(), "b"));
}

// With a star the checks below read the yes-or-no answer; without it they test whether the call
// succeeded at all.
TEST_F(ViewOnCluster, ExistenceIsFalseOnlyForNotFound) {
  ASSERT_TRUE(db_->CreateCorvaneSearchView(Background(), "here", nullptr));
  EXPECT_TRUE(*db_->ViewExists(Background(), "here"));
  EXPECT_FALSE(*db_->ViewExists(Background(), "gone"));

  for (int status : {401, 500, 503}) {
    SCOPED_TRACE(status);
    // Each pass arms one fault for one request, on the path of a view that does exist.
    cluster_->coordinator(0).InjectFault(
        fakecluster::Fault::Respond(status, R"({"error":true,"code":)" + std::to_string(status) + "}")
            .OnPath("/_db/sales/_api/view/here")
            .Times(1));
    // No star here: the call must fail, as an answer of false would report an existing view as
    // missing.
    EXPECT_FALSE(db_->ViewExists(Background(), "here"));
  }

  // An empty name would ask for the view list, which always succeeds.
  const size_t before = Sent();
  auto empty = db_->ViewExists(Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(IsInvalidArgument(empty.error()));
  EXPECT_FALSE(db_->View(Background(), ""));
  EXPECT_EQ(Sent(), before);
}

TEST_F(ViewOnCluster, ViewsListsInReplyOrderAndRefusesAnElementWithoutType) {
  auto none = db_->Views(Background());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(db_->CreateCorvaneSearchAliasView(Background(), "b", nullptr));
  ASSERT_TRUE(db_->CreateCorvaneSearchView(Background(), "a", nullptr));
  auto list = db_->Views(Background());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // "b" was created first, yet "a" leads: the handles follow the reply, not the order of creation.
  EXPECT_EQ((*list)[0]->Name(), "a");
  EXPECT_EQ((*list)[0]->Type(), "corvanesearch");
  EXPECT_EQ((*list)[1]->Type(), "search-alias");

  // Armed twice, once for Views and once for the View call after it. The second element lacks its
  // type, and that fails the whole list although the first element is complete.
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(200, R"({"result":[{"name":"a","type":"corvanesearch"},{"name":"b"}]})")
          .OnPath("/_db/sales/_api/view")
          .Times(2));
  auto bad = db_->Views(Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "viewType is empty");
  auto one = db_->View(Background(), "b");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), "viewType is empty");
}

}  // namespace
}  // namespace corvanesync::driver

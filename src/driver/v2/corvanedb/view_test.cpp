/*
 * Drives view creation, lookup, listing, property changes, renaming and removal through the
 * database handle `db_`, and checks both what the caller gets back and what was sent. A typical
 * test makes a view, calls an operation on it, then reads the recorded requests with `Sent` or
 * asks the database again to see that the change took effect. Failures arrive as `Result` or
 * `Status` values, from which `Corvane` takes the code, number and message. The removal and rename
 * tests clear the journal just before the call whose requests they count.
 */
#include "driver/v2/corvanedb/view.h"

#include <nlohmann/json.hpp>

#include "fixtures/driver_v2_cluster.h"

namespace corvanesync::corvanedb {
namespace {

using shared::testing::Corvane;

class ViewTest : public testing::ClusterTest {};

TEST_F(ViewTest, CreateUsesTheGivenNameAndTypeAndPropertiesRoundTrip) {
  CorvaneSearchViewProperties props;
  // The base record carries a conflicting type and name on purpose: the checks below show that the
  // name argument and the kind implied by the method win over both.
  props.Base = {.ID = "", .GloballyUniqueId = "", .Type = "search-alias", .Name = "other"};
  props.CommitInterval = 900;
  props.Links["orders"].Analyzers = {"identity"};
  props.Links["orders"].Fields["total"].IncludeAllFields = true;
  props.PrimarySort = {{.Field = "date", .Ascending = false}};
  const CorvaneSearchView created = db_->CreateCorvaneSearchView(ctx(), "orders_view", &props).value();
  EXPECT_EQ(created.Name(), "orders_view");
  EXPECT_EQ(created.Type(), "corvanesearch");

  const auto sent = Sent("/_db/sales/_api/view");
  // Must be an ASSERT, since `sent[0]` is read next and would be out of range if nothing had been
  // recorded.
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["name"], "orders_view");
  EXPECT_EQ(body["type"], "corvanesearch");
  EXPECT_EQ(body["commitIntervalMsec"], 900);
  EXPECT_FALSE(body.contains("id"));

  const CorvaneSearchViewProperties read = created.Properties(ctx()).value();
  EXPECT_EQ(read.Base.Name, "orders_view");
  EXPECT_FALSE(read.Base.ID.empty());
  EXPECT_EQ(read.CommitInterval, 900);
  EXPECT_EQ(read.Links.at("orders").Analyzers, std::vector<std::string>{"identity"});
  EXPECT_EQ(read.Links.at("orders").Fields.at("total").IncludeAllFields, true);
  ASSERT_EQ(read.PrimarySort.size(), 1u);
  EXPECT_FALSE(read.PrimarySort[0].GetAscending());
  EXPECT_FALSE(CorvaneSearchPrimarySortEntry{}.GetAscending());

  // `next` leaves CommitInterval unset. The 900 stored at creation must then be gone, which shows
  // that SetProperties replaces the whole set of properties instead of merging into it.
  CorvaneSearchViewProperties next;
  next.ConsolidationPolicy = CorvaneSearchConsolidationPolicy{.Type = "tier", .BytesAccum = {}, .Tier = {}};
  next.ConsolidationPolicy->Tier.MinSegments = 2;
  ASSERT_TRUE(created.SetProperties(ctx(), next));
  const CorvaneSearchViewProperties replaced = created.Properties(ctx()).value();
  EXPECT_FALSE(replaced.CommitInterval.has_value());
  EXPECT_EQ(replaced.ConsolidationPolicy->Tier.MinSegments, 2);
  EXPECT_EQ(replaced.ConsolidationPolicy->Type, "tier");
}

TEST_F(ViewTest, CreateWithoutPropertiesSendsOnlyNameAndType) {
  ASSERT_TRUE(db_->CreateCorvaneSearchView(ctx(), "plain", nullptr));
  // Compares the raw text, so key order and the closing newline count as well as the absence of
  // any property key.
  EXPECT_EQ(Sent("/_db/sales/_api/view").at(0).body, "{\"name\":\"plain\",\"type\":\"corvanesearch\"}\n");
  const Result<CorvaneSearchView> again = db_->CreateCorvaneSearchView(ctx(), "plain", nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(Corvane(again.error()).Code, 409);
  EXPECT_TRUE(shared::IsConflict(again.error()));
}

TEST_F(ViewTest, AliasViewPropertiesRoundTrip) {
  CorvaneSearchAliasViewProperties props;
  props.Indexes = {{.Collection = "orders", .Index = "inv"}};
  const CorvaneSearchViewAlias alias = db_->CreateCorvaneSearchAliasView(ctx(), "alias", &props).value();
  EXPECT_EQ(alias.Type(), "search-alias");
  const CorvaneSearchAliasViewProperties read = alias.Properties(ctx()).value();
  ASSERT_EQ(read.Indexes.size(), 1u);
  EXPECT_EQ(read.Indexes[0].Collection, "orders");
  EXPECT_EQ(read.Indexes[0].Index, "inv");
  EXPECT_EQ(read.Base.Type, "search-alias");
  // Empty properties are a real update here: the one index stored above must disappear.
  ASSERT_TRUE(alias.SetProperties(ctx(), {}));
  EXPECT_TRUE(alias.Properties(ctx()).value().Indexes.empty());
}

TEST_F(ViewTest, ViewReadsNameAndTypeAndCastsOnlyToItsKind) {
  ASSERT_TRUE(db_->CreateCorvaneSearchAliasView(ctx(), "alias", nullptr));
  const View view = db_->View(ctx(), "alias").value();
  EXPECT_EQ(view.Name(), "alias");
  EXPECT_EQ(view.Type(), "search-alias");
  EXPECT_EQ(view.Database().Name(), "sales");
  EXPECT_TRUE(view.CorvaneSearchViewAlias());
  // The cast compares the view's type with the requested kind and reports a mismatch as a 409
  // `CorvaneError`, so callers can handle it like an error answer from the database.
  const Result<CorvaneSearchView> wrong = view.CorvaneSearchView();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(Corvane(wrong.error()).Code, 409);
  EXPECT_TRUE(Corvane(wrong.error()).HasError);
  EXPECT_EQ(Corvane(wrong.error()).ErrorMessage, "Type must be 'corvanesearch', got 'search-alias'");

  // Held as a plain `View`, the handle still knows its type, so the cast to the other kind is
  // refused in this direction too.
  const View search = db_->CreateCorvaneSearchView(ctx(), "search", nullptr).value();
  const Result<CorvaneSearchViewAlias> wrong_alias = search.CorvaneSearchViewAlias();
  ASSERT_FALSE(wrong_alias);
  EXPECT_EQ(Corvane(wrong_alias.error()).ErrorMessage, "Type must be 'search-alias', got 'corvanesearch'");

  const Result<View> missing = db_->View(ctx(), "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(shared::IsNotFound(missing.error()));
}

TEST_F(ViewTest, ViewExistsIsFalseOnlyForNotFound) {
  ASSERT_TRUE(db_->CreateCorvaneSearchView(ctx(), "here", nullptr));
  EXPECT_TRUE(db_->ViewExists(ctx(), "here").value());
  EXPECT_FALSE(db_->ViewExists(ctx(), "gone").value());

  // Replaces the answer for a view that does exist. A 503 says nothing about existence, so
  // ViewExists has to hand the error on instead of turning it into false.
  Answer("/_db/sales/_api/view/here", 503, R"({"error":true,"code":503,"errorNum":1496,"errorMessage":"no leader"})");
  const Result<bool> failed = db_->ViewExists(ctx(), "here");
  // This tests whether the `Result` holds a value, not the bool inside it; a plain false answer
  // would fail here.
  ASSERT_FALSE(failed);
  EXPECT_EQ(Corvane(failed.error()).Code, 503);
  EXPECT_EQ(Corvane(failed.error()).ErrorNum, 1496);
}

TEST_F(ViewTest, ViewsReadsEveryViewThenNoMoreDocuments) {
  ViewsResponseReader none = db_->Views(ctx()).value();
  const Result<View> first = none.Read();
  ASSERT_FALSE(first);
  EXPECT_TRUE(shared::IsNoMoreDocuments(first.error()));

  ASSERT_TRUE(db_->CreateCorvaneSearchView(ctx(), "a", nullptr));
  ASSERT_TRUE(db_->CreateCorvaneSearchAliasView(ctx(), "b", nullptr));
  ViewsResponseReader reader = db_->Views(ctx()).value();
  std::vector<std::pair<std::string, std::string>> seen;
  // The loop stops at the first failed read, whatever its cause, and drops that error. The extra
  // read at the end of the test therefore confirms that the reader is exhausted and keeps saying
  // so.
  for (Result<View> v = reader.Read(); v; v = reader.Read()) seen.emplace_back(v->Name(), v->Type());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", "corvanesearch"}, {"b", "search-alias"}}));
  EXPECT_TRUE(shared::IsNoMoreDocuments(reader.Read().error()));
}

TEST_F(ViewTest, RemoveSendsIsSystemOnlyWhenSet) {
  // Rows run in order and the last two share a view: the third is refused with 403 and leaves
  // `_system_view` in place, so the fourth finds it, skips creation and removes it with
  // isSystem=true. An unset flag is passed as null options and gives an empty query, while false
  // is sent explicitly.
  const struct {
    const char* name;
    std::optional<bool> is_system;
    const char* query;
    int code;  // 0: removed
  } cases[] = {
      {"plain", std::nullopt, "", 0},
      {"plain2", false, "isSystem=false", 0},
      {"_system_view", std::nullopt, "", 403},
      {"_system_view", true, "isSystem=true", 0},
  };
  for (const auto& c : cases) {
    if (!db_->ViewExists(ctx(), c.name).value()) {
      ASSERT_TRUE(db_->CreateCorvaneSearchView(ctx(), c.name, nullptr));
    }
    const View view = db_->View(ctx(), c.name).value();
    // The lookups above address the same view, so they are dropped to leave the DELETE as the
    // single recorded request.
    cluster_->journal().Clear();
    const RemoveViewOptions options{.IsSystem = c.is_system};
    const Status st = view.RemoveWithOptions(ctx(), c.is_system ? &options : nullptr);
    const auto sent = Sent(std::string("/_db/sales/_api/view/") + c.name);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].query, c.query) << c.name;
    // A successful status is mapped to an empty `Error`, for which `Corvane` returns its blank
    // record with code 0, matching the table.
    EXPECT_EQ(Corvane(st ? Error() : st.error()).Code, c.code) << c.name;
    EXPECT_EQ(db_->ViewExists(ctx(), c.name).value(), c.code != 0) << c.name;
  }
}

TEST_F(ViewTest, RenameMovesTheHandleAndRefusesTheEmptyName) {
  View view = db_->CreateCorvaneSearchView(ctx(), "before", nullptr).value();
  const CorvaneSearchView cast = view.CorvaneSearchView().value();
  // With the journal emptied, zero hits afterwards prove that the empty name is refused before any
  // request goes out.
  cluster_->journal().Clear();
  const Status empty = view.Rename(ctx(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "newName is empty");
  EXPECT_EQ(cluster_->journal().TotalHits(), 0u);

  ASSERT_TRUE(view.Rename(ctx(), "after"));
  EXPECT_EQ(view.Name(), "after");
  // The cast was made before the rename yet reports the new name, so both handles must see the
  // same name. Its later Properties call depends on this, because nothing answers to "before" any
  // more.
  EXPECT_EQ(cast.Name(), "after");
  EXPECT_EQ(nlohmann::json::parse(Sent("/_db/sales/_api/view/before/rename").at(0).body),
            nlohmann::json({{"name", "after"}}));
  EXPECT_FALSE(db_->ViewExists(ctx(), "before").value());
  EXPECT_TRUE(cast.Properties(ctx()));
  ASSERT_TRUE(view.Remove(ctx()));
  EXPECT_FALSE(db_->ViewExists(ctx(), "after").value());
}

}  // namespace
}  // namespace corvanesync::corvanedb

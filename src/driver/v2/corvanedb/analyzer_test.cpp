/*
 * Runs the analyzer operations end to end against the cluster fixture, in the database "sales",
 * and pins the JSON and the name splitting with plain tests that need no server. The fixture tests
 * create analyzers through the database, act on them through the returned values, and then check
 * both the results and the requests that were sent. The shared sample definition gives them a
 * common starting point.
 */
#include "driver/v2/corvanedb/analyzer.h"

#include <nlohmann/json.hpp>

#include "driver/v2/corvanedb/view.h"
#include "fixtures/driver_v2_cluster.h"

namespace corvanesync::corvanedb {
namespace {

using shared::testing::Corvane;

class AnalyzerTest : public testing::ClusterTest {};

AnalyzerDefinition TextEn() {
  // The name is given short; the server hands it back as "sales::text_en". Stopwords stay unset,
  // which the body check below sees as null.
  AnalyzerDefinition def{.Name = "text_en", .Type = "text", .Properties = {}, .Features = {"frequency", "norm"}};
  def.Properties.Locale = "en";
  def.Properties.Stemming = true;
  return def;
}

TEST_F(AnalyzerTest, EnsureTellsCreatedFromExistingAndRefusesAConflict) {
  const auto [existed, created] = db_->EnsureAnalyzer(ctx(), TextEn()).value();
  EXPECT_FALSE(existed);
  EXPECT_EQ(created.UniqueName(), "sales::text_en");
  EXPECT_EQ(created.Name(), "text_en");
  EXPECT_EQ(created.Type(), "text");
  EXPECT_EQ(created.Definition().Properties.Locale, "en");
  EXPECT_EQ(created.Database().Name(), "sales");

  // Parsed before comparing, so key order does not matter here. `at(0)` throws if no request to
  // this path was recorded.
  const auto body = nlohmann::json::parse(Sent("/_db/sales/_api/analyzer").at(0).body);
  EXPECT_EQ(body["properties"], nlohmann::json::parse(R"({"locale":"en","stemming":true,"stopwords":null})"));

  EXPECT_TRUE(db_->EnsureAnalyzer(ctx(), TextEn()).value().first);

  // Same name with another locale: the existing analyzer does not match, so the server answers 409
  // instead of reporting it as existing.
  AnalyzerDefinition other = TextEn();
  other.Properties.Locale = "de";
  const auto conflict = db_->EnsureAnalyzer(ctx(), other);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(Corvane(conflict.error()).Code, 409);

  // A planted reply shows that the error takes its message from the envelope.
  Answer("/_db/sales/_api/analyzer", 400, R"({"error":true,"code":400,"errorNum":10,"errorMessage":"bad"})");
  const auto refused = db_->EnsureAnalyzer(ctx(), TextEn());
  ASSERT_FALSE(refused);
  EXPECT_EQ(Corvane(refused.error()).Code, 400);
  EXPECT_EQ(refused.error().Message(), "bad");
}

TEST(AnalyzerDefinition, PropertiesAndStopwordsAreAlwaysWritten) {
  // Compared as text, so field order counts too. The empty name and feature list drop out, while
  // "properties" stays.
  EXPECT_EQ(json::Marshal(AnalyzerDefinition{.Name = "", .Type = "identity", .Properties = {}, .Features = {}}).value(),
            R"({"type":"identity","properties":{"stopwords":null}})");
  AnalyzerDefinition def;
  // A set but empty list is written as [], distinct from the null of an unset one. The nested
  // pipeline step follows the same rule with its own properties.
  def.Properties.Stopwords = std::vector<std::string>{};
  def.Properties.Pipeline = {{.Type = "norm", .Properties = {}}};
  EXPECT_EQ(json::Marshal(def).value(),
            R"({"properties":{"stopwords":[],"pipeline":[{"type":"norm","properties":{"stopwords":null}}]}})");
}

TEST(AnalyzerName, IsTheLastPieceOfTheFullName) {
  const struct {
    const char* full;
    const char* name;
  } cases[] = {{"mydb::text_en", "text_en"}, {"a::b::c", "c"}, {"plain", "plain"}, {"", ""}, {"db::", ""}};
  for (const auto& c : cases) {
    // The null client is harmless because both names come from the definition alone and no request
    // is made.
    const Analyzer a(Database(nullptr, "x"), AnalyzerDefinition{.Name = c.full});
    EXPECT_EQ(a.Name(), c.name) << c.full;
    EXPECT_EQ(a.UniqueName(), c.full);
  }
}

TEST_F(AnalyzerTest, RemoveUsesTheShortNameAndSendsTheForceBody) {
  ASSERT_TRUE(db_->EnsureAnalyzer(ctx(), TextEn()));
  CorvaneSearchViewProperties props;
  // The link makes a view use the analyzer, which is what turns the unforced removal into a 409.
  props.Links["orders"].Analyzers = {"text_en"};
  ASSERT_TRUE(db_->CreateCorvaneSearchView(ctx(), "uses", &props));

  const Analyzer analyzer = db_->Analyzer(ctx(), "sales::text_en").value();
  EXPECT_EQ(analyzer.UniqueName(), "sales::text_en");
  // Cleared so that the requests counted below are just the two removals.
  cluster_->journal().Clear();
  const Status in_use = analyzer.Remove(ctx(), false);
  ASSERT_FALSE(in_use);
  EXPECT_EQ(Corvane(in_use.error()).Code, 409);
  ASSERT_TRUE(analyzer.Remove(ctx(), true));

  const auto sent = Sent("/_db/sales/_api/analyzer/text_en");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(sent[0].body, "{}\n");
  EXPECT_EQ(sent[1].body, "{\"force\":true}\n");

  const Result<Analyzer> gone = db_->Analyzer(ctx(), "text_en");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(shared::IsNotFound(gone.error()));
  // The value outlives the analyzer on the server, so a second removal still goes out and reports
  // not found.
  const Status again = analyzer.Remove(ctx(), true);
  ASSERT_FALSE(again);
  EXPECT_TRUE(shared::IsNotFound(again.error()));
}

TEST_F(AnalyzerTest, AnalyzersReadsEveryOneThenNoMoreDocuments) {
  AnalyzersResponseReader none = db_->Analyzers(ctx()).value();
  EXPECT_TRUE(shared::IsNoMoreDocuments(none.Read().error()));

  AnalyzerDefinition delimiter{.Name = "csv", .Type = "delimiter", .Properties = {}, .Features = {}};
  delimiter.Properties.Delimiter = ",";
  ASSERT_TRUE(db_->EnsureAnalyzer(ctx(), delimiter));
  ASSERT_TRUE(db_->EnsureAnalyzer(ctx(), TextEn()));
  AnalyzersResponseReader reader = db_->Analyzers(ctx()).value();
  std::vector<std::string> names;
  for (Result<Analyzer> a = reader.Read(); a; a = reader.Read()) {
    names.push_back(a->Name());
    // Removing while reading does not disturb the loop, since the reader works through one list
    // reply already received.
    ASSERT_TRUE(a->Remove(ctx(), true));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"csv", "text_en"}));
  EXPECT_TRUE(shared::IsNoMoreDocuments(reader.Read().error()));
  EXPECT_TRUE(shared::IsNoMoreDocuments(db_->Analyzers(ctx()).value().Read().error()));
}

}  // namespace
}  // namespace corvanesync::corvanedb

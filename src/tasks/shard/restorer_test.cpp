/*
 * Runs the restorers against a fake cluster and checks which one a collection gets and what its
 * writes leave behind. The base fixture starts the cluster, connects a client and opens two
 * databases; the derived fixtures call its set-up first and then add the users or the analyzers
 * collection. Tests judge the outcome by reading collections back, by counting requests in the
 * cluster's journal, and by placing refused answers on a path before the call that is to meet
 * them.
 */
#include "tasks/shard/restorer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cluster/access/errors.h"
#include "cluster/service/cluster.h"
#include "driver/v2/corvanedb/analyzer.h"
#include "driver/v2/corvanedb/client.h"
#include "driver/v2/corvanedb/collection.h"
#include "driver/v2/corvanedb/cursor.h"
#include "fakecluster/fakecluster.h"
#include "fixtures/access_client.h"

namespace corvanesync::shard {
namespace {

namespace v2 = ::corvanesync::corvanedb;
using Json = nlohmann::json;

json::RawMessage Doc(const Json& doc) { return json::RawMessage(doc.dump()); }

// Each test gets its own cluster, so documents, journal counts and injected faults do not carry
// over from one test to the next. Derived fixtures that override the set-up must call this one
// first, because they use the client and the databases it fills in.
class RestorerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecluster::ClusterOptions opts;
    // With a single coordinator, a fault placed on coordinator 0 is sure to meet the client's
    // requests.
    opts.coordinators = 1;
    opts.agents = 0;
    opts.dbservers = 1;
    // Has to be the same string that the client's authentication gets below.
    opts.jwt_secret = "s1";
    cluster_ = fakecluster::Cluster::Start(opts).value();
    auto client = access::InitCorvaneDBClient(
        {.Auth = std::make_shared<access::testing::TestAuth>("s1"), .Endpoints = cluster_->endpoints()});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = *client;
    auto sales = client_->ClientV2()->CreateDatabase(ctx(), "sales", nullptr);
    ASSERT_TRUE(sales) << sales.error().Message();
    sales_ = *sales;
    system_ = client_->ClientV2()->Database(ctx(), "_system").value();
  }
  const Context& ctx() { return ctx_.ctx(); }

  Collection Create(const v2::Database& db, const std::string& name, v2::CollectionType type = 2) {
    const v2::CreateCollectionProperties props{.Type = type};
    auto col = db.CreateCollection(ctx(), name, &props);
    EXPECT_TRUE(col) << col.error().Message();
    return col.value();
  }
  // Unwraps the result, so it suits only collections whose restorer is expected to be found; tests
  // of failures call GetRestorer themselves.
  std::unique_ptr<Restorer> Get(const Context& ctx, const Collection& col, std::string_view version = "3.11.1") {
    return GetRestorer(ctx, col, client_, version).value();
  }
  // The collection's documents by key, without the system attributes.
  std::map<std::string, Json> Docs(const Collection& col) {
    // The query's "@@c" stands for a collection name and is bound under the key "@c", with one at
    // sign fewer.
    const v2::QueryOptions opts{.BindVars = {{"@c", col.Name()}}};
    auto cursor = col.Database().Query(ctx(), "FOR d IN @@c RETURN d", &opts).value();
    // An ordered map, so the keys come out sorted whatever order the query returns; the key lists
    // in the users tests rely on that.
    std::map<std::string, Json> out;
    while (cursor->HasMore()) {
      Json doc;
      EXPECT_TRUE(cursor->ReadDocument(ctx(), doc));
      const std::string key = doc.at("_key");
      for (const char* attr : {"_key", "_id", "_rev"}) doc.erase(attr);
      out[key] = doc;
    }
    return out;
  }
  // Counts since the cluster started, with method and path matched exactly. A path must therefore
  // include its "/_db/<name>" part where the request has one.
  size_t Sent(const std::string& method, const std::string& path) const {
    return cluster_->journal()
        .Entries([&](const fakecluster::JournalEntry& e) { return e.method == method && e.path == path; })
        .size();
  }
  // Makes the next requests on the path fail with the given status, as many as `times` says. The
  // doubled braces are format escapes: status 400 gives a body that starts with
  // {"error":true,"code":400.
  void Answer(const std::string& path, int status, int times) {
    cluster_->coordinator(0).InjectFault(
        fakecluster::Fault::Respond(
            status, fmt::format(R"({{"error":true,"code":{},"errorNum":10,"errorMessage":"refused"}})", status))
            .OnPath(path)
            .Times(times));
  }

  // Members are destroyed in reverse order, so the database handles and the client are released
  // before the cluster they talk to.
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<access::Client> client_;
  // The 20 seconds start when the fixture is constructed and cover the set-up and the test
  // together, so a call that hangs ends in an error.
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(20))};
  std::shared_ptr<v2::Database> sales_;
  std::shared_ptr<v2::Database> system_;
};

enum class Kind { kDefault, kUser, kAnalyzer, kAltCol };

// Tells the restorers apart by their dynamic type. A type outside the four fails the running test
// through the expectation, although kDefault is still returned.
Kind KindOf(const Restorer& r) {
  if (dynamic_cast<const userRestorer*>(&r)) return Kind::kUser;
  if (dynamic_cast<const analyzerRestorer*>(&r)) return Kind::kAnalyzer;
  if (dynamic_cast<const altColRestorer*>(&r)) return Kind::kAltCol;
  EXPECT_NE(dynamic_cast<const access::DefaultRestorer*>(&r), nullptr);
  return Kind::kDefault;
}

TEST_F(RestorerTest, TheCollectionsNameAndDatabaseAndTheClustersVersionPickTheRestorer) {
  // The three prefixed cases look this base collection up and would fail without it. The other
  // cases are decided by names and version alone, so their collections are not created.
  Create(*sales_, "edges", v2::CollectionTypeEdge);
  struct Case {
    std::string db, name, version;
    Kind kind;
    std::string base = {};
  };
  // The 3.6.5 and 3.7.0 rows stand on both sides of the version limit. The rows with an empty
  // version show that the version matters for "_analyzers" only: "_to_edges" and "customers" get
  // their restorer without one.
  const std::vector<Case> cases = {
      {"_system", "_users", "3.11.1", Kind::kUser},       {"sales", "_users", "3.11.1", Kind::kDefault},
      {"sales", "_analyzers", "3.6.5", Kind::kDefault},   {"sales", "_analyzers", "3.7.0", Kind::kAnalyzer},
      {"sales", "_analyzers", "3.11.1", Kind::kAnalyzer}, {"sales", "_from_edges", "3.11.1", Kind::kAltCol, "edges"},
      {"sales", "_to_edges", "", Kind::kAltCol, "edges"}, {"sales", "_local_edges", "3.11.1", Kind::kAltCol, "edges"},
      {"sales", "edges", "3.11.1", Kind::kDefault},       {"sales", "customers", "", Kind::kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db + "/" + c.name + " " + c.version);
    const Collection col(c.db == "_system" ? *system_ : *sales_, c.name);
    auto r = GetRestorer(ctx(), col, client_, c.version);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(KindOf(**r), c.kind);
    if (c.kind == Kind::kAltCol) {
      EXPECT_EQ(dynamic_cast<const altColRestorer&>(**r).base().Name(), c.base);
    }
  }
}

TEST_F(RestorerTest, GetRestorerFailsForAnUnknownVersionOrAMissingBaseCollection) {
  auto unknown = GetRestorer(ctx(), Collection(*sales_, "_analyzers"), client_, "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "version of the cluster is not known yet");

  // No "edges" was created in this test, so the look-up of the base collection fails. The two
  // checks below ask for the added text and for a cause that can still be recognized behind it.
  auto missing = GetRestorer(ctx(), Collection(*sales_, "_from_edges"), client_, "3.11.1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("Failed to open collection: edges: ")) << missing.error().Message();
  EXPECT_TRUE(access::IsNotFound(missing.error()));
}

// Goes through the overload that takes a cluster, whose version is still empty right after
// NewCluster. "orders" succeeds on the same cluster because its choice does not consult the
// version.
TEST_F(RestorerTest, AClusterThatHasNotReadItsVersionYetGivesNoAnalyzerRestorer) {
  auto log = logging::NewLogger({});
  auto config = std::make_shared<cluster::WorkerConfig>(cluster_->endpoints(), "s1", "http://me",
                                                        cluster::DefaultMaxDocumentSize);
  auto c = cluster::Cluster::NewCluster(config, {.auth = log, .update = log, .loggerEvents = log}).value();
  auto r = GetRestorer(ctx(), Collection(*sales_, "_analyzers"), *c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "version of the cluster is not known yet");
  EXPECT_EQ(KindOf(*GetRestorer(ctx(), Collection(*sales_, "orders"), *c).value()), Kind::kDefault);
}

TEST(RootUserMarker, OnlyTheMarkedContextExcludesTheRootUser) {
  EXPECT_FALSE(IsRootUserExcluded(Background()));
  const Context marked = WithRootUserExcluded(Background());
  EXPECT_TRUE(IsRootUserExcluded(marked));
  // A context derived from the marked one inherits the marker, so a task may add its own
  // cancellation without losing the exclusion.
  ScopedContext child{WithCancel(marked)};
  EXPECT_TRUE(IsRootUserExcluded(child.ctx()));
}

// Starts with two users whose "v" is 0. Tests restore the root user with another number, so a 0
// read back proves that the write was left out.
class UserRestorerTest : public RestorerTest {
 protected:
  void SetUp() override {
    RestorerTest::SetUp();
    users_ = std::make_unique<Collection>(Create(*system_, "_users"));
    ASSERT_TRUE(users_->CreateDocument(ctx(), Json{{"_key", "root"}, {"user", "root"}, {"v", 0}}));
    ASSERT_TRUE(users_->CreateDocument(ctx(), Json{{"_key", "carol"}, {"user", "carol"}, {"v", 0}}));
  }
  // A running total for the whole test, so later expectations include the reloads of earlier
  // steps.
  size_t Reloads() const { return Sent("GET", "/_admin/auth/reload"); }
  std::unique_ptr<Restorer> Users(bool exclude) { return Get(exclude ? WithRootUserExcluded(ctx()) : ctx(), *users_); }
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    for (const auto& [key, doc] : Docs(*users_)) keys.push_back(key);
    return keys;
  }

  std::unique_ptr<Collection> users_;
};

TEST_F(UserRestorerTest, TheExcludedRootUserIsNeitherWrittenNorRemovedNorTruncated) {
  auto r = Users(true);
  ASSERT_TRUE(r->RestoreDocuments(
      ctx(), *users_, {"alice", "root", "bob"},
      {Doc({{"_key", "alice"}, {"user", "alice"}}), Doc({{"_key", "root"}, {"user", "root"}, {"v", 1}}),
       Doc({{"_key", "bob"}, {"user", "bob"}})}));
  // The batch carried "v" 1 for root; the 0 shows that this one document was dropped while alice
  // and bob around it were written.
  EXPECT_EQ(Docs(*users_).at("root").at("v"), 0);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"alice", "bob", "carol", "root"}));
  EXPECT_EQ(Reloads(), 1u);

  ASSERT_TRUE(r->RestoreDocument(ctx(), *users_, "root", Doc({{"_key", "root"}, {"user", "root"}, {"v", 2}})));
  EXPECT_EQ(Docs(*users_).at("root").at("v"), 0);
  EXPECT_EQ(Reloads(), 1u);  // nothing written, nothing to reload

  // Mixes the two accepted forms of an ID, a bare key and one with the collection's name in front;
  // root must be recognized in the second form too.
  ASSERT_TRUE(r->RemoveDocuments(ctx(), *users_, {"alice", "_users/root"}));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"bob", "carol", "root"}));
  ASSERT_TRUE(r->RemoveDocument(ctx(), *users_, "_users/root"));
  ASSERT_TRUE(r->Truncate(ctx(), *users_));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"root"}));
  // One reload from the first batch, one from removing alice and one from the truncation. The
  // removal that named only root changed nothing and adds none.
  EXPECT_EQ(Reloads(), 3u);
}

TEST_F(UserRestorerTest, RemovingAUserThatIsGoneSucceedsWhileTheRootUserIsExcluded) {
  // Both settings are tried because they meet the missing document at different points: with the
  // exclusion in the read that precedes a removal, without it in the removal itself.
  for (bool exclude : {true, false}) {
    SCOPED_TRACE(exclude);
    auto r = Users(exclude);
    EXPECT_TRUE(r->RemoveDocument(ctx(), *users_, "gone"));
    EXPECT_TRUE(r->RemoveDocument(ctx(), *users_, "_users/gone"));
    EXPECT_TRUE(r->RemoveDocuments(ctx(), *users_, {"gone", "_users/also-gone"}));
  }
  EXPECT_EQ(Keys(), (std::vector<std::string>{"carol", "root"}));
}

TEST_F(UserRestorerTest, WithoutTheFlagTheRootUserIsWrittenAndRemovedLikeAnyOther) {
  auto r = Users(false);
  ASSERT_TRUE(r->RestoreDocuments(
      ctx(), *users_, {"root", "dave"},
      {Doc({{"_key", "root"}, {"user", "root"}, {"v", 1}}), Doc({{"_key", "dave"}, {"user", "dave"}})}));
  EXPECT_EQ(Docs(*users_).at("root").at("v"), 1);
  ASSERT_TRUE(r->RemoveDocuments(ctx(), *users_, {"root"}));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"carol", "dave"}));
  ASSERT_TRUE(r->Truncate(ctx(), *users_));
  // Unlike the truncation under the exclusion, this one leaves no user behind, root included.
  EXPECT_TRUE(Keys().empty());
}

// The exclusion needs the "user" field to tell whose document it has, so a document without one is
// an error rather than a guess. The last line restores the same document with the exclusion off,
// where the field is not needed.
TEST_F(UserRestorerTest, AUserDocumentWithoutUserFailsTheRestoreWhileTheRootUserIsExcluded) {
  const std::vector<json::RawMessage> docs = {Doc({{"_key", "x"}, {"name", "x"}})};
  auto st = Users(true)->RestoreDocuments(ctx(), *users_, {"x"}, docs);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("user document has no 'user' field: ")) << st.error().Message();
  // The failure comes before the write: "x" is not among the keys.
  EXPECT_EQ(Keys(), (std::vector<std::string>{"carol", "root"}));

  // Two IDs against one document. That document lacks "user" as well, yet the error names the
  // lengths, so the lengths are compared first.
  auto mismatch = Users(true)->RestoreDocuments(ctx(), *users_, {"x", "y"}, docs);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "expected docs length to be equal docIDs length. got 2 docIDs, 1 docs");
  EXPECT_TRUE(Users(false)->RestoreDocuments(ctx(), *users_, {"x"}, docs));
}

// The removal and the reload are separate requests, so the caller can get an error although carol
// is already gone. A caller must not take a failure to mean that nothing changed.
TEST_F(UserRestorerTest, AFailedReloadFailsTheWriteThatHappened) {
  Answer("/_admin/auth/reload", 500, 1);
  auto st = Users(true)->RemoveDocument(ctx(), *users_, "carol");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("ReloadAuthentication failed")) << st.error().Message();
  EXPECT_EQ(Keys(), (std::vector<std::string>{"root"}));
}

class AnalyzerRestorerTest : public RestorerTest {
 protected:
  void SetUp() override {
    RestorerTest::SetUp();
    analyzers_ = std::make_unique<Collection>(Create(*sales_, "_analyzers"));
  }
  // The key equals the name, so a document ID such as "csv" leads a removal to the analyzer "csv".
  Json Definition(const std::string& name, const std::string& delimiter) {
    return {{"_key", name}, {"name", name}, {"type", "delimiter"}, {"properties", {{"delimiter", delimiter}}}};
  }
  // The delimiter of the database's analyzer, "" when there is none.
  std::string Delimiter(const std::string& name) {
    auto a = sales_->Analyzer(ctx(), name);
    // Any failed look-up reads as "", not only a missing analyzer.
    if (!a) return "";
    return a->Definition().Properties.Delimiter;
  }

  std::unique_ptr<Collection> analyzers_;
};

TEST_F(AnalyzerRestorerTest, AnalyzersAreCreatedAndRemovedThroughTheAnalyzerAPI) {
  auto r = Get(ctx(), *analyzers_);
  ASSERT_TRUE(r->RestoreDocuments(ctx(), *analyzers_, {"csv", "tsv"},
                                  {Doc(Definition("csv", ",")), Doc(Definition("tsv", "\t"))}));
  EXPECT_EQ(Delimiter("csv"), ",");
  EXPECT_EQ(Delimiter("tsv"), "\t");
  EXPECT_TRUE(Docs(*analyzers_).empty());  // no document was written

  // A removal learns the analyzer's name from the stored document, and restoring wrote none, so
  // the document is put in by hand. The ID "no-such-document" then covers the case where there is
  // no name to find.
  ASSERT_TRUE(analyzers_->CreateDocument(ctx(), Definition("csv", ",")));
  ASSERT_TRUE(r->RemoveDocuments(ctx(), *analyzers_, {"csv", "no-such-document"}));
  EXPECT_EQ(Delimiter("csv"), "");
  ASSERT_TRUE(r->RemoveDocument(ctx(), *analyzers_, "csv"));  // its analyzer is gone already

  // "tsv" has an analyzer but no document, so this passes only if truncation lists the database's
  // analyzers instead of the collection's documents.
  ASSERT_TRUE(r->Truncate(ctx(), *analyzers_));
  EXPECT_EQ(Delimiter("tsv"), "");
  auto mismatch = r->RestoreDocuments(ctx(), *analyzers_, {"a", "b"}, {Doc(Definition("a", ","))});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "mismatching docIDs and docs count");
}

TEST_F(AnalyzerRestorerTest, ARefusedDefinitionReplacesTheAnalyzerOnce) {
  auto r = Get(ctx(), *analyzers_);
  ASSERT_TRUE(r->RestoreDocument(ctx(), *analyzers_, "csv", Doc(Definition("csv", ","))));
  ASSERT_TRUE(analyzers_->CreateDocument(ctx(), Definition("csv", ",")));

  // One refusal meets the first attempt. The restorer then finds "csv" through the document
  // created above, deletes that analyzer and succeeds on the second attempt with the delimiter
  // ";".
  Answer("/_db/sales/_api/analyzer", 400, 1);
  ASSERT_TRUE(r->RestoreDocument(ctx(), *analyzers_, "csv", Doc(Definition("csv", ";"))));
  EXPECT_EQ(Delimiter("csv"), ";");
  EXPECT_EQ(Sent("DELETE", "/_db/sales/_api/analyzer/csv"), 1u);

  // Two refusals use up both attempts. No document "tsv" exists, so the removal between them ends
  // before it reaches the analyzer API and takes neither of the prepared answers.
  Answer("/_db/sales/_api/analyzer", 400, 2);
  auto st = r->RestoreDocument(ctx(), *analyzers_, "tsv", Doc(Definition("tsv", "\t")));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("EnsureAnalyzer failed: ")) << st.error().Message();
  // The wrapping must keep the status readable, so that callers can still tell a refusal from
  // other failures.
  EXPECT_TRUE(access::IsInvalidRequest(st.error()));
  EXPECT_EQ(Delimiter("tsv"), "");
}

TEST_F(RestorerTest, APrefixedCollectionIsWrittenThroughItsBaseCollection) {
  // The prefixed collection need not exist, and its type does not matter.
  const Collection edges = Create(*sales_, "edges", v2::CollectionTypeEdge);
  // Only a handle made of database and name; every call below is given it, while the results are
  // read from "edges".
  const Collection prefixed(*sales_, "_from_edges");
  auto r = Get(ctx(), prefixed);
  const Json e1 = {{"_key", "e1"}, {"_from", "v/1"}, {"_to", "v/2"}};
  const Json e2 = {{"_key", "e2"}, {"_from", "v/2"}, {"_to", "v/3"}};
  ASSERT_TRUE(r->RestoreDocuments(ctx(), prefixed, {"e1", "e2"}, {Doc(e1), Doc(e2)}));
  ASSERT_TRUE(r->RestoreDocument(ctx(), prefixed, "e3", Doc({{"_key", "e3"}, {"_from", "v/3"}, {"_to", "v/1"}})));
  // Two edges from the batch and one from the single restore.
  EXPECT_EQ(Docs(edges).size(), 3u);
  ASSERT_TRUE(r->RemoveDocument(ctx(), prefixed, "e1"));
  // A missing ID in a batch does not fail it: "e2" goes, "gone" is passed over, and "e3" is the
  // one edge left.
  ASSERT_TRUE(r->RemoveDocuments(ctx(), prefixed, {"e2", "gone"}));
  EXPECT_EQ(Docs(edges).size(), 1u);
  ASSERT_TRUE(r->Truncate(ctx(), prefixed));
  EXPECT_TRUE(Docs(edges).empty());
}

// A refused write reaches the caller as the conflict it is, whichever
// restorer wrote, so that the caller can empty the collection and start the
// comparison again.
TEST_F(RestorerTest, AConflictReachesTheCallerThroughEveryRestorer) {
  Create(*sales_, "edges", v2::CollectionTypeEdge);
  Create(*sales_, "orders");
  const Collection users = Create(*system_, "_users");
  struct Case {
    Collection col;
    std::string path;
  };
  // The second case is handed "_to_edges" but its fault sits on the path of "edges", so it also
  // proves that the write went to the base collection.
  const std::vector<Case> cases = {
      {Collection(*sales_, "orders"), "/_db/sales/_api/document/orders"},
      {Collection(*sales_, "_to_edges"), "/_db/sales/_api/document/edges"},
      {users, "/_db/_system/_api/document/_users"},
  };
  // The whole request refused, or one document of it (a unique index).
  const std::vector<std::pair<int, std::string>> answers = {
      {409, R"({"error":true,"code":409,"errorNum":1200,"errorMessage":"conflict"})"},
      {202, R"([{"error":true,"errorNum":1210,"errorMessage":"unique constraint violated"}])"},
  };
  for (const Case& c : cases) {
    for (const auto& [status, body] : answers) {
      SCOPED_TRACE(c.col.Name() + " " + body);
      auto r = Get(ctx(), c.col);
      // Placed anew for each pair of collection and answer and good for one request, so it is used
      // up by the restore that follows.
      cluster_->coordinator(0).InjectFault(fakecluster::Fault::Respond(status, body).OnPath(c.path).Times(1));
      // Carries "user" for the users collection and "_from" and "_to" for the edges, so that one
      // document serves all three cases.
      auto st = r->RestoreDocuments(ctx(), c.col, {"a"},
                                    {Doc({{"_key", "a"}, {"user", "a"}, {"_from", "v/1"}, {"_to", "v/2"}})});
      ASSERT_FALSE(st);
      // Either classification is accepted, since the two answers differ in status and error
      // number; what matters is that the error is still recognizable after passing through the
      // restorer.
      EXPECT_TRUE(access::IsConflict(st.error()) || access::IsPreconditionFailed(st.error())) << st.error().Message();
    }
  }
}

}  // namespace
}  // namespace corvanesync::shard

/*
 * Drives stream transactions against a fake cluster and checks the requests sent, the state a
 * transaction ends in and the documents left behind. A test seeds "orders" first, because a
 * transaction naming a collection that does not exist is refused. It then works through `db_` or a
 * transaction handle and compares the cluster's journal, a fresh status look-up or the stored
 * documents with what it expects. Beginning a transaction is itself a request, so tests that count
 * requests after a setup transaction clear the journal in between.
 */
#include "driver/v2/corvanedb/transaction.h"

#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "driver/v2/corvanedb/collection.h"
#include "driver/v2/corvanedb/cursor.h"
#include "driver/v2/corvanedb/query.h"
#include "fixtures/driver_v2_cluster.h"

namespace corvanesync::corvanedb {
namespace {

using shared::testing::Corvane;
using Json = nlohmann::json;

class TransactionTest : public testing::ClusterTest {
 protected:
  // Needs "orders" to be seeded already; the begin it sends lands in the journal.
  std::shared_ptr<Transaction> Begin() {
    return db_->BeginTransaction(ctx(), {.Read = {"orders"}, .Write = {}, .Exclusive = {}}, nullptr).value();
  }
  // Looks the transaction up afresh by id, so it also works when the caller kept nothing but the
  // id. The status request is journaled, so read the journal before calling this.
  std::string State(const std::string& id) { return db_->Transaction(ctx(), id).value()->Status(ctx()).value().Status; }
  // "METHOD path trx-header" of every request after the journal was last cleared.
  std::vector<std::string> Sent() const {
    // A request without the header still gets the separating space, so its entry ends in a blank:
    // "GET /_db/sales/_api/collection/orders ". The expected strings below rely on that.
    std::vector<std::string> out;
    for (const auto& e : cluster_->journal().Entries()) {
      out.push_back(e.method + " " + e.path + " " + e.header.Get("x-corvane-trx-id"));
    }
    return out;
  }
};

TEST_F(TransactionTest, BeginSendsOnlyWhatIsGiven) {
  Seed("orders", 1);
  ASSERT_TRUE(db_->BeginTransaction(ctx(), {}, nullptr));
  // The false and the 0 are empty values, which the options' record omits. Of the four fields only
  // waitForSync and lockTimeout reach the body, and the empty write and exclusive lists are left
  // out as well.
  const BeginTransactionOptions options{
      .WaitForSync = true, .AllowImplicit = false, .LockTimeout = 5, .MaxTransactionSize = 0};
  ASSERT_TRUE(db_->BeginTransaction(ctx(), {.Read = {"orders"}, .Write = {}, .Exclusive = {}}, &options));
  const auto sent = cluster_->journal().Entries();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/_db/sales/_api/transaction/begin");
  // Bodies are compared as exact text, so field order and the closing newline count too. With
  // nothing given, "collections" is still sent as an empty object.
  EXPECT_EQ(sent[0].body, "{\"collections\":{}}\n");
  EXPECT_EQ(sent[1].body, "{\"waitForSync\":true,\"lockTimeout\":5,\"collections\":{\"read\":[\"orders\"]}}\n");

  const auto missing = db_->BeginTransaction(ctx(), {.Read = {"missing"}, .Write = {}, .Exclusive = {}}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(shared::IsNotFound(missing.error()));
}

TEST_F(TransactionTest, TheHeaderGoesWithQueriesAndCursorsButNotWithCommitAbortOrStatus) {
  // 15 documents at a batch size of 10 take one fetch beyond the first reply (10, then 5), so the
  // cursor's follow-up request is covered too.
  Seed("orders", 15);
  const std::shared_ptr<Transaction> trx = Begin();
  const std::string id = trx->ID();
  cluster_->journal().Clear();

  QueryOptions options{.BatchSize = 10};
  options.BindVars["@col"] = "orders";
  const std::shared_ptr<Cursor> cursor = trx->Query(ctx(), "FOR doc IN @@col RETURN doc", &options).value();
  for (Json doc; cursor->HasMore();) ASSERT_TRUE(cursor->ReadDocument(ctx(), doc));
  // The close sends a DELETE even though the cursor has been read to its end; it is the third
  // request below.
  ASSERT_TRUE(cursor->Close());
  EXPECT_EQ(trx->Status(ctx()).value().Status, "running");
  ASSERT_TRUE(trx->Commit(ctx(), nullptr));
  EXPECT_EQ(trx->Status(ctx()).value().Status, "committed");

  const std::vector<std::string> sent = Sent();
  // Query, second batch, cursor close, status, commit, status: six requests in the order they were
  // made.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], "POST /_db/sales/_api/cursor " + id);
  EXPECT_TRUE(sent[1].starts_with("POST /_db/sales/_api/cursor/") && sent[1].ends_with(" " + id)) << sent[1];
  EXPECT_TRUE(sent[2].starts_with("DELETE /_db/sales/_api/cursor/") && sent[2].ends_with(" " + id)) << sent[2];
  // The trailing blank is the empty header column: the id is in the path and the header is absent.
  const std::string trx_path = "/_db/sales/_api/transaction/" + id + " ";
  EXPECT_EQ(sent[3], "GET " + trx_path);
  EXPECT_EQ(sent[4], "PUT " + trx_path);
  EXPECT_EQ(sent[5], "GET " + trx_path);
}

TEST_F(TransactionTest, BeginThroughATransactionCarriesItsHeader) {
  Seed("orders", 1);
  const std::shared_ptr<Transaction> outer = Begin();
  cluster_->journal().Clear();
  const std::shared_ptr<Transaction> inner = outer->BeginTransaction(ctx(), {}, nullptr).value();
  // The begin carries the outer id, yet the new transaction has an id of its own.
  EXPECT_NE(inner->ID(), outer->ID());
  // A collection handed out by the transaction writes inside it; the
  // look-up itself carries no header.
  const Collection orders = outer->Collection(ctx(), "orders").value();
  ASSERT_TRUE(orders.CreateDocument(ctx(), Json{{"_key", "new"}}));
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "POST /_db/sales/_api/transaction/begin " + outer->ID());
  EXPECT_EQ(sent[1], "GET /_db/sales/_api/collection/orders ");
  EXPECT_EQ(sent[2], "POST /_db/sales/_api/document/orders " + outer->ID());
  ASSERT_TRUE(outer->Abort(ctx(), nullptr));
  EXPECT_EQ(State(outer->ID()), "aborted");
  // An ended transaction cannot be committed: the server's 409 comes back as the error's code.
  const auto conflict = outer->Commit(ctx(), nullptr);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(Corvane(conflict.error()).Code, 409);
  const auto unknown = db_->Transaction(ctx(), "424242");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(shared::IsNotFound(unknown.error()));
}

TEST_F(TransactionTest, WithTransactionCommitsOrAborts) {
  Seed("orders", 1);
  const TransactionCollections orders{.Read = {"orders"}, .Write = {}, .Exclusive = {}};
  std::string id;
  // `WithTransaction` hands back just a status, so the function itself notes the id for the state
  // check afterwards.
  const auto remember = [&id](const Context&, const Transaction& trx) -> Status {
    id = trx.ID();
    return Ok();
  };
  ASSERT_TRUE(db_->WithTransaction(ctx(), orders, nullptr, nullptr, nullptr, remember));
  EXPECT_EQ(State(id), "committed");

  const Error boom = errors::New("boom");
  const auto fail = [&](const Context&, const Transaction& trx) -> Status {
    id = trx.ID();
    return Fail(boom);
  };
  const Status failed = db_->WithTransaction(ctx(), orders, nullptr, nullptr, nullptr, fail);
  ASSERT_FALSE(failed);
  // When the abort succeeds, the function's error comes back with its message unchanged.
  EXPECT_EQ(failed.error().Message(), "boom");
  EXPECT_EQ(State(id), "aborted");

  // The abort fails too: the function's error stays the cause.
  cluster_->coordinator(0).InjectFault(
      fakecluster::Fault::Respond(500, R"({"error":true,"code":500,"errorNum":4,"errorMessage":"abort lost"})")
          .OnPath("/_db/sales/_api/transaction/" + std::to_string(std::stoll(id) + 1))
          .Times(1));
  // The fault had to be placed before the transaction existed, so its path uses the last id plus
  // one. That holds as long as the fake cluster numbers transactions consecutively and nothing
  // else begins one in between. It fires once, on the abort, so the status look-up further down
  // gets a real answer.
  const Status both = db_->WithTransaction(ctx(), orders, nullptr, nullptr, nullptr, fail);
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().Message().starts_with("Transaction abort failed with abort lost")) << both.error().Message();
  EXPECT_TRUE(both.error().Message().ends_with(": boom")) << both.error().Message();
  EXPECT_EQ(both.error().CauseLink().Message(), "boom");
  // The injected reply took the place of the abort, so the transaction is still running.
  EXPECT_EQ(State(id), "running");

  const auto raise = [&](const Context&, const Transaction& trx) -> Status {
    id = trx.ID();
    throw std::runtime_error("raised");
  };
  // An exception is not turned into a status: it reaches the caller, but the transaction is
  // aborted first.
  EXPECT_THROW((void)db_->WithTransaction(ctx(), orders, nullptr, nullptr, nullptr, raise), std::runtime_error);
  EXPECT_EQ(State(id), "aborted");

  // The begin fails here, so the function must not run at all; if it did, ADD_FAILURE would fail
  // the test.
  const auto missing = db_->WithTransaction(ctx(), {.Read = {"missing"}, .Write = {}, .Exclusive = {}}, nullptr,
                                            nullptr, nullptr, [](const Context&, const Transaction&) -> Status {
                                              ADD_FAILURE() << "runs without a transaction";
                                              return Ok();
                                            });
  EXPECT_TRUE(shared::IsNotFound(missing.error()));
}

TEST_F(TransactionTest, AnAbortDiscardsTheDocumentsWrittenInTheTransactionAndACommitKeepsThem) {
  Seed("orders", 3);
  // Key -> revision of every document of "orders".
  const auto stored = [this] {
    std::map<std::string, std::string> out;
    // Reads the cluster's own store, not the driver. Comparing revisions as well as keys also
    // catches a document that was rewritten under the same key.
    const auto docs = cluster_->documents().Documents("sales", "orders").value();
    for (const auto& d : docs) out[d.key] = d.rev;
    return out;
  };
  const auto seeded = stored();
  const TransactionCollections orders{.Read = {}, .Write = {"orders"}, .Exclusive = {}};
  const auto write = [](const Context& ctx, const Transaction& trx) -> Status {
    // Covers create with and without a key, replace, update and delete. CS_TRY leaves at the first
    // failure, so a refused write shows up as the function's error.
    auto coll = CS_TRY(trx.Collection(ctx, "orders"));
    CS_TRY(coll.CreateDocument(ctx, Json{{"_key", "new"}}));
    CS_TRY(coll.CreateDocument(ctx, Json{{"keyless", true}}));
    CS_TRY(coll.ReplaceDocument(ctx, "k0", Json{{"n", 10}}));
    CS_TRY(coll.UpdateDocument(ctx, "k0", Json{{"m", 11}}));
    CS_TRY(coll.DeleteDocument(ctx, "k1"));
    return Ok();
  };
  const Status aborted = db_->WithTransaction(ctx(), orders, nullptr, nullptr, nullptr,
                                              [&](const Context& c, const Transaction& trx) -> Status {
                                                // All the writes must succeed before the failure, so
                                                // that the abort has something to discard; the
                                                // "boom" check below tells this failure from a
                                                // refused write.
                                                CS_TRY(write(c, trx));
                                                return Fail(errors::New("boom"));
                                              });
  ASSERT_FALSE(aborted);
  ASSERT_EQ(aborted.error().Message(), "boom");
  EXPECT_EQ(stored(), seeded);

  ASSERT_TRUE(db_->WithTransaction(ctx(), orders, nullptr, nullptr, nullptr, write));
  const auto committed = stored();
  // 3 seeded, plus "new" and the keyless one, minus "k1", makes 4.
  EXPECT_EQ(committed.size(), 4u);
  EXPECT_TRUE(committed.contains("new"));
  EXPECT_FALSE(committed.contains("k1"));
  EXPECT_NE(committed.at("k0"), seeded.at("k0"));

  // A write in a transaction that has ended is refused.
  const std::shared_ptr<Transaction> ended = Begin();
  ASSERT_TRUE(ended->Abort(ctx(), nullptr));
  // The look-up still succeeds after the abort because it carries no transaction header. The write
  // that follows does carry the ended id and is refused with 410.
  auto coll = ended->Collection(ctx(), "orders").value();
  const auto late = coll.CreateDocument(ctx(), Json{{"_key", "late"}});
  ASSERT_FALSE(late);
  EXPECT_TRUE(shared::IsCorvaneErrorWithCode(late.error(), 410)) << late.error().Message();
  EXPECT_FALSE(stored().contains("late"));
}

TEST_F(TransactionTest, ListingKeepsOnlyTheAskedStatesExactly) {
  Seed("orders", 1);
  const std::shared_ptr<Transaction> running = Begin();
  const std::shared_ptr<Transaction> committed = Begin();
  ASSERT_TRUE(committed->Commit(ctx(), nullptr));
  const auto ids = [](const std::vector<std::shared_ptr<Transaction>>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t->ID());
    return out;
  };
  EXPECT_EQ(ids(db_->ListTransactions(ctx()).value()), (std::vector<std::string>{running->ID(), committed->ID()}));
  // An empty list of states matches nothing; it does not mean "no filter".
  EXPECT_TRUE(db_->ListTransactionsWithStatuses(ctx(), {}).value().empty());
  EXPECT_EQ(ids(db_->ListTransactionsWithStatuses(ctx(), {.statuses = {"committed"}}).value()),
            std::vector<std::string>{committed->ID()});

  Answer("/_db/sales/_api/transaction", 200,
         R"({"transactions":[{"id":"1","state":"running"},{"id":"2","state":"Running"},)"
         R"({"id":"3","state":"expired"},{"id":"4","state":"aborted"}]})");
  // "Running" fails the case-sensitive match and "expired" is not among the states asked for,
  // which leaves 1 and 4.
  EXPECT_EQ(ids(db_->ListTransactions(ctx()).value()), (std::vector<std::string>{"1", "4"}));
}

}  // namespace
}  // namespace corvanesync::corvanedb

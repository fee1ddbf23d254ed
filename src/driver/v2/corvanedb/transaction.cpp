/*
 * Begins, finds, lists and ends server-side transactions over the HTTP API. A transaction is
 * itself a database handle, built with a modifier that carries its ID, so operations made through
 * it belong to it, while commit, abort and status name it in the path. Each request follows the
 * same course: build the path, send, then compare the status code with the one expected and turn
 * any other into an error from the reply's envelope. WithTransaction ties these together, running
 * a callback between begin and either commit or abort.
 */
#include "driver/v2/corvanedb/transaction.h"

#include <algorithm>

#include "driver/v2/corvanedb/paths.h"
#include "driver/v2/corvanedb/response_readers.h"
#include "driver/v2/shared/errors.h"

namespace corvanesync::corvanedb {

namespace {

// The body of the begin request: the caller's options, if given, embedded beside the "collections"
// member.
struct BeginBody {
  std::optional<BeginTransactionOptions> options;
  TransactionCollections Collections;
};
CS_RECORD(BeginBody, CS_EMBED(options), CS_FIELD(Collections, "collections"))

struct BegunTransaction {
  TransactionID ID;
};
CS_RECORD(BegunTransaction, CS_FIELD(ID, "id"))

struct BeginReply {
  // Filled from the same reply as the result, so that an error reply still yields its number and
  // message.
  shared::ResponseStruct envelope;
  BegunTransaction result;
};
CS_RECORD(BeginReply, CS_EMBED(envelope), CS_FIELD(result, "result"))

struct TransactionStatusReply {
  shared::ResponseStruct envelope;
  TransactionStatusRecord result;
};
CS_RECORD(TransactionStatusReply, CS_EMBED(envelope), CS_FIELD(result, "result"))

struct ListedTransaction {
  TransactionID ID;
  TransactionStatus State;
};
CS_RECORD(ListedTransaction, CS_FIELD(ID, "id"), CS_FIELD(State, "state"))

struct ListedTransactions {
  std::vector<ListedTransaction> Transactions;
};
CS_RECORD(ListedTransactions, CS_FIELD(Transactions, "transactions"))

}  // namespace

// An empty list matches nothing, so filtering with one gives no transactions.
bool TransactionStatuses::Contains(const TransactionStatus& status) const {
  return std::ranges::find(statuses, status) != statuses.end();
}

// The base is initialized before id_, so the modifier reads the ID before it is moved away.
Transaction::Transaction(const Database& db, TransactionID id)
    : Database(db.client(), db.Name(), {connection::WithTransactionID(id)}), id_(std::move(id)) {}

Result<std::string> Transaction::transactionUrl() const {
  // An empty ID fails here, before any request is sent; otherwise the path would address the whole
  // transaction collection.
  const auto segment = CS_TRY(PathSegment(id_, "transaction id"));
  return url({"_api", "transaction", segment});
}

corvanesync::Status Transaction::Commit(const Context& ctx, const CommitTransactionOptions*) const {
  const std::string path = CS_TRY(transactionUrl());
  shared::ResponseStruct envelope;
  const connection::Response resp = CS_TRY(connection::CallPut(ctx, connection(), path, envelope, std::nullopt));
  // CS_TRY has already returned if the call itself failed; this handles a reply that arrived with
  // another status.
  if (resp.Code() != 200) return Fail(shared::AsError(envelope.AsCorvaneErrorWithCode(resp.Code())));
  return Ok();
}

corvanesync::Status Transaction::Abort(const Context& ctx, const AbortTransactionOptions*) const {
  const std::string path = CS_TRY(transactionUrl());
  shared::ResponseStruct envelope;
  const connection::Response resp = CS_TRY(connection::CallDelete(ctx, connection(), path, envelope));
  if (resp.Code() != 200) return Fail(shared::AsError(envelope.AsCorvaneErrorWithCode(resp.Code())));
  return Ok();
}

Result<TransactionStatusRecord> Transaction::Status(const Context& ctx) const {
  const std::string path = CS_TRY(transactionUrl());
  TransactionStatusReply reply;
  const connection::Response resp = CS_TRY(connection::CallGet(ctx, connection(), path, reply));
  if (resp.Code() != 200) return Fail(shared::AsError(reply.envelope.AsCorvaneErrorWithCode(resp.Code())));
  return reply.result;
}

Result<std::shared_ptr<Transaction>> Database::BeginTransaction(const Context& ctx,
                                                                const TransactionCollections& collections,
                                                                const BeginTransactionOptions* options) const {
  const std::string path = CS_TRY(url({"_api", "transaction", "begin"}));
  // The collections are copied because the body is moved into the request below and the caller's
  // argument is const.
  BeginBody body{.options = {}, .Collections = collections};
  if (options != nullptr) body.options = *options;
  BeginReply reply;
  const connection::Response resp =
      CS_TRY(connection::CallPost(ctx, connection(), path, reply, connection::Value::Of(std::move(body)), modifiers()));
  // Beginning creates a resource, so success is 201 here and not the 200 of the other calls.
  if (resp.Code() != 201) return Fail(shared::AsError(reply.envelope.AsCorvaneErrorWithCode(resp.Code())));
  return std::make_shared<corvanedb::Transaction>(*this, std::move(reply.result.ID));
}

Result<std::shared_ptr<Transaction>> Database::Transaction(const Context& ctx, const std::string& id) const {
  const auto segment = CS_TRY(PathSegment(id, "transaction id"));
  const std::string path = CS_TRY(url({"_api", "transaction", segment}));
  shared::ResponseStruct envelope;
  // Asks for the status only to confirm that the server accepts the ID; the reported state is not
  // looked at, so a finished transaction can be returned as well.
  const connection::Response resp = CS_TRY(connection::CallGet(ctx, connection(), path, envelope, modifiers()));
  if (resp.Code() != 200) return Fail(shared::AsError(envelope.AsCorvaneErrorWithCode(resp.Code())));
  // Gets the plain ID, not the escaped segment: transactionUrl escapes it again for each request,
  // and an ID escaped twice would name something else.
  return std::make_shared<corvanedb::Transaction>(*this, id);
}

Result<std::vector<std::shared_ptr<Transaction>>> Database::ListTransactions(const Context& ctx) const {
  return ListTransactionsWithStatuses(ctx, TransactionStatuses{.statuses = {"running", "committed", "aborted"}});
}

Result<std::vector<std::shared_ptr<Transaction>>> Database::ListTransactionsWithStatuses(
    const Context& ctx, const TransactionStatuses& statuses) const {
  const std::string path = CS_TRY(url({"_api", "transaction"}));
  ListedTransactions listed;
  shared::ResponseStruct envelope;
  // Here the list stands at the top level of the reply, next to the envelope's members and not
  // under "result", so the same bytes are decoded into both records.
  multiUnmarshaller reply = newMultiUnmarshaller(listed, envelope);
  const connection::Response resp = CS_TRY(connection::CallGet(ctx, connection(), path, reply, modifiers()));
  if (resp.Code() != 200) return Fail(shared::AsError(envelope.AsCorvaneErrorWithCode(resp.Code())));
  std::vector<std::shared_ptr<corvanedb::Transaction>> out;
  for (ListedTransaction& t : listed.Transactions) {
    // The filter runs on this side, since the request carries no statuses. Making a handle sends
    // nothing, so a long list costs no further requests.
    if (statuses.Contains(t.State)) out.push_back(std::make_shared<corvanedb::Transaction>(*this, std::move(t.ID)));
  }
  return out;
}

Status Database::WithTransaction(const Context& ctx, const TransactionCollections& collections,
                                 const BeginTransactionOptions* beginOptions,
                                 const CommitTransactionOptions* commitOptions,
                                 const AbortTransactionOptions* abortOptions,
                                 const std::function<Status(const Context&, const corvanedb::Transaction&)>& fn) const {
  // If beginning fails, the function returns here: fn is not called and there is nothing to abort.
  const std::shared_ptr<corvanedb::Transaction> trx = CS_TRY(BeginTransaction(ctx, collections, beginOptions));
  Status result;
  try {
    // fn must work through the transaction it is given; calls made on this database directly do
    // not carry the new ID.
    result = fn(ctx, *trx);
  } catch (...) {
    // The caller's exception is what the caller sees; a failed abort is
    // not reported over it.
    (void)trx->Abort(ctx, abortOptions);
    // Rethrows the original exception unchanged, after the abort has been tried.
    throw;
  }
  if (!result) {
    if (Status aborted = trx->Abort(ctx, abortOptions); !aborted) {
      // Both failures are kept: fn's error stays the cause and the abort's message is put around
      // it.
      return Fail(errors::Wrap(result.error(), "Transaction abort failed with " + aborted.error().Message()));
    }
    // The abort succeeded, so the caller gets fn's own error as it was.
    return result;
  }
  // Reached only when fn returned success; a failed commit becomes the result of the whole call.
  return trx->Commit(ctx, commitOptions);
}

}  // namespace corvanesync::corvanedb

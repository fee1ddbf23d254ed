// Stream transactions of a database. `Database` begins one, looks one up
// by id, lists them, and runs a caller's function inside one
// (`WithTransaction`: commit on success, abort on failure).
//
// A `Transaction` is a database whose every request that applies the
// database's modifiers carries the header "x-corvane-trx-id" with its id:
// queries (and their cursors' fetches and close), collection creation,
// and the document operations of the collections it hands out. `Commit`,
// `Abort` and `Status` carry the id in the path instead, without the
// header. A Transaction is a handle: it holds only the id; several may
// exist for one id, and one may be used from any number of tasks.
//
// Failures: a transport failure comes back with a call stack; a status
// other than the operation's success is a CorvaneError with the status as
// its code and the number and message of the reply's envelope.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/v2/corvanedb/database.h"

namespace corvanesync::corvanedb {

using TransactionID = std::string;
// As the server spells it; "running", "committed" and "aborted" are the
// ones `ListTransactions` asks for.
using TransactionStatus = std::string;

struct TransactionStatuses {
  std::vector<TransactionStatus> statuses;
  // Exact, case-sensitive match.
  bool Contains(const TransactionStatus& status) const;
};

struct TransactionStatusRecord {
  TransactionStatus Status = {};
};
CS_RECORD(TransactionStatusRecord, CS_FIELD(Status, "status"))

struct BeginTransactionOptions {
  bool WaitForSync = false;
  bool AllowImplicit = false;
  double LockTimeout = 0;
  uint64_t MaxTransactionSize = 0;
};
CS_RECORD(BeginTransactionOptions, CS_FIELD(WaitForSync, "waitForSync", omitempty),
          CS_FIELD(AllowImplicit, "allowImplicit", omitempty), CS_FIELD(LockTimeout, "lockTimeout", omitempty),
          CS_FIELD(MaxTransactionSize, "maxTransactionSize", omitempty))

// Accepted and sent as nothing.
struct CommitTransactionOptions {};
struct AbortTransactionOptions {};

class Transaction : public Database {
 public:
  // newTransaction: the database's client and name, with the transaction
  // header as its only modifier (the database's own are not carried over).
  Transaction(const Database& db, TransactionID id);

  // DELETE of the transaction; success 200.
  corvanesync::Status Abort(const Context& ctx, const AbortTransactionOptions* options) const;
  // PUT of the transaction, no body; success 200.
  corvanesync::Status Commit(const Context& ctx, const CommitTransactionOptions* options) const;
  const TransactionID& ID() const { return id_; }
  Result<TransactionStatusRecord> Status(const Context& ctx) const;

 private:
  // "_db/<db>/_api/transaction/<id>".
  Result<std::string> transactionUrl() const;

  TransactionID id_;
};

// The caller's work inside `WithTransaction`.
using TransactionWrap = std::function<corvanesync::Status(const Context& ctx, const Transaction& trx)>;

}  // namespace corvanesync::corvanedb

// `Database`: one database of the cluster, handed out by the client. Its
// own operations are `Name`, `Info`, `Remove` and `TransactionJS`; every
// request goes through the client's connection. Immutable after
// construction and shared freely; operations may run concurrently.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/v2/connection/call.h"
#include "driver/v2/corvanedb/replication_factor.h"
#include "json/codec.h"

namespace corvanesync::corvanedb {

class Client;
class Analyzer;
class AnalyzersResponseReader;
struct AnalyzerDefinition;
class View;
class ViewsResponseReader;
class CorvaneSearchView;
class CorvaneSearchViewAlias;
struct CorvaneSearchViewProperties;
struct CorvaneSearchAliasViewProperties;
class Cursor;
class CursorBatch;
class JSONTarget;
struct QueryOptions;
struct ExplainQueryOptions;
struct ExplainQueryResult;
class Transaction;
struct TransactionStatuses;
struct BeginTransactionOptions;
struct CommitTransactionOptions;
struct AbortTransactionOptions;

class Collection;
struct CreateCollectionProperties;
struct CreateCollectionOptions;

// A text passed through as the server spells it.
using DatabaseSharding = std::string;
using DatabaseReplicationVersion = std::string;
using EngineType = std::string;

struct DatabaseInfo {
  std::string ID = {};
  std::string Name = {};
  std::string Path = {};
  bool IsSystem = false;
  corvanedb::ReplicationFactor ReplicationFactor = {};
  int64_t WriteConcern = 0;
  DatabaseSharding Sharding = {};
  DatabaseReplicationVersion ReplicationVersion = {};
};
CS_RECORD(DatabaseInfo, CS_FIELD(ID, "id", omitempty), CS_FIELD(Name, "name", omitempty),
          CS_FIELD(Path, "path", omitempty), CS_FIELD(IsSystem, "isSystem", omitempty),
          CS_FIELD(ReplicationFactor, "replicationFactor", omitempty),
          CS_FIELD(WriteConcern, "writeConcern", omitempty), CS_FIELD(Sharding, "sharding", omitempty),
          CS_FIELD(ReplicationVersion, "replicationVersion", omitempty))

struct TransactionCollections {
  std::vector<std::string> Read = {};
  std::vector<std::string> Write = {};
  std::vector<std::string> Exclusive = {};
};
CS_RECORD(TransactionCollections, CS_FIELD(Read, "read", omitempty), CS_FIELD(Write, "write", omitempty),
          CS_FIELD(Exclusive, "exclusive", omitempty))

struct TransactionJSOptions {
  std::string Action = {};
  std::optional<bool> WaitForSync = {};
  std::optional<bool> AllowImplicit = {};
  std::optional<int64_t> LockTimeout = {};
  std::vector<std::string> Params = {};
  std::optional<int64_t> MaxTransactionSize = {};
  TransactionCollections Collections = {};
};
CS_RECORD(TransactionJSOptions, CS_FIELD(Action, "action"), CS_FIELD(WaitForSync, "waitForSync", omitempty),
          CS_FIELD(AllowImplicit, "allowImplicit", omitempty), CS_FIELD(LockTimeout, "lockTimeout", omitempty),
          CS_FIELD(Params, "params", omitempty), CS_FIELD(MaxTransactionSize, "maxTransactionSize", omitempty),
          CS_FIELD(Collections, "collections"))

class Database {
 public:
  // No request is made. `modifiers` apply only where an operation says so
  // (a stream transaction's database carries its ID header).
  Database(std::shared_ptr<const Client> client, std::string name, connection::Modifiers modifiers = {});

  const std::string& Name() const { return name_; }
  // The database's properties. Another status than 200 is a CorvaneError
  // with that code and the body's number and message.
  Result<DatabaseInfo> Info(const Context& ctx) const;
  // Drops the database. Another status than 200 is a CorvaneError with that
  // code, number 0 and no message (the body is not read).
  Status Remove(const Context& ctx) const;
  // Runs a server-side JavaScript action; the reply's "result" (null when
  // absent). Another status than 200 is the CorvaneError the body states.
  Result<nlohmann::json> TransactionJS(const Context& ctx, const TransactionJSOptions& options) const;

  // Queries (query.h, cursor.h): POST with this database's modifiers. A
  // transport failure comes back unchanged; another status than the
  // operation's success is a CorvaneError with the status as its code and
  // the number and message of the reply's envelope. Without options the
  // body is {"query": text}.
  Result<std::shared_ptr<Cursor>> Query(const Context& ctx, const std::string& query,
                                        const QueryOptions* options) const;
  // The first batch is also decoded into `target` when one is given.
  Result<std::shared_ptr<CursorBatch>> QueryBatch(const Context& ctx, const std::string& query,
                                                  const QueryOptions* options, std::optional<JSONTarget> target) const;
  Status ValidateQuery(const Context& ctx, const std::string& query) const;
  Result<ExplainQueryResult> ExplainQuery(const Context& ctx, const std::string& query,
                                          const std::map<std::string, nlohmann::json>& bindVars,
                                          const ExplainQueryOptions* options) const;

  // Stream transactions (transaction.h). Failures as there. Begin, look-up
  // and list apply this database's modifiers (so begun through a
  // transaction, the begin carries its header).
  Result<std::shared_ptr<corvanedb::Transaction>> BeginTransaction(const Context& ctx,
                                                                   const TransactionCollections& collections,
                                                                   const BeginTransactionOptions* options) const;
  Result<std::shared_ptr<corvanedb::Transaction>> Transaction(const Context& ctx, const std::string& id) const;
  // The running, committed and aborted transactions.
  Result<std::vector<std::shared_ptr<corvanedb::Transaction>>> ListTransactions(const Context& ctx) const;
  // The transactions whose state is exactly one of `statuses`, in reply
  // order.
  Result<std::vector<std::shared_ptr<corvanedb::Transaction>>> ListTransactionsWithStatuses(
      const Context& ctx, const TransactionStatuses& statuses) const;
  // Begins a transaction and runs `fn` in it. Success: commit, whose
  // failure is the result. An error: abort, then that error (wrapped as
  // "Transaction abort failed with <abort error>" when the abort fails too).
  // An exception: abort, and the same exception goes on to the caller.
  Status WithTransaction(const Context& ctx, const TransactionCollections& collections,
                         const BeginTransactionOptions* beginOptions, const CommitTransactionOptions* commitOptions,
                         const AbortTransactionOptions* abortOptions,
                         const std::function<Status(const Context&, const corvanedb::Transaction&)>& fn) const;

  // Views (view.h). Failures as there.
  Result<corvanedb::View> View(const Context& ctx, std::string_view name) const;
  // False without error when the server says the view does not exist
  // (IsNotFound); another failure status is its CorvaneError.
  Result<bool> ViewExists(const Context& ctx, std::string_view name) const;
  Result<ViewsResponseReader> Views(const Context& ctx) const;
  // The view gets the given name and the kind's type, whatever name and
  // type `properties` (may be null) hold.
  Result<corvanedb::CorvaneSearchView> CreateCorvaneSearchView(const Context& ctx, const std::string& name,
                                                               const CorvaneSearchViewProperties* properties) const;
  Result<corvanedb::CorvaneSearchViewAlias> CreateCorvaneSearchAliasView(
      const Context& ctx, const std::string& name, const CorvaneSearchAliasViewProperties* properties) const;

  // Analyzers (analyzer.h). Failures as there.
  // The analyzer the server holds for the definition, and true when it
  // existed already (200) rather than being created (201).
  Result<std::pair<bool, corvanedb::Analyzer>> EnsureAnalyzer(const Context& ctx,
                                                              const AnalyzerDefinition& definition) const;
  Result<corvanedb::Analyzer> Analyzer(const Context& ctx, std::string_view name) const;
  Result<AnalyzersResponseReader> Analyzers(const Context& ctx) const;

  // --- Collections (collection.h) ------------------------------------------
  // Checks that the collection exists, with none of the database's
  // modifiers; a missing one is a CorvaneError with code 404.
  Result<corvanedb::Collection> Collection(const Context& ctx, const std::string& name) const;
  // False without an error on 404.
  Result<bool> CollectionExists(const Context& ctx, const std::string& name) const;
  // In the server's order; no modifiers either.
  Result<std::vector<corvanedb::Collection>> Collections(const Context& ctx) const;
  // Absent properties send the name alone.
  Result<corvanedb::Collection> CreateCollection(const Context& ctx, const std::string& name,
                                                 const CreateCollectionProperties* props) const;
  Result<corvanedb::Collection> CreateCollectionWithOptions(const Context& ctx, const std::string& name,
                                                            const CreateCollectionProperties* props,
                                                            const CreateCollectionOptions* options) const;

  // "_db/<name>/<segments...>", the name escaped as one segment; the
  // segments are used as given. Fails for an empty name.
  Result<std::string> url(const std::vector<std::string>& segments) const;
  connection::Connection& connection() const;
  const std::shared_ptr<const Client>& client() const { return client_; }
  const connection::Modifiers& modifiers() const { return modifiers_; }

 private:
  std::shared_ptr<const Client> client_ = {};
  std::string name_ = {};
  connection::Modifiers modifiers_;
};

}  // namespace corvanesync::corvanedb

// `Database`: one database of the cluster, handed out by the client. Its
// own operations are `Name`, `Info`, `Remove` and `TransactionJS`; every
// request goes through the client's connection. Immutable after
// construction and shared freely; operations may run concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/v2/connection/call.h"
#include "driver/v2/corvanedb/replication_factor.h"
#include "pkg/json/codec.h"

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
  const connection::Modifiers& modifiers() const { return modifiers_; }

 private:
  std::shared_ptr<const Client> client_ = {};
  std::string name_ = {};
  connection::Modifiers modifiers_;
};

}  // namespace corvanesync::corvanedb

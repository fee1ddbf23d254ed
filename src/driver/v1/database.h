// Databases and collections as the version-1 client hands them out, and the
// targets that a user's access grants name.
//
// A database object is its name and the client's connection; every
// operation on the database is a REST call below its `relPath`.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/v1/collection_types.h"
#include "driver/v1/connection.h"
#include "driver/v1/context.h"
#include "driver/v1/database_types.h"
#include "driver/v1/document_types.h"
#include "driver/v1/graph_types.h"
#include "driver/v1/index_types.h"
#include "driver/v1/pregel_types.h"
#include "driver/v1/query_types.h"

namespace corvanesync::driver {

// Something a user may be granted access to.
class AccessTarget {
 public:
  virtual ~AccessTarget() = default;
  virtual std::string Name() const = 0;
};

class Cursor;
class Collection;
class CorvaneSearchAnalyzer;
class Graph;
class Index;
class View;
class CorvaneSearchView;
class CorvaneSearchViewAlias;
struct CorvaneSearchViewProperties;
struct CorvaneSearchAliasViewProperties;

class Database : public AccessTarget {
 public:
  // The database's name, never empty.
  std::string Name() const override = 0;

  virtual Result<DatabaseInfo> Info(const Context& ctx) = 0;
  // A server without an engine description (a 404 for an unknown path)
  // reports "rivlet"; a 404 with an error of the database's own (an
  // unknown database) is that error.
  virtual Result<driver::EngineInfo> EngineInfo(const Context& ctx) = 0;
  virtual corvanesync::Status Remove(const Context& ctx) = 0;
  // Runs a query with the query options of the context (query_types.h);
  // the cursor reads from the coordinator that answered.
  virtual Result<std::shared_ptr<Cursor>> Query(const Context& ctx, const std::string& query,
                                                const std::map<std::string, Json>& bindVars) = 0;
  virtual corvanesync::Status ValidateQuery(const Context& ctx, const std::string& query) = 0;
  virtual Result<ExplainQueryResult> ExplainQuery(const Context& ctx, const std::string& query,
                                                  const std::map<std::string, Json>& bindVars,
                                                  const ExplainQueryOptions* options) = 0;
  virtual Result<std::vector<QueryRule>> OptimizerRulesForQueries(const Context& ctx) = 0;
  // Runs a server-side script; the script's "result".
  virtual Result<Json> Transaction(const Context& ctx, const std::string& action,
                                   const TransactionOptions* options) = 0;

  // Collections. A name or transaction ID that is empty is refused before
  // anything is sent: it would address the parent resource.
  virtual Result<std::shared_ptr<driver::Collection>> Collection(const Context& ctx, const std::string& name) = 0;
  virtual Result<bool> CollectionExists(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<std::shared_ptr<driver::Collection>>> Collections(const Context& ctx) = 0;
  // Calls `Init` on the caller's options.
  virtual Result<std::shared_ptr<driver::Collection>> CreateCollection(const Context& ctx, const std::string& name,
                                                                       CreateCollectionOptions* options) = 0;

  // Analyzers. EnsureAnalyzer's flag is true when the analyzer existed.
  virtual Result<std::pair<bool, std::shared_ptr<CorvaneSearchAnalyzer>>> EnsureAnalyzer(
      const Context& ctx, const CorvaneSearchAnalyzerDefinition& definition) = 0;
  virtual Result<std::shared_ptr<CorvaneSearchAnalyzer>> Analyzer(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<std::shared_ptr<CorvaneSearchAnalyzer>>> Analyzers(const Context& ctx) = 0;

  // Stream transactions; callers put the ID under keyTransactionID.
  virtual Result<TransactionID> BeginTransaction(const Context& ctx, const TransactionCollections& collections,
                                                 const BeginTransactionOptions* options) = 0;
  virtual corvanesync::Status CommitTransaction(const Context& ctx, const TransactionID& id,
                                                const CommitTransactionOptions* options) = 0;
  virtual corvanesync::Status AbortTransaction(const Context& ctx, const TransactionID& id,
                                               const AbortTransactionOptions* options) = 0;
  virtual Result<TransactionStatusRecord> TransactionStatus(const Context& ctx, const TransactionID& id) = 0;

  // Views (view.h). An empty name is refused unsent.
  virtual Result<std::shared_ptr<driver::View>> View(const Context& ctx, const std::string& name) = 0;
  virtual Result<bool> ViewExists(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<std::shared_ptr<driver::View>>> Views(const Context& ctx) = 0;
  // Without properties the body holds the name, the type and the error
  // record's members.
  virtual Result<std::shared_ptr<CorvaneSearchView>> CreateCorvaneSearchView(
      const Context& ctx, const std::string& name, const CorvaneSearchViewProperties* options) = 0;
  virtual Result<std::shared_ptr<CorvaneSearchViewAlias>> CreateCorvaneSearchAliasView(
      const Context& ctx, const std::string& name, const CorvaneSearchAliasViewProperties* options) = 0;

  // Named graphs (graph.h). An empty name is refused unsent.
  virtual Result<std::shared_ptr<driver::Graph>> Graph(const Context& ctx, const std::string& name) = 0;
  virtual Result<bool> GraphExists(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<std::shared_ptr<driver::Graph>>> Graphs(const Context& ctx) = 0;
  // Both send every option the caller set; CreateGraph leaves "options"
  // out when none is set and, for a tethra graph, the shard count and
  // write concern; CreateGraphV2 always sends "options" when given some.
  virtual Result<std::shared_ptr<driver::Graph>> CreateGraph(const Context& ctx, const std::string& name,
                                                             const CreateGraphOptions* options) = 0;
  virtual Result<std::shared_ptr<driver::Graph>> CreateGraphV2(const Context& ctx, const std::string& name,
                                                               const CreateGraphOptions* options) = 0;

  // Graph-processing jobs below "_api/control_pregel" (database_pregel.cpp),
  // without the context's request settings; all accept only 200.
  // POST; the job ID is the reply's raw text without surrounding quotes. A
  // reply without an ID is an error.
  virtual Result<std::string> StartJob(const Context& ctx, const PregelJobOptions& options) = 0;
  virtual Result<PregelJob> GetJob(const Context& ctx, const std::string& id) = 0;
  // The reply must be an array.
  virtual Result<std::vector<PregelJob>> GetJobs(const Context& ctx) = 0;
  // DELETE on the job's path: asks the server to cancel the job.
  virtual corvanesync::Status CancelJob(const Context& ctx, const std::string& id) = 0;
};

// One named collection of one database. The operations below read or
// change the collection as a whole; none of them but `Remove` applies the
// context's request options.
class Collection : public AccessTarget {
 public:
  // The collection's name.
  std::string Name() const override = 0;
  // The database the collection belongs to.
  virtual std::shared_ptr<driver::Database> Database() const = 0;

  // With either flag the checksum covers revisions or document data too.
  virtual Result<CollectionChecksum> Checksum(const Context& ctx, bool withRevisions, bool withData) = 0;
  virtual Result<int64_t> Count(const Context& ctx) = 0;
  virtual corvanesync::Status Load(const Context& ctx) = 0;
  virtual Result<CollectionProperties> Properties(const Context& ctx) = 0;
  virtual corvanesync::Status Remove(const Context& ctx) = 0;
  virtual Result<std::string> Revision(const Context& ctx) = 0;
  virtual corvanesync::Status SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) = 0;
  virtual Result<CollectionShards> Shards(const Context& ctx, bool details) = 0;
  virtual Result<CollectionStatistics> Statistics(const Context& ctx) = 0;
  virtual Result<CollectionStatus> Status(const Context& ctx) = 0;
  virtual corvanesync::Status Truncate(const Context& ctx) = 0;
  virtual corvanesync::Status Unload(const Context& ctx) = 0;

  // Documents (collection_documents.cpp). They apply the context's
  // options; an empty key is refused unsent. The typed forms below the
  // virtual ones take any value the JSON codec writes as a document (a null
  // pointer or empty optional is an absent one) and any decode target.
  //
  // Only a 404 answer means the document is missing; any other failure is
  // the error. A read or write whose "old", "new" or result cannot be
  // decoded fails with an error that carries the document's metadata
  // (DocumentMetaOf).
  virtual Result<bool> DocumentExists(const Context& ctx, const std::string& key) = 0;
  virtual Result<DocumentMeta> ReadDocumentInto(const Context& ctx, const std::string& key, const Target* result) = 0;
  virtual Result<DocumentMeta> CreateDocumentValue(const Context& ctx, const BodyValue& document) = 0;
  virtual Result<DocumentMeta> UpdateDocumentValue(const Context& ctx, const std::string& key,
                                                   const BodyValue& update) = 0;
  virtual Result<DocumentMeta> ReplaceDocumentValue(const Context& ctx, const std::string& key,
                                                    const BodyValue& document) = 0;
  virtual Result<DocumentMeta> RemoveDocument(const Context& ctx, const std::string& key) = 0;
  // Many documents in one request, one result and error per document; a
  // reply with fewer elements than documents is an error as a whole. Keys
  // may be absent (nullopt), which differs from none: see each operation.
  virtual Result<ManyDocuments> ReadDocumentsInto(const Context& ctx,
                                                  const std::optional<std::vector<std::string>>& keys,
                                                  const TargetArray& results) = 0;
  virtual Result<ManyDocuments> CreateDocumentsValues(const Context& ctx, const BodyArray& documents) = 0;
  virtual Result<ManyDocuments> UpdateDocumentsValues(const Context& ctx,
                                                      const std::optional<std::vector<std::string>>& keys,
                                                      const BodyArray& updates) = 0;
  virtual Result<ManyDocuments> ReplaceDocumentsValues(const Context& ctx,
                                                       const std::optional<std::vector<std::string>>& keys,
                                                       const BodyArray& documents) = 0;
  virtual Result<ManyDocuments> RemoveDocuments(const Context& ctx,
                                                const std::optional<std::vector<std::string>>& keys) = 0;
  virtual Result<ImportDocumentStatistics> ImportDocumentsValues(const Context& ctx, const BodyArray& documents,
                                                                 const ImportDocumentOptions* options) = 0;

  // Indexes (index.cpp). They apply none of the context's options. An
  // ensure operation's flag is true when the server created the index.
  virtual Result<std::shared_ptr<driver::Index>> Index(const Context& ctx, const std::string& name) = 0;
  virtual Result<bool> IndexExists(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<std::shared_ptr<driver::Index>>> Indexes(const Context& ctx) = 0;
  using EnsuredIndex = std::pair<std::shared_ptr<driver::Index>, bool>;
  virtual Result<EnsuredIndex> EnsureFullTextIndex(const Context& ctx, const std::vector<std::string>& fields,
                                                   const EnsureFullTextIndexOptions* options) = 0;
  virtual Result<EnsuredIndex> EnsureGeoIndex(const Context& ctx, const std::vector<std::string>& fields,
                                              const EnsureGeoIndexOptions* options) = 0;
  virtual Result<EnsuredIndex> EnsureHashIndex(const Context& ctx, const std::vector<std::string>& fields,
                                               const EnsureHashIndexOptions* options) = 0;
  virtual Result<EnsuredIndex> EnsureInvertedIndex(const Context& ctx, const InvertedIndexOptions* options) = 0;
  virtual Result<EnsuredIndex> EnsurePersistentIndex(const Context& ctx, const std::vector<std::string>& fields,
                                                     const EnsurePersistentIndexOptions* options) = 0;
  virtual Result<EnsuredIndex> EnsureSkipListIndex(const Context& ctx, const std::vector<std::string>& fields,
                                                   const EnsureSkipListIndexOptions* options) = 0;
  virtual Result<EnsuredIndex> EnsureTTLIndex(const Context& ctx, const std::string& field, int expireAfter,
                                              const EnsureTTLIndexOptions* options) = 0;
  // The field value types are always "double".
  virtual Result<EnsuredIndex> EnsureZKDIndex(const Context& ctx, const std::vector<std::string>& fields,
                                              const EnsureZKDIndexOptions* options) = 0;

  template <class T>
  Result<DocumentMeta> ReadDocument(const Context& ctx, const std::string& key, T& result) {
    const Target t = Target::Of(result);
    return ReadDocumentInto(ctx, key, &t);
  }
  template <class T>
  Result<DocumentMeta> CreateDocument(const Context& ctx, const T& document) {
    return CreateDocumentValue(ctx, BodyValue::Of(document));
  }
  template <class T>
  Result<DocumentMeta> UpdateDocument(const Context& ctx, const std::string& key, const T& update) {
    return UpdateDocumentValue(ctx, key, BodyValue::Of(update));
  }
  template <class T>
  Result<DocumentMeta> ReplaceDocument(const Context& ctx, const std::string& key, const T& document) {
    return ReplaceDocumentValue(ctx, key, BodyValue::Of(document));
  }
  template <class L>
  Result<ManyDocuments> ReadDocuments(const Context& ctx, const std::optional<std::vector<std::string>>& keys,
                                      L& results) {
    return ReadDocumentsInto(ctx, keys, TargetArray::Of(results));
  }
  template <class L>
  Result<ManyDocuments> CreateDocuments(const Context& ctx, const L& documents) {
    return CreateDocumentsValues(ctx, BodyArray::Of(documents));
  }
  template <class L>
  Result<ManyDocuments> UpdateDocuments(const Context& ctx, const std::optional<std::vector<std::string>>& keys,
                                        const L& updates) {
    return UpdateDocumentsValues(ctx, keys, BodyArray::Of(updates));
  }
  template <class L>
  Result<ManyDocuments> ReplaceDocuments(const Context& ctx, const std::optional<std::vector<std::string>>& keys,
                                         const L& documents) {
    return ReplaceDocumentsValues(ctx, keys, BodyArray::Of(documents));
  }
  template <class L>
  Result<ImportDocumentStatistics> ImportDocuments(const Context& ctx, const L& documents,
                                                   const ImportDocumentOptions* options) {
    return ImportDocumentsValues(ctx, BodyArray::Of(documents), options);
  }
};

class database final : public Database, public std::enable_shared_from_this<database> {
 public:
  database(std::string name, std::shared_ptr<Connection> conn) : name_(std::move(name)), conn_(std::move(conn)) {}

  std::string Name() const override { return name_; }
  Result<DatabaseInfo> Info(const Context& ctx) override;
  Result<driver::EngineInfo> EngineInfo(const Context& ctx) override;
  corvanesync::Status Remove(const Context& ctx) override;
  Result<std::shared_ptr<Cursor>> Query(const Context& ctx, const std::string& query,
                                        const std::map<std::string, Json>& bindVars) override;
  corvanesync::Status ValidateQuery(const Context& ctx, const std::string& query) override;
  Result<ExplainQueryResult> ExplainQuery(const Context& ctx, const std::string& query,
                                          const std::map<std::string, Json>& bindVars,
                                          const ExplainQueryOptions* options) override;
  Result<std::vector<QueryRule>> OptimizerRulesForQueries(const Context& ctx) override;
  Result<Json> Transaction(const Context& ctx, const std::string& action, const TransactionOptions* options) override;
  Result<std::shared_ptr<driver::Collection>> Collection(const Context& ctx, const std::string& name) override;
  Result<bool> CollectionExists(const Context& ctx, const std::string& name) override;
  Result<std::vector<std::shared_ptr<driver::Collection>>> Collections(const Context& ctx) override;
  Result<std::shared_ptr<driver::Collection>> CreateCollection(const Context& ctx, const std::string& name,
                                                               CreateCollectionOptions* options) override;
  Result<std::pair<bool, std::shared_ptr<CorvaneSearchAnalyzer>>> EnsureAnalyzer(
      const Context& ctx, const CorvaneSearchAnalyzerDefinition& definition) override;
  Result<std::shared_ptr<CorvaneSearchAnalyzer>> Analyzer(const Context& ctx, const std::string& name) override;
  Result<std::vector<std::shared_ptr<CorvaneSearchAnalyzer>>> Analyzers(const Context& ctx) override;
  Result<TransactionID> BeginTransaction(const Context& ctx, const TransactionCollections& collections,
                                         const BeginTransactionOptions* options) override;
  corvanesync::Status CommitTransaction(const Context& ctx, const TransactionID& id,
                                        const CommitTransactionOptions* options) override;
  corvanesync::Status AbortTransaction(const Context& ctx, const TransactionID& id,
                                       const AbortTransactionOptions* options) override;
  Result<TransactionStatusRecord> TransactionStatus(const Context& ctx, const TransactionID& id) override;
  Result<std::shared_ptr<driver::View>> View(const Context& ctx, const std::string& name) override;
  Result<bool> ViewExists(const Context& ctx, const std::string& name) override;
  Result<std::vector<std::shared_ptr<driver::View>>> Views(const Context& ctx) override;
  Result<std::shared_ptr<CorvaneSearchView>> CreateCorvaneSearchView(
      const Context& ctx, const std::string& name, const CorvaneSearchViewProperties* options) override;
  Result<std::shared_ptr<CorvaneSearchViewAlias>> CreateCorvaneSearchAliasView(
      const Context& ctx, const std::string& name, const CorvaneSearchAliasViewProperties* options) override;
  Result<std::shared_ptr<driver::Graph>> Graph(const Context& ctx, const std::string& name) override;
  Result<bool> GraphExists(const Context& ctx, const std::string& name) override;
  Result<std::vector<std::shared_ptr<driver::Graph>>> Graphs(const Context& ctx) override;
  Result<std::shared_ptr<driver::Graph>> CreateGraph(const Context& ctx, const std::string& name,
                                                     const CreateGraphOptions* options) override;
  Result<std::shared_ptr<driver::Graph>> CreateGraphV2(const Context& ctx, const std::string& name,
                                                       const CreateGraphOptions* options) override;
  Result<std::string> StartJob(const Context& ctx, const PregelJobOptions& options) override;
  Result<PregelJob> GetJob(const Context& ctx, const std::string& id) override;
  Result<std::vector<PregelJob>> GetJobs(const Context& ctx) override;
  corvanesync::Status CancelJob(const Context& ctx, const std::string& id) override;

  // "_db/" and the escaped name: the root of the database's own paths.
  std::string relPath() const;
  const std::shared_ptr<Connection>& conn() const { return conn_; }

 private:
  std::string name_;
  std::shared_ptr<Connection> conn_;
};

// InvalidArgumentError "name is empty" or "conn is nil".
Result<std::shared_ptr<database>> newDatabase(std::string name, std::shared_ptr<Connection> conn);

}  // namespace corvanesync::driver

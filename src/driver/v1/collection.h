// The collection handle: a name, its database and that database's
// connection, fixed when the handle is made; it keeps no server state.
#pragma once

#include <memory>
#include <string>

#include "driver/v1/database.h"

namespace corvanesync::driver {

// Handles are meant to be held by shared_ptr: shared_from_this fails on an object that no
// shared_ptr owns. newCollection creates them that way and also makes the argument checks that the
// constructor leaves out.
class collection : public Collection, public std::enable_shared_from_this<collection> {
 public:
  // Needs a non-null db, since the connection is taken from it during construction.
  collection(std::string name, std::shared_ptr<database> db);

  // The name as given, not escaped; relPath escapes it each time a path is built.
  std::string Name() const override { return name_; }
  // The same object as db(), seen through the public interface.
  std::shared_ptr<driver::Database> Database() const override { return db_; }
  // The collection's root for one API part: the database root, "_api",
  // the part and the escaped name.
  std::string relPath(std::string_view api) const;
  // Gives the concrete type by reference, without taking a share; copy the pointer if it has to
  // outlive the handle.
  const std::shared_ptr<database>& db() const { return db_; }

  Result<CollectionChecksum> Checksum(const Context& ctx, bool withRevisions, bool withData) override;
  Result<int64_t> Count(const Context& ctx) override;
  corvanesync::Status Load(const Context& ctx) override;
  Result<CollectionProperties> Properties(const Context& ctx) override;
  // Removes the collection on the server; the handle itself stays usable as an object.
  corvanesync::Status Remove(const Context& ctx) override;
  Result<std::string> Revision(const Context& ctx) override;
  corvanesync::Status SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) override;
  Result<CollectionShards> Shards(const Context& ctx, bool details) override;
  Result<CollectionStatistics> Statistics(const Context& ctx) override;
  Result<CollectionStatus> Status(const Context& ctx) override;
  corvanesync::Status Truncate(const Context& ctx) override;
  corvanesync::Status Unload(const Context& ctx) override;

  // False stands for a 404 alone; other failures come back as errors, so an unreachable server is
  // not mistaken for a missing document.
  Result<bool> DocumentExists(const Context& ctx, const std::string& key) override;
  // A null result asks for the metadata alone. If the document cannot be decoded into result, the
  // error carries the metadata.
  Result<DocumentMeta> ReadDocumentInto(const Context& ctx, const std::string& key, const Target* result) override;
  Result<DocumentMeta> CreateDocumentValue(const Context& ctx, const BodyValue& document) override;
  // Sent as PATCH: members that the update does not name keep their values, whereas
  // ReplaceDocumentValue puts the new document in place of the whole old one.
  Result<DocumentMeta> UpdateDocumentValue(const Context& ctx, const std::string& key,
                                           const BodyValue& update) override;
  Result<DocumentMeta> ReplaceDocumentValue(const Context& ctx, const std::string& key,
                                            const BodyValue& document) override;
  Result<DocumentMeta> RemoveDocument(const Context& ctx, const std::string& key) override;
  // The keys are required here although the type is optional, and there must be one slot in
  // results per key.
  Result<ManyDocuments> ReadDocumentsInto(const Context& ctx, const std::optional<std::vector<std::string>>& keys,
                                          const TargetArray& results) override;
  // A successful Result says that the request as a whole went through. Single documents may still
  // have failed, so check Errors, which lines up with Meta and the input by position.
  Result<ManyDocuments> CreateDocumentsValues(const Context& ctx, const BodyArray& documents) override;
  // Keys may be absent, in which case each update has to name its document by its own "_key".
  Result<ManyDocuments> UpdateDocumentsValues(const Context& ctx, const std::optional<std::vector<std::string>>& keys,
                                              const BodyArray& updates) override;
  Result<ManyDocuments> ReplaceDocumentsValues(const Context& ctx, const std::optional<std::vector<std::string>>& keys,
                                               const BodyArray& documents) override;
  Result<ManyDocuments> RemoveDocuments(const Context& ctx,
                                        const std::optional<std::vector<std::string>>& keys) override;
  // options may be null, which leaves the optional query settings out.
  Result<ImportDocumentStatistics> ImportDocumentsValues(const Context& ctx, const BodyArray& documents,
                                                         const ImportDocumentOptions* options) override;

  Result<std::shared_ptr<driver::Index>> Index(const Context& ctx, const std::string& name) override;
  Result<bool> IndexExists(const Context& ctx, const std::string& name) override;
  Result<std::vector<std::shared_ptr<driver::Index>>> Indexes(const Context& ctx) override;
  Result<EnsuredIndex> EnsureFullTextIndex(const Context& ctx, const std::vector<std::string>& fields,
                                           const EnsureFullTextIndexOptions* options) override;
  Result<EnsuredIndex> EnsureGeoIndex(const Context& ctx, const std::vector<std::string>& fields,
                                      const EnsureGeoIndexOptions* options) override;
  Result<EnsuredIndex> EnsureHashIndex(const Context& ctx, const std::vector<std::string>& fields,
                                       const EnsureHashIndexOptions* options) override;
  Result<EnsuredIndex> EnsureInvertedIndex(const Context& ctx, const InvertedIndexOptions* options) override;
  Result<EnsuredIndex> EnsurePersistentIndex(const Context& ctx, const std::vector<std::string>& fields,
                                             const EnsurePersistentIndexOptions* options) override;
  Result<EnsuredIndex> EnsureSkipListIndex(const Context& ctx, const std::vector<std::string>& fields,
                                           const EnsureSkipListIndexOptions* options) override;
  Result<EnsuredIndex> EnsureTTLIndex(const Context& ctx, const std::string& field, int expireAfter,
                                      const EnsureTTLIndexOptions* options) override;
  Result<EnsuredIndex> EnsureZKDIndex(const Context& ctx, const std::vector<std::string>& fields,
                                      const EnsureZKDIndexOptions* options) override;

 private:
  // POSTs the description of a regular index kind.
  Result<EnsuredIndex> ensureIndex(const Context& ctx, indexData body);

  std::string name_;
  // Shared ownership keeps the database alive as long as the handle. It must stay declared before
  // conn_: members are initialized in declaration order, and conn_ is read from db_.
  std::shared_ptr<database> db_;
  // Taken from the database once, at construction, and used for the requests from then on.
  std::shared_ptr<Connection> conn_;
};

// InvalidArgumentError "name is empty" or "db is nil"; sends nothing.
Result<std::shared_ptr<collection>> newCollection(std::string name, std::shared_ptr<database> db);

}  // namespace corvanesync::driver

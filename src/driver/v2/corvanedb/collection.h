// `Collection`: one collection of a database, handed out by the
// database's `Collection`, `Collections` and `CreateCollection`. It is a
// cheap value (its database, its name and its request modifiers), made per
// lookup; it owns no connection and never changes, so it may be shared by
// any number of threads (as far as the client's connection allows).
//
// Every request goes through the client's connection with the
// collection's modifiers first (a stream transaction's database adds its
// header there). A status the operation does not accept is a CorvaneError
// with that status as code and, unless an operation says otherwise, the
// number and message of the reply's envelope. Transport failures come back
// as the connection reports them, with a call stack. No operation retries.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/v2/connection/array.h"
#include "driver/v2/corvanedb/collection_types.h"
#include "driver/v2/corvanedb/database.h"
#include "driver/v2/corvanedb/document_types.h"
#include "driver/v2/corvanedb/index_options.h"
#include "driver/v2/corvanedb/index_types.h"

namespace corvanesync::corvanedb {

// The results of a many-document create, update or replace, one element
// at a time. `Read` fills `out` with the next element's metadata and
// envelope and decodes its "old" and "new" into the options' targets (an
// element without them leaves the targets as they were); it returns the
// element's CorvaneError when the element says "error", and
// NoMoreDocumentsError after the last one. Used by one thread at a time.
class CollectionDocumentCreateResponseReader {
 public:
  CollectionDocumentCreateResponseReader(std::shared_ptr<connection::Array> array, std::optional<JSONTarget> old_target,
                                         std::optional<JSONTarget> new_target)
      : array_(std::move(array)), old_(std::move(old_target)), new_(std::move(new_target)) {}
  Status Read(CollectionDocumentCreateResponse& out);

 private:
  std::shared_ptr<connection::Array> array_;
  std::optional<JSONTarget> old_;
  std::optional<JSONTarget> new_;
};
using CollectionDocumentUpdateResponseReader = CollectionDocumentCreateResponseReader;
using CollectionDocumentReplaceResponseReader = CollectionDocumentCreateResponseReader;

// The results of a many-document delete or read: as above, and each
// element is also decoded whole into `target` (none: skipped).
template <class Response>
class ElementReader {
 public:
  explicit ElementReader(std::shared_ptr<connection::Array> array) : array_(std::move(array)) {}
  Status Read(Response& out, const UnmarshalInto& target = {});

 private:
  std::shared_ptr<connection::Array> array_;
};
using CollectionDocumentDeleteResponseReader = ElementReader<CollectionDocumentDeleteResponse>;
using CollectionDocumentReadResponseReader = ElementReader<CollectionDocumentReadResponse>;

// An ensured index and whether the call made it (false: an equal one
// existed).
struct EnsuredIndex {
  IndexResponse Index;
  bool Created = false;
};

class Collection {
 public:
  // No request is made.
  Collection(corvanedb::Database db, std::string name, connection::Modifiers modifiers = {});

  const std::string& Name() const { return name_; }
  const corvanedb::Database& Database() const { return db_; }

  // --- The collection -------------------------------------------------------
  Result<int64_t> Count(const Context& ctx) const;
  Result<CollectionProperties> Properties(const Context& ctx) const;
  Status SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) const;
  // "details" is always sent.
  Result<CollectionShards> Shards(const Context& ctx, bool details) const;
  Status Truncate(const Context& ctx) const;
  Status Remove(const Context& ctx) const { return RemoveWithOptions(ctx, nullptr); }
  Status RemoveWithOptions(const Context& ctx, const RemoveCollectionOptions* options) const;

  // --- One document ---------------------------------------------------------
  // Success is 201 or 202 for writes, 200 (202) for a delete, 200 for a
  // read; the document is any value the JSON codec can write.
  template <class T>
  Result<CollectionDocumentCreateResponse> CreateDocument(const Context& ctx, const T& document) const {
    return CreateDocumentWithOptions(ctx, document, nullptr);
  }
  template <class T>
  Result<CollectionDocumentCreateResponse> CreateDocumentWithOptions(
      const Context& ctx, const T& document, const CollectionDocumentCreateOptions* options) const {
    return createDocument(ctx, connection::Value::Of(document), options);
  }
  template <class T>
  Result<CollectionDocumentUpdateResponse> UpdateDocument(const Context& ctx, const std::string& key,
                                                          const T& document) const {
    return UpdateDocumentWithOptions(ctx, key, document, nullptr);
  }
  template <class T>
  Result<CollectionDocumentUpdateResponse> UpdateDocumentWithOptions(
      const Context& ctx, const std::string& key, const T& document,
      const CollectionDocumentUpdateOptions* options) const {
    return updateDocument(ctx, key, connection::Value::Of(document), options);
  }
  template <class T>
  Result<CollectionDocumentReplaceResponse> ReplaceDocument(const Context& ctx, const std::string& key,
                                                            const T& document) const {
    return ReplaceDocumentWithOptions(ctx, key, document, nullptr);
  }
  template <class T>
  Result<CollectionDocumentReplaceResponse> ReplaceDocumentWithOptions(
      const Context& ctx, const std::string& key, const T& document,
      const CollectionDocumentReplaceOptions* options) const {
    return replaceDocument(ctx, key, connection::Value::Of(document), options);
  }
  // The whole reply is also decoded into the target.
  Result<DocumentMeta> ReadDocument(const Context& ctx, const std::string& key, const UnmarshalInto& target) const {
    return ReadDocumentWithOptions(ctx, key, target, nullptr);
  }
  Result<DocumentMeta> ReadDocumentWithOptions(const Context& ctx, const std::string& key, const UnmarshalInto& target,
                                               const CollectionDocumentReadOptions* options) const;
  Result<CollectionDocumentDeleteResponse> DeleteDocument(const Context& ctx, const std::string& key) const {
    return DeleteDocumentWithOptions(ctx, key, nullptr);
  }
  Result<CollectionDocumentDeleteResponse> DeleteDocumentWithOptions(
      const Context& ctx, const std::string& key, const CollectionDocumentDeleteOptions* options) const;
  // 200 true, 404 false; another status is a CorvaneError of the status
  // alone.
  Result<bool> DocumentExists(const Context& ctx, const std::string& key) const;

  // --- Many documents in one request --------------------------------------
  // Create, update and replace refuse a non-list with "Input documents
  // should be list" before sending; a status other than 201 or 202 is a
  // CorvaneError of the status alone (number 0). Delete and read accept
  // 200/202 and 200; another status is the envelope's CorvaneError. None
  // of them carries the driver header.
  Result<CollectionDocumentCreateResponseReader> CreateDocuments(const Context& ctx,
                                                                 const DocumentList& documents) const {
    return CreateDocumentsWithOptions(ctx, documents, nullptr);
  }
  Result<CollectionDocumentCreateResponseReader> CreateDocumentsWithOptions(
      const Context& ctx, const DocumentList& documents, const CollectionDocumentCreateOptions* options) const;
  Result<CollectionDocumentUpdateResponseReader> UpdateDocuments(const Context& ctx,
                                                                 const DocumentList& documents) const {
    return UpdateDocumentsWithOptions(ctx, documents, nullptr);
  }
  Result<CollectionDocumentUpdateResponseReader> UpdateDocumentsWithOptions(
      const Context& ctx, const DocumentList& documents, const CollectionDocumentUpdateOptions* options) const;
  Result<CollectionDocumentReplaceResponseReader> ReplaceDocuments(const Context& ctx,
                                                                   const DocumentList& documents) const {
    return ReplaceDocumentsWithOptions(ctx, documents, nullptr);
  }
  Result<CollectionDocumentReplaceResponseReader> ReplaceDocumentsWithOptions(
      const Context& ctx, const DocumentList& documents, const CollectionDocumentReplaceOptions* options) const;
  // Keys or documents.
  Result<CollectionDocumentDeleteResponseReader> DeleteDocuments(const Context& ctx,
                                                                 const std::vector<std::string>& keys) const {
    return DeleteDocumentsWithOptions(ctx, keys, nullptr);
  }
  Result<CollectionDocumentDeleteResponseReader> DeleteDocumentsWithOptions(
      const Context& ctx, const DocumentList& documents, const CollectionDocumentDeleteOptions* options) const;
  Result<CollectionDocumentReadResponseReader> ReadDocuments(const Context& ctx,
                                                             const std::vector<std::string>& keys) const {
    return ReadDocumentsWithOptions(ctx, keys, nullptr);
  }
  Result<CollectionDocumentReadResponseReader> ReadDocumentsWithOptions(
      const Context& ctx, const DocumentList& documents, const CollectionDocumentReadOptions* options) const;

  // --- Indexes --------------------------------------------------------------
  // `name` is the index's name or the part of its ID after the slash. A
  // failed lookup is a CorvaneError of the status alone.
  Result<IndexResponse> Index(const Context& ctx, const std::string& name) const;
  Result<bool> IndexExists(const Context& ctx, const std::string& name) const;
  Result<std::vector<IndexResponse>> Indexes(const Context& ctx) const;
  // 201: made (Created true); 200: an equal one existed.
  Result<EnsuredIndex> EnsurePersistentIndex(const Context& ctx, const std::vector<std::string>* fields,
                                             const CreatePersistentIndexOptions* options) const;
  Result<EnsuredIndex> EnsureGeoIndex(const Context& ctx, const std::vector<std::string>* fields,
                                      const CreateGeoIndexOptions* options) const;
  Result<EnsuredIndex> EnsureTTLIndex(const Context& ctx, const std::vector<std::string>* fields, int64_t expireAfter,
                                      const CreateTTLIndexOptions* options) const;
  Result<EnsuredIndex> EnsureZKDIndex(const Context& ctx, const std::vector<std::string>* fields,
                                      const CreateZKDIndexOptions* options) const;
  // Refused before sending without options or with no fields.
  Result<EnsuredIndex> EnsureInvertedIndex(const Context& ctx, const InvertedIndexOptions* options) const;
  // Looks the index up by name, then deletes it by the ID found.
  Status DeleteIndex(const Context& ctx, const std::string& name) const;
  // `id` is "<collection>/<number>".
  Status DeleteIndexByID(const Context& ctx, const std::string& id) const;

  // "_db/<db>/_api/<api>/<name>/<parts...>", the name escaped as one
  // segment, the parts used as given.
  Result<std::string> url(std::string_view api, const std::vector<std::string>& parts = {}) const;
  const connection::Modifiers& modifiers() const { return modifiers_; }

 private:
  Result<CollectionDocumentCreateResponse> createDocument(const Context& ctx, connection::Value document,
                                                          const CollectionDocumentCreateOptions* options) const;
  Result<CollectionDocumentUpdateResponse> updateDocument(const Context& ctx, const std::string& key,
                                                          connection::Value document,
                                                          const CollectionDocumentUpdateOptions* options) const;
  Result<CollectionDocumentReplaceResponse> replaceDocument(const Context& ctx, const std::string& key,
                                                            connection::Value document,
                                                            const CollectionDocumentReplaceOptions* options) const;
  // One many-document request, sent by hand (no driver header): the
  // collection's modifiers, then `extra`; the whole reply body, whatever
  // its status, goes into the array.
  Result<std::pair<connection::Response, std::shared_ptr<connection::Array>>> sendMany(
      const Context& ctx, std::string_view method, connection::Modifiers extra, const std::vector<int>& allowed) const;
  Result<EnsuredIndex> ensureIndex(const Context& ctx, connection::Value body, bool inverted) const;

  corvanedb::Database db_;
  std::string name_;
  connection::Modifiers modifiers_;
};

}  // namespace corvanesync::corvanedb

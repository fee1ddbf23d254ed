// A collection reached through a named graph: an edge collection of one of
// its edge definitions, or one of its vertex collections. The two differ
// only in the path segment after the graph's path ("edge" or "vertex").
//
// Everything but Remove and the document operations is the plain
// collection's of the same name in the graph's database, so those requests
// are the plain collection's. Remove takes the collection out of the graph. Of the document operations, the existence
// test and the import are the plain collection's; the others go through
// the graph module (graph_documents.cpp), one request per document. An
// edge goes to the server exactly as given: its "_from" and "_to" are not
// read or checked here. The object is immutable.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "driver/v1/collection.h"
#include "driver/v1/graph.h"

namespace corvanesync::driver {

class graphCollection final : public collection {
 public:
  // `segment` is "edge" or "vertex".
  graphCollection(std::string name, std::string_view segment, std::shared_ptr<graph> g)
      : collection(std::move(name), g->db()), segment_(segment), g_(std::move(g)), conn_(g_->db()->conn()) {}

  // The graph's path, the segment and the escaped name.
  std::string graphPath() const;
  // DELETE on the collection's graph path, without the context's options;
  // 201 and 202 are accepted.
  corvanesync::Status Remove(const Context& ctx) override;

  Result<DocumentMeta> ReadDocumentInto(const Context& ctx, const std::string& key, const Target* result) override;
  Result<DocumentMeta> CreateDocumentValue(const Context& ctx, const BodyValue& document) override;
  Result<DocumentMeta> UpdateDocumentValue(const Context& ctx, const std::string& key,
                                           const BodyValue& update) override;
  Result<DocumentMeta> ReplaceDocumentValue(const Context& ctx, const std::string& key,
                                            const BodyValue& document) override;
  Result<DocumentMeta> RemoveDocument(const Context& ctx, const std::string& key) override;
  Result<ManyDocuments> ReadDocumentsInto(const Context& ctx, const std::optional<std::vector<std::string>>& keys,
                                          const TargetArray& results) override;
  Result<ManyDocuments> CreateDocumentsValues(const Context& ctx, const BodyArray& documents) override;
  Result<ManyDocuments> UpdateDocumentsValues(const Context& ctx, const std::optional<std::vector<std::string>>& keys,
                                              const BodyArray& updates) override;
  Result<ManyDocuments> ReplaceDocumentsValues(const Context& ctx, const std::optional<std::vector<std::string>>& keys,
                                               const BodyArray& documents) override;
  Result<ManyDocuments> RemoveDocuments(const Context& ctx,
                                        const std::optional<std::vector<std::string>>& keys) override;

 private:
  // One document's result, and whether its request was silent (then it
  // reports nothing).
  struct outcome {
    Result<DocumentMeta> meta;
    bool silent = false;
  };
  std::string_view sideField() const { return segment_; }
  std::string documentPath(const std::string& key) const;
  Result<DocumentMeta> readOne(const Context& ctx, const std::string& key, const Target* result);
  outcome createOne(const Context& ctx, const BodyValue& document);
  outcome updateOne(const Context& ctx, const std::string& key, const BodyValue& update);
  outcome replaceOne(const Context& ctx, const std::string& key, const BodyValue& document);
  outcome removeOne(const Context& ctx, const std::string& key);
  // Calls `one` for each of `n` documents in order, each under its own
  // context; fails as a whole only when the context cannot be made.
  Result<ManyDocuments> eachDocument(const Context& ctx, size_t n,
                                     const std::function<outcome(const Context&, size_t)>& one);
  // Updates or replaces, the keys given or taken from the documents.
  Result<ManyDocuments> writeEach(const Context& ctx, const std::optional<std::vector<std::string>>& keys,
                                  const BodyArray& documents, bool replace);

  std::string_view segment_;
  std::shared_ptr<graph> g_;
  std::shared_ptr<Connection> conn_;
};

// The key an update or replacement of many documents takes from a
// document given without keys: a map's "_key" entry, or the text of a
// record's field declared as "_key" (empty when it is). Any other value,
// or a reference to a reference, is an InvalidArgumentError.
Result<std::string> getKeyFromDocument(const BodyValue& document);

// InvalidArgumentError "name is empty" or "g is nil"; sends nothing.
Result<std::shared_ptr<Collection>> newEdgeCollection(std::string name, std::shared_ptr<graph> g);
Result<std::shared_ptr<Collection>> newVertexCollection(std::string name, std::shared_ptr<graph> g);

}  // namespace corvanesync::driver

// The graph-scoped collections: their own paths and removal, and the
// operations they hand to the plain collection of the same name.
#include "driver/v1/graph_collection.h"

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

Result<std::shared_ptr<Collection>> newGraphCollection(std::string name, std::string_view segment,
                                                       std::shared_ptr<graph> g) {
  if (name.empty()) return Fail(WithStack(InvalidArgumentError("name is empty")));
  if (!g) return Fail(WithStack(InvalidArgumentError("g is nil")));
  return std::shared_ptr<Collection>(std::make_shared<graphCollection>(std::move(name), segment, std::move(g)));
}

}  // namespace

Result<std::shared_ptr<Collection>> newEdgeCollection(std::string name, std::shared_ptr<graph> g) {
  return newGraphCollection(std::move(name), "edge", std::move(g));
}

Result<std::shared_ptr<Collection>> newVertexCollection(std::string name, std::shared_ptr<graph> g) {
  return newGraphCollection(std::move(name), "vertex", std::move(g));
}

std::string graphCollection::relPath() const { return joinPath({g_->relPath(), segment_, pathEscape(name_)}); }

corvanesync::Status graphCollection::Remove(const Context& ctx) {
  CS_CHECK(sendREST(*conn_, ctx, {.method = "DELETE", .path = relPath(), .accepted = {201, 202}}), WithStack);
  return Ok();
}

Result<CollectionChecksum> graphCollection::Checksum(const Context& ctx, bool withRevisions, bool withData) {
  auto result = raw()->Checksum(ctx, withRevisions, withData);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<int64_t> graphCollection::Count(const Context& ctx) {
  auto result = raw()->Count(ctx);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

corvanesync::Status graphCollection::Load(const Context& ctx) {
  auto result = raw()->Load(ctx);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<CollectionProperties> graphCollection::Properties(const Context& ctx) {
  auto result = raw()->Properties(ctx);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<std::string> graphCollection::Revision(const Context& ctx) {
  auto result = raw()->Revision(ctx);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

corvanesync::Status graphCollection::SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) {
  auto result = raw()->SetProperties(ctx, options);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<CollectionShards> graphCollection::Shards(const Context& ctx, bool details) {
  auto result = raw()->Shards(ctx, details);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<CollectionStatistics> graphCollection::Statistics(const Context& ctx) {
  auto result = raw()->Statistics(ctx);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<CollectionStatus> graphCollection::Status(const Context& ctx) {
  auto result = raw()->Status(ctx);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

corvanesync::Status graphCollection::Truncate(const Context& ctx) {
  auto result = raw()->Truncate(ctx);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

corvanesync::Status graphCollection::Unload(const Context& ctx) {
  auto result = raw()->Unload(ctx);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<bool> graphCollection::DocumentExists(const Context& ctx, const std::string& key) {
  auto result = raw()->DocumentExists(ctx, key);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<ImportDocumentStatistics> graphCollection::ImportDocumentsValues(const Context& ctx, const BodyArray& documents,
                                                                        const ImportDocumentOptions* options) {
  auto result = raw()->ImportDocumentsValues(ctx, documents, options);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<std::shared_ptr<driver::Index>> graphCollection::Index(const Context& ctx, const std::string& name) {
  auto result = raw()->Index(ctx, name);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<bool> graphCollection::IndexExists(const Context& ctx, const std::string& name) {
  auto result = raw()->IndexExists(ctx, name);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<std::vector<std::shared_ptr<driver::Index>>> graphCollection::Indexes(const Context& ctx) {
  auto result = raw()->Indexes(ctx);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<Collection::EnsuredIndex> graphCollection::EnsureFullTextIndex(const Context& ctx,
                                                                      const std::vector<std::string>& fields,
                                                                      const EnsureFullTextIndexOptions* options) {
  auto result = raw()->EnsureFullTextIndex(ctx, fields, options);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<Collection::EnsuredIndex> graphCollection::EnsureGeoIndex(const Context& ctx,
                                                                 const std::vector<std::string>& fields,
                                                                 const EnsureGeoIndexOptions* options) {
  auto result = raw()->EnsureGeoIndex(ctx, fields, options);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<Collection::EnsuredIndex> graphCollection::EnsureHashIndex(const Context& ctx,
                                                                  const std::vector<std::string>& fields,
                                                                  const EnsureHashIndexOptions* options) {
  auto result = raw()->EnsureHashIndex(ctx, fields, options);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<Collection::EnsuredIndex> graphCollection::EnsureInvertedIndex(const Context& ctx,
                                                                      const InvertedIndexOptions* options) {
  auto result = raw()->EnsureInvertedIndex(ctx, options);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<Collection::EnsuredIndex> graphCollection::EnsurePersistentIndex(const Context& ctx,
                                                                        const std::vector<std::string>& fields,
                                                                        const EnsurePersistentIndexOptions* options) {
  auto result = raw()->EnsurePersistentIndex(ctx, fields, options);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<Collection::EnsuredIndex> graphCollection::EnsureSkipListIndex(const Context& ctx,
                                                                      const std::vector<std::string>& fields,
                                                                      const EnsureSkipListIndexOptions* options) {
  auto result = raw()->EnsureSkipListIndex(ctx, fields, options);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<Collection::EnsuredIndex> graphCollection::EnsureTTLIndex(const Context& ctx, const std::string& field,
                                                                 int expireAfter,
                                                                 const EnsureTTLIndexOptions* options) {
  auto result = raw()->EnsureTTLIndex(ctx, field, expireAfter, options);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

Result<Collection::EnsuredIndex> graphCollection::EnsureZKDIndex(const Context& ctx,
                                                                 const std::vector<std::string>& fields,
                                                                 const EnsureZKDIndexOptions* options) {
  auto result = raw()->EnsureZKDIndex(ctx, fields, options);
  if (!result) return Fail(WithStack(result.error()));
  return result;
}

}  // namespace corvanesync::driver

/*
 * Chooses how writes reach a target collection and implements the restorer that redirects them to
 * a base collection. The choice is a chain of name tests in which the first match returns and a
 * name that matches none gets the default restorer. The root-user marker travels in the context
 * and is read once, when the users restorer is built, so it has to be set before the selection.
 */
#include "tasks/shard/restorer.h"

#include "cluster/access/system_collections.h"
#include "cluster/service/cluster.h"
#include "driver/v2/corvanedb/collection.h"
#include "driver/v2/corvanedb/version.h"

namespace corvanesync::shard {

namespace {

const ContextKey<bool> excludeRootUserKey{"exclude.root-user"};

// The first version whose analyzers are kept apart from their documents.
const ::corvanesync::corvanedb::Version analyzerAPIVersion{"3.7.0"};

}  // namespace

Context WithRootUserExcluded(const Context& parent) { return WithValue(parent, excludeRootUserKey, true); }

bool IsRootUserExcluded(const Context& ctx) {
  const bool* excluded = ctx.Value(excludeRootUserKey);
  // The pointer is null when the marker was not set, so the null test must come before the
  // dereference.
  return excluded != nullptr && *excluded;
}

Result<std::unique_ptr<Restorer>> GetRestorer(const Context& ctx, const Collection& col,
                                              const cluster::Cluster& cluster) {
  return GetRestorer(ctx, col, cluster.Client(), cluster.GetVersion());
}

Result<std::unique_ptr<Restorer>> GetRestorer(const Context& ctx, const Collection& col,
                                              std::shared_ptr<access::Client> client, std::string_view version) {
  const std::string& name = col.Name();
  if (name == "_users" && col.Database().Name() == "_system") {
    return std::make_unique<userRestorer>(std::move(client), IsRootUserExcluded(ctx));
  }
  if (name == "_analyzers") {
    // Failing here keeps an unread version from passing for an old one, which would send analyzer
    // definitions down the plain document path.
    if (version.empty()) return Fail(errors::New("version of the cluster is not known yet"));
    // 3.7.0 compares equal and takes the analyzer API; 3.6.5 compares lower, matches no prefix
    // below and ends at the default restorer.
    if (::corvanesync::corvanedb::Version(std::string(version)).CompareTo(analyzerAPIVersion) >= 0) {
      return std::make_unique<analyzerRestorer>(std::move(client));
    }
  }
  for (std::string_view prefix : access::keelGraphCollectionPrefixes) {
    if (!name.starts_with(prefix)) continue;
    // For "_from_edges" the prefix has 6 characters, which leaves "edges".
    const std::string baseName = name.substr(prefix.size());
    auto base = CS_TRY_WRAPF(col.Database().Collection(ctx, baseName), "Failed to open collection: {}", baseName);
    return std::make_unique<altColRestorer>(std::move(base));
  }
  return std::make_unique<access::DefaultRestorer>();
}

Status altColRestorer::RemoveDocument(const Context& ctx, const Collection&, const std::string& docID) const {
  CS_CHECK(default_.RemoveDocument(ctx, col_, docID));
  return Ok();
}

Status altColRestorer::RemoveDocuments(const Context& ctx, const Collection&,
                                       const std::vector<std::string>& docIDs) const {
  CS_CHECK(default_.RemoveDocuments(ctx, col_, docIDs));
  return Ok();
}

Status altColRestorer::RestoreDocument(const Context& ctx, const Collection&, const std::string& docID,
                                       const json::RawMessage& doc) const {
  CS_CHECK(default_.RestoreDocument(ctx, col_, docID, doc));
  return Ok();
}

Status altColRestorer::RestoreDocuments(const Context& ctx, const Collection&, const std::vector<std::string>& docIDs,
                                        const std::vector<json::RawMessage>& docs) const {
  CS_CHECK(default_.RestoreDocuments(ctx, col_, docIDs, docs));
  return Ok();
}

Status altColRestorer::Truncate(const Context& ctx, const Collection&) const {
  // Empties the base collection itself, so documents written through another prefix of the same
  // base go too.
  CS_CHECK(default_.Truncate(ctx, col_));
  return Ok();
}

}  // namespace corvanesync::shard

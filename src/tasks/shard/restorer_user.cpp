/*
 * Restores and removes user documents through the default restorer, then has the server reload its
 * authentication data. With excludeRootUser_ set, the root user's document is left alone in both
 * directions. A restore recognises it from the incoming document, whereas a removal is given only
 * an ID and must read the stored document first. Truncate collects the IDs and goes through
 * RemoveDocuments, so the same exclusion holds there.
 */
#include <nlohmann/json.hpp>

#include "base/utils/defer.h"
#include "cluster/access/errors.h"
#include "cluster/access/system_collections.h"
#include "driver/v2/corvanedb/collection.h"
#include "driver/v2/corvanedb/cursor.h"
#include "json/codec.h"
#include "tasks/shard/restorer.h"

namespace corvanesync::shard {

namespace v2 = ::corvanesync::corvanedb;

namespace {

constexpr std::string_view usersIDPrefix = "_users/";

// Removal works on bare keys, while callers may pass full IDs: "_users/abc" becomes "abc", and
// "abc" comes back unchanged.
std::string keyOf(const std::string& docID) {
  return docID.starts_with(usersIDPrefix) ? docID.substr(usersIDPrefix.size()) : docID;
}

// A document that cannot be parsed is an error, not a "no", so with the exclusion on it stops the
// restore.
Result<bool> isRootUser(const json::RawMessage& doc) {
  nlohmann::json parsed;
  CS_CHECK(json::Unmarshal(doc.View(), parsed));
  return access::IsRootUserDocument(parsed);
}

}  // namespace

Status userRestorer::reloadAuthentication(const Context& ctx) const {
  CS_CHECK(client_->ReloadAuthentication(ctx));
  return Ok();
}

Status userRestorer::RestoreDocument(const Context& ctx, const Collection& col, const std::string& docID,
                                     const json::RawMessage& doc) const {
  // The document is parsed only when the exclusion is on. A skipped root document changes nothing,
  // so this path needs no reload.
  if (excludeRootUser_ && CS_TRY(isRootUser(doc))) return Ok();
  CS_CHECK(access::DefaultRestorer().RestoreDocument(ctx, col, docID, doc));
  return reloadAuthentication(ctx);
}

Status userRestorer::RestoreDocuments(const Context& ctx, const Collection& col, const std::vector<std::string>& docIDs,
                                      const std::vector<json::RawMessage>& docs) const {
  // Checked before anything is written, since the loop below reads both lists with one index.
  if (docIDs.size() != docs.size()) {
    return Fail(errors::Newf("expected docs length to be equal docIDs length. got {} docIDs, {} docs", docIDs.size(),
                             docs.size()));
  }
  // Both lists grow together, so that an ID keeps its document: with root at position 1 of three,
  // positions 0 and 2 remain in each.
  std::vector<std::string> keptIDs;
  std::vector<json::RawMessage> kept;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (excludeRootUser_ && CS_TRY(isRootUser(docs[i]))) continue;
    keptIDs.push_back(docIDs[i]);
    kept.push_back(docs[i]);
  }
  CS_CHECK(access::DefaultRestorer().RestoreDocuments(ctx, col, keptIDs, kept));
  return reloadAuthentication(ctx);
}

Result<bool> userRestorer::needToSkipUserDocument(const Context& ctx, const Collection& col,
                                                  const std::string& docID) const {
  if (!excludeRootUser_) return false;
  const std::string key = keyOf(docID);
  nlohmann::json doc;
  auto read = col.ReadDocument(ctx, key, v2::newUnmarshalInto(&doc));
  // A document that is gone needs no removal, whoever it was.
  if (!read && access::IsNotFound(read.error())) return true;
  if (!read) return Fail(errors::Wrapf(read.error(), "failed to ReadDocument by key {}", key));
  return access::IsRootUserDocument(doc);
}

Status userRestorer::RemoveDocument(const Context& ctx, const Collection& col, const std::string& docID) const {
  auto skip =
      CS_TRY_WRAPF(needToSkipUserDocument(ctx, col, docID), "needToSkipUserDocument failed for docID {}", docID);
  if (skip) return Ok();
  CS_CHECK_WRAP(access::DefaultRestorer().RemoveDocument(ctx, col, keyOf(docID)), "default RemoveDocument failed");
  CS_CHECK_WRAP(client_->ReloadAuthentication(ctx), "ReloadAuthentication failed");
  return Ok();
}

Status userRestorer::RemoveDocuments(const Context& ctx, const Collection& col,
                                     const std::vector<std::string>& docIDs) const {
  // All documents are looked at before the first removal, so a failed read returns with nothing
  // removed.
  std::vector<std::string> keys;
  for (const std::string& docID : docIDs) {
    auto skip =
        CS_TRY_WRAPF(needToSkipUserDocument(ctx, col, docID), "needToSkipUserDocument failed for docID {}", docID);
    if (!skip) keys.push_back(keyOf(docID));
  }
  if (!keys.empty()) {
    CS_CHECK_WRAP(access::DefaultRestorer().RemoveDocuments(ctx, col, keys), "RemoveDocuments failed");
  }
  CS_CHECK_WRAP(client_->ReloadAuthentication(ctx), "ReloadAuthentication failed");
  return Ok();
}

// The IDs are gathered completely before any removal, so the cursor is not read while its
// collection shrinks, and a failed read removes nothing. The whole ID list is held in memory
// meanwhile.
Status userRestorer::Truncate(const Context& ctx, const Collection& col) const {
  auto db = CS_TRY_WRAP(client_->ClientV2()->Database(ctx, col.Database().Name()), "Database failed");
  // The collection goes in as a bind parameter: a name never becomes query
  // text.
  const v2::QueryOptions opts{.BindVars = {{"@col", col.Name()}}};
  auto cursor = CS_TRY_WRAP(db->Query(ctx, "FOR doc IN @@col RETURN doc", &opts), "Failed to create Query");
  // A cursor left open expires on the server; closing is only courtesy.
  utils::Defer close{[&] { (void)cursor->CloseWithContext(ctx); }};
  std::vector<std::string> ids;
  while (cursor->HasMore()) {
    nlohmann::json doc;
    auto meta = CS_TRY_WRAP(cursor->ReadDocument(ctx, doc), "ReadDocument failed");
    ids.push_back(meta.ID);
  }
  return RemoveDocuments(ctx, col, ids);
}

}  // namespace corvanesync::shard

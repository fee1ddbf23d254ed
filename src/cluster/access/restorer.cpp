/*
 * Writes and removes documents through the driver and decides which of its errors still count as
 * success. The single calls judge one result; the bulk calls send one request and then drain a
 * reader of results, whose "no more documents" error is the normal end. Nothing is kept between
 * calls.
 */
#include "cluster/access/restorer.h"

#include "cluster/access/errors.h"

namespace corvanesync::access {

namespace v2 = ::corvanesync::corvanedb;

Status DefaultRestorer::RestoreDocument(const Context& ctx, const Collection& col, const std::string& docID,
                                        const json::RawMessage& doc) const {
  auto created = col.CreateDocument(ctx, doc);
  if (created) return Ok();
  // Only these two errors lead on to a replace. Anything else, such as an unavailable server, is
  // returned before a second request is sent.
  if (!IsConflict(created.error()) && !IsPreconditionFailed(created.error())) {
    return Fail(errors::WithStack(created.error()));
  }
  const v2::CollectionDocumentReplaceOptions opts{.IgnoreRevs = true, .IsRestore = true};
  CS_TRY(col.ReplaceDocumentWithOptions(ctx, docID, doc, &opts));
  return Ok();
}

Status DefaultRestorer::RestoreDocuments(const Context& ctx, const Collection& col,
                                         const std::vector<std::string>& docIDs,
                                         const std::vector<json::RawMessage>& docs) const {
  const v2::CollectionDocumentCreateOptions opts{.Overwrite = true, .IgnoreRevs = true, .IsRestore = true};
  auto reader = CS_TRY_WRAP(col.CreateDocumentsWithOptions(ctx, docs, &opts), "failed to write documents");
  // The position moves on only after a good result, so at a failure it is the index of the refused
  // document: two good reads and then an error give 2.
  for (size_t position = 0;; ++position) {
    v2::CollectionDocumentCreateResponse resp;
    const Status st = reader.Read(resp);
    if (st) continue;
    if (IsNoMoreDocuments(st.error())) return Ok();
    // Named, so that a document the database refuses can be found.
    const std::string id = position < docIDs.size() ? docIDs[position] : std::string();
    return Fail(errors::Wrapf(st.error(), "failed to write document {} \"{}\"", position, id));
  }
}

Status DefaultRestorer::RemoveDocument(const Context& ctx, const Collection& col, const std::string& docID) const {
  auto removed = col.DeleteDocument(ctx, docID);
  // The key being absent is the state asked for, so "not found" is success.
  if (!removed && !IsNotFound(removed.error())) return Fail(errors::WithStack(removed.error()));
  return Ok();
}

Status DefaultRestorer::RemoveDocuments(const Context& ctx, const Collection& col,
                                        const std::vector<std::string>& docIDs) const {
  auto reader = CS_TRY(col.DeleteDocuments(ctx, docIDs));
  // Reading goes on past missing keys, since a later result may still hold a real failure.
  for (;;) {
    v2::CollectionDocumentDeleteResponse resp;
    const Status st = reader.Read(resp);
    if (st) continue;
    if (IsNoMoreDocuments(st.error())) return Ok();
    // A key that is gone already is what the caller wants.
    if (!IsNotFound(st.error())) return Fail(errors::WithStack(st.error()));
  }
}

Status DefaultRestorer::Truncate(const Context& ctx, const Collection& col) const {
  CS_CHECK(col.Truncate(ctx));
  return Ok();
}

}  // namespace corvanesync::access

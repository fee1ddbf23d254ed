/*
 * Turns writes to an analyzers collection into calls of the analyzer API. Restoring hands the
 * parsed document to the server as a definition; removing goes from a document ID through the
 * stored document to the analyzer's name. The batch methods loop over the single ones and stop at
 * the first failure. Truncation does not read the documents but walks the database's own list of
 * analyzers.
 */
#include <nlohmann/json.hpp>

#include "cluster/access/errors.h"
#include "driver/v2/corvanedb/analyzer.h"
#include "driver/v2/corvanedb/collection.h"
#include "json/codec.h"
#include "tasks/shard/restorer.h"

namespace corvanesync::shard {

namespace v2 = ::corvanesync::corvanedb;
using access::IsNotFound;

namespace {

// Only the name is needed to find an analyzer, so a removal decodes nothing else of the document.
struct analyzerDocument {
  std::string Name;
};
CS_RECORD(analyzerDocument, CS_FIELD(Name, "name"))

}  // namespace

Result<std::shared_ptr<v2::Database>> analyzerRestorer::database(const Context& ctx, const Collection& col) const {
  auto db = CS_TRY_WRAP(client_->ClientV2()->Database(ctx, col.Database().Name()), "Database failed");
  return db;
}

Status analyzerRestorer::RestoreDocument(const Context& ctx, const Collection& col, const std::string& docID,
                                         const json::RawMessage& doc) const {
  const std::shared_ptr<v2::Database> db = CS_TRY(database(ctx, col));
  nlohmann::json definition;
  CS_CHECK(json::Unmarshal(doc.View(), definition));
  auto ensured = client_->EnsureAnalyzer(ctx, *db, definition);
  // The server refuses a definition that differs from the analyzer of the
  // same name it holds: that one goes, and the new one is made.
  if (!ensured && access::IsInvalidRequest(ensured.error())) {
    // The name to remove comes from the document stored under docID, not from the new definition.
    // Without such a document nothing is removed, and the second attempt meets the same analyzer
    // as the first.
    CS_CHECK_WRAP(RemoveDocument(ctx, col, docID), "RemoveDocument failed");
    // Tried once more only; a second refusal falls through to the error return below.
    ensured = client_->EnsureAnalyzer(ctx, *db, definition);
  }
  if (!ensured) return Fail(errors::Wrap(ensured.error(), "EnsureAnalyzer failed"));
  return Ok();
}

Status analyzerRestorer::RestoreDocuments(const Context& ctx, const Collection& col,
                                          const std::vector<std::string>& docIDs,
                                          const std::vector<json::RawMessage>& docs) const {
  if (docIDs.size() != docs.size()) return Fail(errors::New("mismatching docIDs and docs count"));
  for (size_t i = 0; i < docs.size(); ++i) {
    if (auto st = RestoreDocument(ctx, col, docIDs[i], docs[i]); !st) return st;
  }
  return Ok();
}

Status analyzerRestorer::RemoveDocument(const Context& ctx, const Collection& col, const std::string& docID) const {
  analyzerDocument doc;
  auto read = col.ReadDocument(ctx, docID, v2::newUnmarshalInto(&doc));
  if (!read && IsNotFound(read.error())) return Ok();
  if (!read) return Fail(errors::Wrap(read.error(), "ReadDocument failed"));
  const std::shared_ptr<v2::Database> db = CS_TRY(database(ctx, col));
  auto analyzer = db->Analyzer(ctx, doc.Name);
  // The document can outlive its analyzer, and the wanted state is reached then, so repeating a
  // removal succeeds.
  if (!analyzer && IsNotFound(analyzer.error())) return Ok();
  if (!analyzer) return Fail(errors::Wrap(analyzer.error(), "Analyzer failed"));
  if (auto st = analyzer->Remove(ctx, true); !st && !IsNotFound(st.error())) {
    return Fail(errors::Wrap(st.error(), "Remove failed"));
  }
  return Ok();
}

Status analyzerRestorer::RemoveDocuments(const Context& ctx, const Collection& col,
                                         const std::vector<std::string>& docIDs) const {
  for (const std::string& docID : docIDs) CS_CHECK(RemoveDocument(ctx, col, docID));
  return Ok();
}

Status analyzerRestorer::Truncate(const Context& ctx, const Collection& col) const {
  const std::shared_ptr<v2::Database> db = CS_TRY(database(ctx, col));
  auto analyzers = CS_TRY_WRAP(db->Analyzers(ctx), "Analyzers failed");
  // Leaves only by a return: at the end of the list, on a failed read or on a failed removal.
  for (;;) {
    auto analyzer = analyzers.Read();
    if (!analyzer && access::IsNoMoreDocuments(analyzer.error())) return Ok();
    if (!analyzer) return Fail(errors::WithStack(analyzer.error()));
    // An analyzer that vanished after it was listed counts as removed, and the walk goes on.
    if (auto st = analyzer->Remove(ctx, true); !st && !IsNotFound(st.error())) {
      return Fail(errors::Wrap(st.error(), "Remove analyzer failed"));
    }
  }
}

}  // namespace corvanesync::shard

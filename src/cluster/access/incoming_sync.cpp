/*
 * Runs two operations over the same walk: each database of the cluster crossed with each pair of
 * collection and backup. Both entry points hand a lambda to ForEachPair, which stops at the first
 * step that fails. A failure is reported where it happens, and the levels above just pass it on. A
 * restore empties the backup last, and that empty backup is what tells a later run that the pair
 * is done.
 */
#include "cluster/access/incoming_sync.h"

#include <optional>

#include "cluster/access/errors.h"
#include "cluster/access/restorer.h"
#include "cluster/access/status_tracker.h"
#include "cluster/access/system_collections.h"
#include "driver/v2/corvanedb/cursor.h"

namespace corvanesync::access {
namespace {

namespace v2 = ::corvanesync::corvanedb;

// Reports, logs and returns one failure of the steps.
Error Failed(const logging::Logger& log, std::string_view collection, std::string_view what, const Error& err) {
  // For the place where a call fails, not for the levels above it: CS_TRY and CS_CHECK carry the
  // returned error up, and calling this again there would report the same failure to the tracker
  // twice.
  CoordinatorTracker().Track(log, err);
  log.Debug().Err(err).Str("col", collection).Msg(what);
  return errors::WithStack(err);
}

// The collection, or nullopt when the database has none of that name.
Result<std::optional<Collection>> Open(const Context& ctx, const logging::Logger& log, const v2::Database& db,
                                       const std::string& name) {
  auto col = db.Collection(ctx, name);
  if (col) return std::optional<Collection>(std::move(*col));
  // Absence is an answer here, not a failure: it is neither tracked nor logged, and the caller
  // chooses whether to skip the collection or create it.
  if (IsNotFound(col.error())) return std::optional<Collection>();
  return Fail(Failed(log, name, "cannot open collection", col.error()));
}

Status TruncateCollection(const Context& ctx, const logging::Logger& log, const Collection& col) {
  if (Status st = col.Truncate(ctx); !st)
    return Fail(Failed(log, col.Name(), "cannot truncate collection", st.error()));
  return Ok();
}

// Runs `step` for every database and every pair (collection, backup).
Status ForEachPair(const Context& ctx, const logging::Logger& log, const v2::Client& client,
                   const std::function<Status(const v2::Database&, const logging::Logger&, const std::string&,
                                              const std::string&)>& step) {
  auto dbs = client.Databases(ctx);
  if (!dbs) {
    // Failed is not used here because there is no collection to name yet.
    CoordinatorTracker().Track(log, dbs.error());
    log.Debug().Err(dbs.error()).Msg("cannot open databases");
    return Fail(errors::WithStack(dbs.error()));
  }
  for (const auto& db : *dbs) {
    for (const auto& [name, backup] : systemCollectionThatRequireRename) {
      const logging::Logger pairLog =
          log.With().Str("db", db->Name()).Str("col", name).Str("backup-col", backup).Build();
      CS_CHECK(step(*db, pairLog, std::string(name), std::string(backup)));
    }
  }
  return Ok();
}

// Copies every document of `backup` into `col`.
Status CopyDocuments(const Context& ctx, const logging::Logger& log, const v2::Database& db, const Collection& col,
                     const std::string& backup) {
  // The collection goes in as a bind parameter, never spliced into the text.
  v2::QueryOptions opts;
  // The key is @col where the query text says @@col, so one of the two at signs belongs to the
  // key. Change the name in both places together.
  opts.BindVars["@col"] = backup;
  auto cursor = db.Query(ctx, "FOR doc IN @@col RETURN doc", &opts);
  if (!cursor) return Fail(Failed(log, backup, "cannot query all documents", cursor.error()));
  // Closes the cursor on each way out of the function, including a failure halfway through the
  // documents. The result of Close is dropped, since the outcome of the copy is already decided.
  struct Closer {
    std::shared_ptr<v2::Cursor> cursor;
    ~Closer() { (void)cursor->Close(); }  // the server drops an abandoned cursor by its ttl too
  } closer{*cursor};
  const DefaultRestorer restorer;
  for (;;) {
    json::RawMessage doc;
    auto meta = (*cursor)->ReadDocument(ctx, doc);
    if (!meta) {
      // The end of the documents arrives as an error, and this is the loop's one successful exit.
      // The check has to come before the failure report, or a complete copy would count as failed.
      if (IsNoMoreDocuments(meta.error())) return Ok();
      return Fail(Failed(log, backup, "cannot read document from cursor", meta.error()));
    }
    if (Status st = restorer.RestoreDocument(ctx, col, meta->Key, doc); !st) {
      return Fail(Failed(log, col.Name(), "cannot restore document", st.error()));
    }
  }
}

}  // namespace

const v2::CreateCollectionProperties& systemCollectionCreateProps() {
  // Built once, on the first call, and kept until the program ends, so the pointer passed to
  // CreateCollection below stays valid.
  static const v2::CreateCollectionProperties props = [] {
    v2::CreateCollectionProperties p;
    p.IsSystem = true;
    p.NumberOfShards = 1;
    p.ReplicationFactor = v2::ReplicationFactor{.value = 2};
    return p;
  }();
  return props;
}

Status PrepareSystemCollectionsForIncomingSync(const Context& ctx, const logging::Logger& log,
                                               const v2::Client& client) {
  return ForEachPair(ctx, log, client,
                     [&](const v2::Database& db, const logging::Logger& pairLog, const std::string& name,
                         const std::string& backup) -> Status {
                       for (const std::string& each : {name, backup}) {
                         auto col = CS_TRY(Open(ctx, pairLog, db, each));
                         // A missing collection or backup is passed over and not created.
                         if (col) CS_CHECK(TruncateCollection(ctx, pairLog, *col));
                       }
                       return Ok();
                     });
}

Status RestoreSystemCollectionsAfterIncomingSync(const Context& ctx, const logging::Logger& log,
                                                 const v2::Client& client) {
  return ForEachPair(ctx, log, client,
                     [&](const v2::Database& db, const logging::Logger& pairLog, const std::string& name,
                         const std::string& backup) -> Status {
                       auto backupCol = CS_TRY(Open(ctx, pairLog, db, backup));
                       if (!backupCol) return Ok();
                       // An empty backup was restored already (a run that
                       // failed later, or a leader that changed before the
                       // record was cleaned), or received nothing: what the
                       // collection holds is its own.
                       auto received = backupCol->Count(ctx);
                       if (!received) return Fail(Failed(pairLog, backup, "cannot count documents", received.error()));
                       if (*received == 0) return Ok();
                       auto col = CS_TRY(Open(ctx, pairLog, db, name));
                       if (!col) {
                         auto created = db.CreateCollection(ctx, name, &systemCollectionCreateProps());
                         if (!created) return Fail(Failed(pairLog, name, "cannot create collection", created.error()));
                         col = std::move(*created);
                       }
                       // The order lets a failed run start over. If the copy stops after one of
                       // two documents, the backup still counts 2, so the next run clears the
                       // partial copy and copies both. Emptying the backup any earlier would lose
                       // what was received.
                       CS_CHECK(TruncateCollection(ctx, pairLog, *col));
                       CS_CHECK(CopyDocuments(ctx, pairLog, db, *col, backup));
                       return TruncateCollection(ctx, pairLog, *backupCol);
                     });
}

}  // namespace corvanesync::access

// The reconciliation of whole databases and the shard requests to the
// master.
#include <set>

#include "base/retry/retry.h"
#include "base/runtime/error_group.h"
#include "base/throttle/throttle.h"
#include "cluster/access/errors.h"
#include "cluster/access/inventory_readers.h"
#include "cluster/access/must_synchronize.h"
#include "syncapi/errors.h"
#include "tasks/inventory/receive_inventory.h"
#include "tasks/inventory/value_text.h"

namespace corvanesync::inventory {

namespace {

// How long one shard request or cancellation is tried.
constexpr Duration kShardCallTimeout = std::chrono::minutes(1);

// Returns a reference into the record, so the record has to outlive its use.
// ensureSynchronizingShards relies on this when its calls hold on to the name.
const std::string& nameOf(const InventoryCollection& c) { return c.Parameters.Extended.Info.Name; }

}  // namespace

// Opens or creates the database, compares it once with the source and then works through the
// differences in a fixed order: unchanged collections, additions, changes, views, removals,
// recreations. The first failure ends the work on this database; processUpdateMessage then has the
// whole message tried again, so the steps have to bear repetition.
Status receiveInventory::updateDatabase(const Context& ctx, const DatabaseInventory& source) {
  const std::string& name = source.Name;
  const logging::Logger log = log_.With().Str("db", name).Build();
  const auto& server = *client_->ClientV2();

  auto db = server.Database(ctx, name);
  // Only a clear "not found" leads to creation. Another error fails in the branch below, so an
  // unreachable server is not mistaken for a missing database.
  if (!db && access::IsNotFound(db.error())) {
    const int64_t wanted = source.Inventory.Info.ReplicationFactor.value;
    // The database's factor is held to the limits that the target cluster itself reports, whereas
    // addCollection uses the limits configured for this task.
    auto adjusted = adjustReplicationFactorToAllowedRange(ctx, wanted);
    if (!adjusted) {
      return Fail(
          errors::Wrapf(tracked(log, adjusted.error()), "failed to adjust replication factor for target DB {}", name));
    }
    if (*adjusted != wanted) {
      log.Info().Msgf("Adjusted replication factor for DB {}: was {}, became {}", name, wanted, *adjusted);
    }
    ::corvanesync::corvanedb::CreateDatabaseOptions options;
    options.Options.ReplicationFactor.value = *adjusted;
    options.Options.WriteConcern = source.Inventory.Info.WriteConcern;
    options.Options.Sharding = source.Inventory.Info.Sharding;
    db = server.CreateDatabase(ctx, name, &options);
    if (!db) return Fail(errors::Wrapf(tracked(log, db.error()), "failed to create database: {}", name));
    log.Info().Msg("database created");
    // The new database's system collections come into being meanwhile.
    trigger::WaitWithContext(Background(), std::chrono::seconds(1), clock_);
  } else if (!db) {
    return Fail(errors::Wrapf(tracked(log, db.error()), "failed open database: {}", name));
  } else {
    log.Debug().Msg("database already exists");
  }
  const auto& database = **db;

  // Read after the creation step, so that system collections of a new database are seen as
  // existing and are not listed as additions.
  auto local = access::GetDatabaseInventory(ctx, *client_, cluster_->Mode(), name);
  if (!local)
    return Fail(errors::Wrapf(tracked(log, local.error()), "failed to get local inventory for database: {}", name));
  // Both diffs are taken before anything is changed, and the loops below work from this snapshot.
  // Changes made by an earlier loop are not seen by a later one.
  auto diff = getDatabaseDiff(source.Inventory, *local);
  if (!diff)
    return Fail(errors::Wrapf(tracked(log, diff.error()), "failed to build database diff for database: {}", name));
  auto views = diffDatabaseInventoryForViews(source.Inventory, *local);
  if (!views) {
    return Fail(
        errors::Wrapf(tracked(log, views.error()), "failed to build database diff for database views: {}", name));
  }

  if (!diff->added.empty() || !diff->changed.empty() || diff->recreate.Count() != 0 || !diff->removed.empty() ||
      !diff->unchanged.empty()) {
    log.Debug()
        .Int("added", diff->added.size())
        .Int("changed", diff->changed.size())
        .Int("recreated", diff->recreate.Count())
        .Int("removed", diff->removed.size())
        .Int("unchanged", diff->unchanged.size())
        .Msg("database's collections changes");
  }
  if (!views->added.empty() || !views->changed.empty() || !views->removed.empty()) {
    log.Debug()
        .Int("added", views->added.size())
        .Int("changed", views->changed.size())
        .Int("removed", views->removed.size())
        .Msg("database's views changes");
  }

  // Equal definitions say nothing about whether the shards are being synchronized, so the master
  // is asked again for unchanged collections as well.
  for (const auto& [_, collection] : diff->unchanged) {
    // A collection that is not ready is skipped without an error. The message can therefore still
    // count as processed, and the collection waits for a later message.
    if (!collection.IsReady) {
      log.Debug()
          .Str("col", nameOf(collection))
          .Bool("isSystem", collection.Parameters.Extended.Info.IsSystem)
          .Msg("Remote collection is not yet ready, ignoring unchanged collection for now");
      continue;
    }
    if (!access::MustSynchronizeShards(collection)) continue;
    CS_CHECK_WRAP(ensureSynchronizingShards(ctx, name, collection), "ensureSynchronizingShards failed");
  }

  // The list is sorted in place before the loop, because the loop stops at its first failure and a
  // collection can refer to another one through DistributeShardsLike.
  access::SortForAddition(diff->added);
  for (const InventoryCollection& collection : diff->added) {
    if (!collection.IsReady) {
      log.Debug().Str("col", nameOf(collection)).Msg("Remote collection is not yet ready, ignoring addition for now");
      continue;
    }
    CS_CHECK_WRAPF(addCollection(ctx, database, collection), "failed to add collection {}", nameOf(collection));
  }
  // Readiness is judged by the source's record; the target's record in the same entry is used
  // later by updateCollection for the shard request.
  for (const auto& [_, changed] : diff->changed) {
    if (!changed.remote.IsReady) {
      log.Debug().Str("col", nameOf(changed.remote)).Msg("Remote collection is not yet ready, ignoring update for now");
      continue;
    }
    CS_CHECK_WRAP(updateCollection(ctx, database, changed), "failed to update collection");
  }

  // Views are handled after collections have been added and changed and before any are removed, so
  // a new view finds the new collections and an obsolete view goes before the obsolete
  // collections.
  access::SortForAddition(views->added);
  for (const InventoryView& view : views->added) {
    CS_CHECK_WRAPF(addView(ctx, database, view), "failed to add view '{}'", valueText(view.value));
  }
  // The source's definition alone is handed to updateView; the target's is used just for the error
  // text.
  for (const diffView& changed : views->changed) {
    CS_CHECK_WRAPF(updateView(ctx, database, changed.remote), "failed to update view '{{remote:{} local:{}}}'",
                   valueText(changed.remote.value), valueText(changed.local.value));
  }
  access::SortForRemoval(views->removed);
  for (const InventoryView& view : views->removed) {
    CS_CHECK_WRAPF(removeView(ctx, database, view), "failed to remove view '{}'", valueText(view.value));
  }

  // Removal has a sort order of its own and must not reuse the one for additions.
  access::SortForRemoval(diff->removed);
  for (const InventoryCollection& collection : diff->removed) {
    if (!collection.IsReady) {
      log.Debug().Str("col", nameOf(collection)).Msg("Remote collection is not yet ready, ignoring removal for now");
      continue;
    }
    CS_CHECK_WRAP(removeCollection(ctx, database, "does not exist on the source data center", collection.Parameters),
                  R"(collection should have been removed, reason="does not exist locally")");
  }
  // All removals of the recreated collections come before the first addition, so that their names
  // are free again. If a removal fails, no collection is added back in this round; the next
  // attempt builds its diff from the target's state at that time.
  for (const InventoryCollection& collection : diff->recreate.GetForRemoval()) {
    if (!collection.IsReady) {
      log.Debug().Str("col", nameOf(collection)).Msg("Remote collection is not yet ready, ignoring removal for now");
      continue;
    }
    // The reason is looked up by collection name and goes both into the log of removeCollection
    // and into the error text here.
    const std::string reason = diff->recreate.GetReason(nameOf(collection));
    CS_CHECK_WRAPF(removeCollection(ctx, database, reason, collection.Parameters),
                   R"(collection should have been removed, reason="{}")", reason);
  }
  for (const InventoryCollection& collection : diff->recreate.GetForAddition()) {
    if (!collection.IsReady) {
      log.Debug().Str("col", nameOf(collection)).Msg("Remote collection is not yet ready, ignoring addition for now");
      continue;
    }
    CS_CHECK_WRAP(addCollection(ctx, database, collection), "failed to add collection");
  }
  return Ok();
}

// Asks the server for its limits at each call. With limits of 2 and 5, a factor of 1 becomes 2, 7
// becomes 5 and 3 is returned as it is.
Result<int64_t> receiveInventory::adjustReplicationFactorToAllowedRange(const Context& ctx, int64_t replicationFactor) {
  auto options = CS_TRY_WRAP(client_->ServerOptions(ctx), "get ServerOptions failed");
  if (replicationFactor < options.ClusterMinReplicationFactor) return options.ClusterMinReplicationFactor;
  if (replicationFactor > options.ClusterMaxReplicationFactor) return options.ClusterMaxReplicationFactor;
  return replicationFactor;
}

// Treats the list as complete: a local database that it does not name is removed. An empty list
// would therefore select every local database, which is why handleMessage stops messages without
// databases before they get here.
Status receiveInventory::removeObsoleteDatabases(const Context& ctx, const std::vector<DatabaseInventory>& databases) {
  auto local = client_->ClientV2()->Databases(ctx);
  if (!local) return Fail(errors::Wrap(tracked(log_, local.error()), "Failed to fetch local databases"));
  std::set<std::string, std::less<>> listed;
  for (const DatabaseInventory& db : databases) listed.insert(db.Name);
  for (const auto& db : *local) {
    const std::string& name = db->Name();
    if (listed.contains(name)) continue;
    // The inventory is needed for the collections and shard counts, without which the running
    // synchronizations could not be cancelled before the removal.
    auto inventory = access::GetDatabaseInventory(ctx, *client_, cluster_->Mode(), name);
    if (!inventory)
      return Fail(errors::Wrapf(tracked(log_, inventory.error()), "Failed to get database inventory: {}", name));
    CS_CHECK_WRAPF(removeObsoleteDatabase(ctx, name, *inventory), "Failed to remove database: {}", name);
  }
  return Ok();
}

// Cancels the synchronization of all shards of all collections first and drops the database only
// if that has worked.
Status receiveInventory::removeObsoleteDatabase(const Context& ctx, const std::string& name,
                                                const access::DatabaseInventory& inventory) {
  const logging::Logger log = log_.With().Str("db", name).Build();
  Status cancelled;
  {
    // One group spans all collections, so a failure in one of them also cuts short the retries for
    // the others. The block ends after the wait, before the result is looked at.
    ErrorGroup group(ctx);
    for (const InventoryCollection& collection : inventory.Collections) {
      const auto& info = collection.Parameters.Extended;
      log.Info()
          .Str("col", info.Info.Name)
          .Int("numberOfShards", info.NumberOfShards)
          .Bool("isSystem", info.Info.IsSystem)
          .Str("reason", "obsolete")
          .Msg("calling master to stop synchronizing shards");
      for (int64_t shard = 0; shard < info.NumberOfShards; ++shard) {
        // The collection name and shard number are copied because they change with the loops while
        // tasks may still be running; the logger and database name outlive the group.
        group.Go([this, &log, &name, col = info.Info.Name, shard](const Context& gctx) -> Status {
          Status st = retry::Retry(
              [&]() -> Status {
                Status s = master_->CancelSynchronizeShard(gctx, name, col, shard);
                // The error is read only if the call failed, thanks to the order of the two
                // conditions. A 404 counts as success, as there is nothing to cancel.
                if (s || syncapi::IsStatusErrorWithCode(s.error(), 404)) return Ok();
                // Another shard failed: no use trying this one any longer.
                if (gctx.Err()) return Fail(retry::Permanent(s.error()));
                return s;
              },
              kShardCallTimeout);
          // The group hands back a single status, so the shard number is logged here or it would
          // be lost.
          if (!st) log.Error().Err(st.error()).Int("shard", shard).Msg("CancelSynchronizeShard failed");
          return st;
        });
      }
    }
    cancelled = group.Wait();
  }
  if (!cancelled) return Fail(errors::Wrapf(cancelled.error(), "failed to cancel shards synchronization: {}", name));

  log.Info().Msg("Removing obsolete database");
  auto db = client_->ClientV2()->Database(ctx, name);
  if (!db) {
    if (access::IsNotFound(db.error())) {
      log.Debug().Msg("database already gone");
    } else {
      tracked(log, db.error());
      log.Debug().Err(db.error()).Msg("Failed to open database");
    }
    return Ok();
  }
  // The database can disappear between opening and removing it; that is the wanted result and no
  // failure.
  if (Status st = (*db)->Remove(ctx); !st && !access::IsNotFound(st.error())) {
    return Fail(errors::Wrapf(tracked(log, st.error()), "Failed to remove database: {}", name));
  }
  return Ok();
}

// Queues one call for each shard and lets the throttle run them, at most shardsEnsureInParallel at
// a time. Every failure is logged, but the caller gets just the first. A collection with no shards
// succeeds without a call.
Status receiveInventory::ensureSynchronizingShards(const Context& ctx, const std::string& database,
                                                   const InventoryCollection& collection) {
  const std::string& name = nameOf(collection);
  log_.Debug().Str("db", database).Str("col", name).Msg("calling master to start synchronization shards");
  throttle::Throttle throttle(shardsEnsureInParallel);
  for (int64_t shard = 0; shard < collection.Parameters.Extended.NumberOfShards; ++shard) {
    // The captured references stay valid because Run is called before this method returns; the
    // shard number is copied, as the loop goes on changing it.
    throttle.Add([this, &ctx, &database, &name, shard] { return ensureShardSync(ctx, database, name, shard); });
  }
  const std::vector<Error> failures = throttle.Run();
  for (const Error& err : failures) log_.Warn().Err(err).Msgf("failed to ensureShardSync for col {}", name);
  if (!failures.empty()) return Fail(failures.front());
  return Ok();
}

// Repeats the request to the master until it succeeds, the time in kShardCallTimeout is used up or
// the context ends. The "1m0s" in the error text is fixed and has to follow a change of that
// constant.
Status receiveInventory::ensureShardSync(const Context& ctx, const std::string& database, const std::string& collection,
                                         int64_t shardIndex) {
  Status st = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Status {
        CS_CHECK_WRAPF(master_->SynchronizeShard(attempt, database, collection, shardIndex),
                       "SynchronizeShard failed for shard '{}'", shardIndex);
        return Ok();
      },
      kShardCallTimeout, 1);
  if (!st) return Fail(errors::Wrap(st.error(), "retry failed (timeout 1m0s)"));
  return Ok();
}

// Fetches the collection anew for each request, so updateCollectionProperties needs to hold no
// handle. Errors are only wrapped here; the caller passes them to the tracker.
Status receiveInventory::updateProperties(const Context& ctx, const ::corvanesync::corvanedb::Database& database,
                                          const std::string& collection,
                                          const ::corvanesync::corvanedb::SetCollectionPropertiesOptions& options) {
  auto col = CS_TRY_WRAP(database.Collection(ctx, collection), "failed to get a collection");
  CS_CHECK_WRAP(col.SetProperties(ctx, options), "SetProperties failed");
  return Ok();
}

}  // namespace corvanesync::inventory

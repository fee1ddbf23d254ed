// The per-collection operations of the receive-inventory task: adding,
// changing and removing one collection of the target and its indexes.
#include <algorithm>

#include "base/retry/retry.h"
#include "base/runtime/error_group.h"
#include "cluster/access/errors.h"
#include "cluster/access/must_synchronize.h"
#include "cluster/access/system_collections.h"
#include "json/codec.h"
#include "syncapi/errors.h"
#include "tasks/inventory/counters.h"
#include "tasks/inventory/receive_inventory.h"
#include "tasks/inventory/value_text.h"

namespace corvanesync::inventory {

namespace {

namespace v2 = ::corvanesync::corvanedb;

// Used by removeCollection as the time for which one shard's cancellation is retried. The text
// "1m0s" in its error message is written out by hand and has to follow a change here.
constexpr Duration kCancellationTimeout = std::chrono::minutes(1);

// Whether two lists of computed values are the same entries in the same
// order.
bool sameComputedValues(const std::vector<v2::ComputedValue>& a, const std::vector<v2::ComputedValue>& b) {
  // The two fallbacks differ on purpose: if neither list can be marshalled, "a" is compared with
  // "b" and the lists count as different, so a failure leads to an update and not to a missed
  // change.
  return json::Marshal(a).value_or("a") == json::Marshal(b).value_or("b");
}

// Builds the creation request from parameters that addCollection has already adjusted; no limits
// are applied here, so it has to be called after the replication factors are settled.
v2::CreateCollectionProperties creationProperties(const access::CollectionParameters& p) {
  const auto& e = p.Extended;
  v2::CreateCollectionProperties props;
  props.Type = e.Info.Type;
  props.IsSystem = e.Info.IsSystem;
  props.WaitForSync = e.WaitForSync;
  props.WriteConcern = e.WriteConcern;
  props.MinReplicationFactor = e.MinReplicationFactor;
  // A collection that follows another one through DistributeShardsLike gets neither a shard count
  // nor a replication factor of its own in the request; both stay at their defaults.
  // MinReplicationFactor is copied in either case.
  if (p.DistributeShardsLike.empty()) {
    props.NumberOfShards = e.NumberOfShards;
    props.ReplicationFactor = e.ReplicationFactor;
  }
  props.DistributeShardsLike = p.DistributeShardsLike;
  props.ShardingStrategy = e.ShardingStrategy;
  props.ShardKeys = e.ShardKeys;
  props.IsKeel = e.IsKeel;
  props.IsDisjoint = e.IsDisjoint;
  // The two attributes are passed on just for collections with IsKeel set; for others they stay at
  // their defaults even if the source's record carries values.
  if (e.IsKeel) {
    props.KeelGraphAttribute = p.KeelGraphAttribute;
    props.KeelJoinAttribute = p.KeelJoinAttribute;
  }
  props.IndexBuckets = p.IndexBuckets;
  props.DoCompact = p.DoCompact;
  props.JournalSize = p.JournalSize;
  props.IsVolatile = p.IsVolatile;
  props.InternalValidatorType = e.InternalValidatorType;
  props.Schema = p.Schema;
  props.SyncByRevision = p.SyncByRevision;
  props.ComputedValues = e.ComputedValues;
  return props;
}

// The index's handle in its collection: the part of its ID after the
// collection name.
std::string indexHandle(const std::string& id) {
  // For "orders/12345" the result is "12345". An ID without a slash is returned whole, so a bare
  // handle passes through unchanged.
  const auto slash = id.rfind('/');
  return slash == std::string::npos ? id : id.substr(slash + 1);
}

}  // namespace

// Works on a copy of the parameters: the adjusted replication factors go into the creation
// request, while the untouched remote record still decides about the indexes and the shards.
// updateDatabase calls this for new collections and for the second half of a recreation.
Status receiveInventory::addCollection(const Context& ctx, const v2::Database& database,
                                       const InventoryCollection& remote) {
  access::CollectionParameters params = remote.Parameters;
  auto& info = params.Extended;
  const std::string& name = info.Info.Name;
  // The logger takes the parameters before any adjustment, so its lines show the source's values.
  // The "null" fallback is valid JSON, which keeps the parse from throwing when marshalling fails.
  const logging::Logger log = log_.With()
                                  .Str("db", database.Name())
                                  .Str("col", name)
                                  .Json("parameters", nlohmann::json::parse(json::Marshal(params).value_or("null")))
                                  .Build();
  // Returning Ok and not an error lets updateDatabase go on with the next collection. No shards
  // are requested for a backup collection either.
  if (access::IsBackupCollection(name)) {
    log.Debug().Msg("collection is prevented from being added");
    return Ok();
  }
  // The numeric limits make no sense for a "tethra" factor, so the whole block, including the
  // question for the number of DB servers, is passed over and the values go on as they came.
  if (!info.ReplicationFactor.IsTethra()) {
    const int64_t allowed = GetAllowedReplicationFactor(info.ReplicationFactor.value);
    if (allowed != info.ReplicationFactor.value) {
      info.ReplicationFactor.value = allowed;
      log.Info().Int("replicationFactor", allowed).Msg("Adjusted replication factor to allowed value");
    }
    auto dbservers = CS_TRY_WRAP(cluster_->MaxReplicationFactor(ctx), "MaxReplicationFactor failed");
    // Too high a factor is logged and counted but does not stop the creation. The comparison uses
    // the value after clamping: with an allowed maximum of 3 and a source factor of 5, three DB
    // servers give no warning.
    if (info.ReplicationFactor.value > dbservers) {
      log.Warn()
          .Int("supported-max", dbservers)
          .Msg("Replication factor is higher than the number of DB servers in a cluster");
      ReplicationFactorTooHighCounter().Inc();
    }
    if (info.ReplicationFactor.value == 1) {
      log.Warn().Msg("Replication factor of 1 is considered unsafe in cluster environments.");
      ReplicationFactor1Counter().Inc();
    }
    // Has to come after the clamping above, as lowering the factor can leave the minimum above it.
    // A source with factor 5 and minimum 4, limited to 3, ends up with 3 and 3.
    if (info.MinReplicationFactor > info.ReplicationFactor.value) {
      info.MinReplicationFactor = info.ReplicationFactor.value;
      log.Info().Msg("Adjusted minimum replication factor to less-than-or-equal to replication factor");
    }
  }

  // An automatic collection is not created here, but control still reaches the shard request
  // below, so its shards can be synchronized like those of other collections.
  if (isKeelCollection(remote)) {
    log.Info().Msg("adding automatic collection is not possible");
  } else {
    log.Info().Msg("adding collection");
    // The name on the target can differ from the source's. Creation and indexes use the target's
    // name, whereas the shard request below hands the master the remote record with the source's
    // name.
    const std::string target = access::GetLocalCollectionName(name);
    const v2::CreateCollectionProperties props = creationProperties(params);
    v2::CreateCollectionOptions options;
    // Goes with the check above, which warns about a factor higher than the number of DB servers
    // but lets the creation go on.
    options.EnforceReplicationFactor = false;
    auto created = database.CreateCollectionWithOptions(ctx, target, &props, &options);
    if (!created) return Fail(errors::Wrap(tracked(log, created.error()), "CreateCollection failed"));
    CS_CHECK_WRAP(ensureIndexes(ctx, created->Database(), target, remote.Indexes), "ensureIndexes failed");
  }
  // Comes last, so that the collection and its indexes are in place before the master is asked to
  // fill the shards. A failure in either returns earlier and no shard is requested.
  if (access::MustSynchronizeShards(remote)) {
    CS_CHECK_WRAP(ensureSynchronizingShards(ctx, database.Name(), remote), "ensureSynchronizingShards failed");
  }
  return Ok();
}

// Sends the differing properties in up to four requests and keeps a count of the changes not yet
// dealt with. If the diff lists writeConcern and one property that is not handled here, the count
// goes from 2 to 1 and the final warning is logged. This relies on the diff holding one entry for
// each differing property.
Status receiveInventory::updateCollectionProperties(const Context& ctx, const v2::Database& database,
                                                    const std::string& targetName, const diffCollection& changed,
                                                    const logging::Logger& log) {
  const auto& s = changed.remote.Parameters.Extended;
  const auto& t = changed.local.Parameters.Extended;
  // Kept signed so that the subtractions below cannot wrap around if the diff lists fewer entries
  // than the comparisons here find.
  int64_t unapplied = static_cast<int64_t>(changed.changes.size());
  // One request per group of properties; a failure ends the update.
  const auto send = [&](const v2::SetCollectionPropertiesOptions& options, std::string_view failure) -> Status {
    if (Status st = updateProperties(ctx, database, targetName, options); !st) {
      return Fail(errors::Wrap(tracked(log, st.error()), failure));
    }
    return Ok();
  };

  // Adds two booleans, giving 0, 1 or 2. Both properties travel in one request, so a successful
  // one takes the whole sum off the count.
  const int differing =
      (s.ReplicationFactor != t.ReplicationFactor) + (s.MinReplicationFactor != t.MinReplicationFactor);
  if (differing > 0) {
    // Neither this case nor the next one lowers the count, so the warning at the end still reports
    // the difference as not applied.
    if (s.ReplicationFactor.IsTethra()) {
      log.Warn().Msg(R"(It is not possible to change replication factor for "tethra" collections)");
    } else if (!changed.local.Parameters.DistributeShardsLike.empty()) {
      log.Info().Msg("replicationFactor of collection with non-empty distributeShardsLike changes automatically");
    } else {
      v2::SetCollectionPropertiesOptions options;
      // The same limits as in addCollection, so an update cannot bring in a factor that creation
      // would have adjusted.
      options.ReplicationFactor.value = GetAllowedReplicationFactor(s.ReplicationFactor.value);
      if (options.ReplicationFactor != s.ReplicationFactor) {
        log.Info()
            .Int("replicationFactor", options.ReplicationFactor.value)
            .Msg("Adjusted replication factor to configured minimum");
      }
      options.MinReplicationFactor = s.MinReplicationFactor;
      // Compares with the adjusted factor and not the source's. A source with factor 4 and minimum
      // 3, limited to 2, is sent as 2 and 2.
      if (options.MinReplicationFactor > options.ReplicationFactor.value) {
        options.MinReplicationFactor = options.ReplicationFactor.value;
        log.Info().Msg("Adjusted minimum replication maximum possible value");
      }
      // Leaving here skips the remaining groups, but groups already sent stay applied. A repeated
      // update compares against a freshly read target record, so they drop out of the next diff.
      CS_CHECK(send(options, "failed to change replicationFactor"));
      log.Info()
          .Int("replicationFactor", options.ReplicationFactor.value)
          .Int("minReplicationFactor", options.MinReplicationFactor)
          .Msg("replication factor has been updated");
      unapplied -= differing;
    }
  }
  if (s.WaitForSync != t.WaitForSync) {
    v2::SetCollectionPropertiesOptions options;
    options.WaitForSync = s.WaitForSync;
    CS_CHECK(send(options, "failed to change waitForSync"));
    log.Info().Bool("waitForSync", s.WaitForSync).Msg("waitForSync has been updated");
    --unapplied;
  }
  if (s.WriteConcern != t.WriteConcern) {
    v2::SetCollectionPropertiesOptions options;
    options.WriteConcern = s.WriteConcern;
    CS_CHECK(send(options, "failed to change writeConcern"));
    log.Info().Int("writeConcern", s.WriteConcern).Msg("writeConcern has been updated");
    --unapplied;
  }
  // The list is compared and replaced as a whole, so a change in the order of its entries is
  // enough to send it again.
  if (!sameComputedValues(s.ComputedValues, t.ComputedValues)) {
    v2::SetCollectionPropertiesOptions options;
    options.ComputedValues = s.ComputedValues;
    CS_CHECK(send(options, "failed to change ComputedValues"));
    log.Info()
        .Json("computedValues", nlohmann::json::parse(json::Marshal(s.ComputedValues).value_or("null")))
        .Msg("computedValues has been updated");
    --unapplied;
  }
  // Other properties of an existing collection are never changed.
  if (unapplied > 0) log.Warn().Json("changes", changed.changes).Msg("not all properties were applied locally");
  return Ok();
}

// Applies properties first, then new indexes, then index removals, and asks for shards at the end.
// Each failure returns at once, so the shards are requested only after the definition has been
// brought up to date.
Status receiveInventory::updateCollection(const Context& ctx, const v2::Database& database,
                                          const diffCollection& changed) {
  const auto& source = changed.remote.Parameters;
  const std::string& name = source.Extended.Info.Name;
  const std::string targetName = access::GetLocalCollectionName(name);
  const logging::Logger log =
      log_.With().Str("db", database.Name()).Str("col", name).Bool("isSystem", source.Extended.Info.IsSystem).Build();
  if (access::IsBackupCollection(name)) {
    log.Debug().Msg("collection is prevented from being updated");
    return Ok();
  }

  // As in addCollection, an automatic collection skips the changes to its definition but still
  // takes part in the shard request at the end.
  if (isKeelCollection(changed.remote)) {
    log.Warn().Json("changes", changed.changes).Msg("automatic collection can not be updated");
  } else {
    log.Info().Msg("updating collection");
    // The list can be empty when the collection was reported for its indexes alone.
    if (!changed.changes.empty()) CS_CHECK(updateCollectionProperties(ctx, database, targetName, changed, log));
    if (!changed.idxAdded.empty() || !changed.idxRemoved.empty()) {
      auto collection = database.Collection(ctx, targetName);
      if (!collection) return Fail(errors::Wrap(tracked(log, collection.error()), "failed to get collection"));
      // New indexes come before removals, so a failed creation leaves the obsolete indexes in
      // place instead of a collection that has neither.
      if (Status st = ensureIndexes(ctx, collection->Database(), targetName, changed.idxAdded); !st) {
        return Fail(errors::WithStack(st.error()));
      }
      for (const InventoryIndex& wanted : changed.idxRemoved) {
        // The entry to remove is looked up in the target's own record, since the index's ID there
        // is needed for the deletion. A null result means that there is no match and nothing to
        // delete.
        auto found = changed.local.FindIndex(wanted);
        if (!found) {
          return Fail(errors::Wrapf(tracked(log, found.error()), "FindIndex failed for {}", valueText(wanted.value)));
        }
        if (*found == nullptr) continue;
        log.Info().Json("index", wanted.value).Msg("removing index");
        auto id = (*found)->GetID();
        if (!id) return Fail(errors::Wrapf(tracked(log, id.error()), "GetID failed for {}", valueText(wanted.value)));
        auto index = collection->Index(ctx, indexHandle(*id));
        if (!index) {
          // An index that has vanished since the inventory was read counts as removed, which also
          // lets the whole update be repeated after a partial failure.
          if (access::IsNotFound(index.error())) continue;
          return Fail(errors::Wrap(tracked(log, index.error()), "getting index failed"));
        }
        if (Status st = collection->DeleteIndex(ctx, index->Name); !st) {
          return Fail(errors::Wrap(tracked(log, st.error()), "index removal failed"));
        }
      }
    }
    log.Info().Msg("updated collection");
  }

  // The target's own record, so that its shard count is the one asked for.
  InventoryCollection local = changed.local;
  // The shard rules and the master work with the source's collection name, as in addCollection, so
  // the local name is turned back before the record is used.
  local.Parameters.Extended.Info.Name = access::GetOriginalCollectionName(local.Parameters.Extended.Info.Name);
  if (!access::MustSynchronizeShards(local)) {
    log.Debug().Msg("no need to synchronize shards of collection");
    return Ok();
  }
  CS_CHECK_WRAP(ensureSynchronizingShards(ctx, database.Name(), local), "ensureSynchronizingShards failed");
  return Ok();
}

// Stops the synchronization of the shards first and drops the collection afterwards. The reason
// goes into the log and has no effect on the steps; updateDatabase uses this both for obsolete
// collections and for the first half of a recreation.
Status receiveInventory::removeCollection(const Context& ctx, const v2::Database& database, const std::string& reason,
                                          const access::CollectionParameters& parameters) {
  const auto& info = parameters.Extended;
  const std::string& name = info.Info.Name;
  const std::string& db = database.Name();
  const logging::Logger log = log_.With()
                                  .Str("db", db)
                                  .Str("col", name)
                                  .Int("numberOfShards", info.NumberOfShards)
                                  .Bool("isSystem", info.Info.IsSystem)
                                  .Str("reason", reason)
                                  .Build();
  log.Info().Msg("calling master to stop synchronizing shards");
  {
    // The block makes sure that the tasks are finished before the rest runs: they hold references
    // to the logger and the names. With no shards, the group is empty and the method goes straight
    // on.
    ErrorGroup group(ctx);
    for (int64_t shard = 0; shard < info.NumberOfShards; ++shard) {
      group.Go([this, &log, &db, &name, shard](const Context& gctx) -> Status {
        // Remembers the last answer from the master, so that the final error can name the real
        // cause and not just the expired time. It stays empty if no attempt has failed, hence the
        // choice between the two errors below.
        Error last;
        // This retry is not given a context, so a cancelled group is noticed by the check of gctx
        // inside the attempt.
        Status st = retry::Retry(
            [&]() -> Status {
              Status s = master_->CancelSynchronizeShard(gctx, db, name, shard);
              if (s) return Ok();
              // The master not knowing the shard means that there is nothing to cancel, so 404
              // counts as success.
              if (syncapi::IsStatusErrorWithCode(s.error(), 404)) {
                log.Debug().Int("shardIndex", shard).Msg("shard is not configured for synchronization");
                return Ok();
              }
              last = errors::Wrapf(s.error(), "failed to cancel shard for {}+{}+{}", db, name, shard);
              // Another shard failed: no use trying this one any longer.
              if (gctx.Err()) return Fail(retry::Permanent(last));
              return Fail(last);
            },
            kCancellationTimeout);
        if (!st) return Fail(errors::Wrap(last ? last : st.error(), "cancellation timeout 1m0s exceeded"));
        return Ok();
      });
    }
    // If a cancellation fails, the collection is kept, since its shards may still be being
    // synchronized.
    if (Status st = group.Wait(); !st) return st;
  }

  // These collections lose their synchronization above but are themselves kept. Past this check
  // the source's name and the target's name are the same.
  if (name == "_graphs" || access::GetLocalCollectionName(name) != name || access::IsBackupCollection(name)) {
    log.Debug().Msg("collection is prevented from being removed");
    return Ok();
  }
  // isKeelCollection takes an inventory record, so one is made with just the parameters filled in.
  InventoryCollection record;
  record.Parameters = parameters;
  if (isKeelCollection(record)) return Ok();

  log.Info().Msg("removing collection");
  const std::string target = access::GetLocalCollectionName(name);
  auto collection = database.Collection(ctx, target);
  if (!collection) {
    // Already gone is the wanted result, so a repeated removal succeeds.
    if (access::IsNotFound(collection.error())) return Ok();
    return Fail(errors::Wrapf(tracked(log, collection.error()), "failed to fetch collection {}+{}", db, target));
  }
  v2::RemoveCollectionOptions options;
  if (info.Info.IsSystem) options.IsSystem = true;
  // The options are handed over for system collections only; for the others a null pointer leaves
  // the choice to the client's defaults.
  if (Status st = collection->RemoveWithOptions(ctx, info.Info.IsSystem ? &options : nullptr); !st) {
    return Fail(errors::Wrapf(tracked(log, st.error()), "failed to remove collection {}+{}", db, name));
  }
  return Ok();
}

// Takes the list by value because it adds a field to each entry; the caller's diff or inventory
// record stays as it was read. The first failure ends the loop, and indexes made before it remain.
Status receiveInventory::ensureIndexes(const Context& ctx, const v2::Database& database, const std::string& collection,
                                       std::vector<InventoryIndex> indexes) {
  for (InventoryIndex& index : indexes) {
    auto type = index.GetType();
    if (!type)
      return Fail(errors::Wrapf(tracked(log_, type.error()), "GetType for index {} failed", valueText(index.value)));
    if (*type == "primary") continue;
    // Set before the request, so that it is part of the definition sent and also shows in the log
    // lines and the error text.
    index.value["inBackground"] = true;
    log_.Debug().Json("index", index.value).Msg("ensure index");
    auto created = client_->EnsureIndex(ctx, database, collection, index);
    if (!created) {
      return Fail(errors::Wrapf(tracked(log_, created.error()), "failed to create index {}", valueText(index.value)));
    }
    // A success holding false means that no index was created by this call, so repeated rounds do
    // not fill the log at info level.
    if (*created) log_.Info().Json("index", index.value).Msg("index created");
  }
  return Ok();
}

}  // namespace corvanesync::inventory

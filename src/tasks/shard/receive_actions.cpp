/*
 * Turns the sender's answers about source chunks into writes and removals on the target
 * collection. The registry stores an action, publishes its request, and later routes incoming
 * envelopes to it by action ID, calling Process once an answer is complete. Comparing keys yields
 * positions to fetch, which become a further registered action, and local keys to remove. Document
 * answers end in a restore with retry, and a conflict there empties the shard and asks for a
 * restart. Outcomes travel back to the caller as an actionResult.
 */
#include "tasks/shard/receive_actions.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utils/duration.h"
#include "base/utils/random_text.h"
#include "cluster/access/errors.h"
#include "tasks/shard/receive_state_machine.h"
#include "tasks/shard/receive_wal_groups.h"

namespace corvanesync::shard {

namespace {

// With the defaults the result carries the error alone: no restart is asked for and no reason is
// given that would fail the shard.
actionResult failed(Error err, bool restartWanted = false, std::string failedReason = "") {
  return {.restartWanted = restartWanted, .failedReason = std::move(failedReason), .status = Fail(std::move(err))};
}

actionResult changed(bool dataChanged) {
  actionResult r;
  r.dataChanged = dataChanged;
  return r;
}

}  // namespace

retry::Func GetRestoreFunc(const access::Restorer& restorer, const access::Collection& col,
                           const std::vector<std::string>& keys, const std::vector<json::RawMessage>& docs,
                           std::string label, const logging::Logger& log, Clock& clock) {
  // The label is moved into the closure; everything else is held by reference and has to outlive
  // the retry.
  return [&restorer, &col, &keys, &docs, label = std::move(label), &log, &clock](const Context& ctx) -> Status {
    const MonoTime start = clock.Monotonic();
    if (Status s = restorer.RestoreDocuments(ctx, col, keys, docs); !s) {
      Error err = errors::Wrap(s.error(), fmt::format("RestoreDocuments failed for {}", label));
      if (access::IsConflict(err) || access::IsPreconditionFailed(err) || access::IsExternalStorageError(err)) {
        return Fail(retry::Permanent(std::move(err)));
      }
      log.Warn().Err(err).Int("documents", keys.size()).Msg("retrying to restore documents");
      return Fail(std::move(err));
    }
    // Measures the successful attempt alone: `start` is taken anew in each attempt, and a failed
    // one has returned above. The monotonic clock keeps changes of the wall time out of the
    // figure.
    const Duration took = clock.Monotonic() - start;
    if (took > slowRestoreDuration) {
      log.Warn().Int("documents", keys.size()).Dur("duration", took).Msg("documents have been written very slow");
    }
    return Ok();
  };
}

// `local` is taken by value because matched keys are erased from it; what is left is what the
// source chunk did not name. With local a:1, b:2, c:3 and remote a:1, b:9, d:4, the update indices
// are 1 (b changed) and 2 (d missing), and c is left over.
keysComparison compareKeys(std::map<std::string, std::string> local, const std::vector<KeyRevPair>& remote,
                           const access::KeysChunk& masterChunk, const access::KeysChunkList& masterChunks) {
  keysComparison out;
  for (std::size_t i = 0; i < remote.size(); ++i) {
    const std::string& key = remote[i][0];
    auto it = local.find(key);
    if (it == local.end()) {
      out.updateIndices.push_back(static_cast<int>(i));
      continue;
    }
    if (it->second != remote[i][1]) out.updateIndices.push_back(static_cast<int>(i));
    // Erased even when the revisions differ: the source still has the key, so the document must be
    // updated and not also listed for removal.
    local.erase(it);
  }
  // The keys left ascend (a std::map), so one pass over the source chunks
  // finds, for each, the chunk a scan from the front would stop at.
  std::size_t next = 0;
  for (auto& [key, rev] : local) {
    if (masterChunk.Compare(key) == 0) {
      out.removeDocIDs.push_back(key);
      continue;
    }
    // A key outside this chunk's range that another source chunk holds is
    // that chunk's action's to decide.
    while (next < masterChunks.size() && masterChunks[next].High < key) ++next;
    // `next` is not moved back, so the source chunks must ascend by their High key. With chunks a
    // to f and m to r, a leftover h passes the first, falls before the second and is removed; a
    // leftover n lies inside the second and is left to that chunk's action.
    if (next == masterChunks.size() || masterChunks[next].Compare(key) != 0) out.removeDocIDs.push_back(key);
  }
  return out;
}

// Has to run before entries are read by position, as `pair[0]` and `pair[1]` are used without a
// further check. Longer entries pass.
Status checkKeyRevPairs(const std::vector<KeyRevPair>& pairs, std::size_t minEntries) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].size() < minEntries) {
      return Fail(errors::Newf("key-revision entry {} has {} texts, want at least {}", i, pairs[i].size(), minEntries));
    }
  }
  return Ok();
}

// --- registry ---------------------------------------------------------------

Status actionRegistry::Add(const Context& ctx, std::unique_ptr<action> a, const logging::Logger& log) {
  // Raised even if publishing fails below, so a number is not used twice; the third action gets
  // the suffix "_3". IDs therefore differ even if their random parts are equal.
  ++idCounter_;
  const std::string actionID = fmt::format("{}_{}", utils::RandomAlphanumeric(8), idCounter_);
  a->Initialize(log.With().Str("action", actionID).Build(), actionID);
  // Taken before the pointer is moved into the map; the object itself stays where it is, so the
  // reference remains good for the publication.
  action& added = *a;
  // Stored before the request goes out, so that the answer finds its entry.
  pendingActions_[actionID].act = std::move(a);
  if (Status s = added.PublishControlMessage(ctx, actionID); !s) {
    pendingActions_.erase(actionID);
    return s;
  }
  return Ok();
}

actionResult actionRegistry::ProcessDataMessage(const Context& ctx, const queue::HeaderMessage& header) {
  if (header.ActionID.empty()) return failed(errors::Newf("empty ActionID in message of type {}", header.Type));
  auto it = pendingActions_.find(header.ActionID);
  // Clear and an action's last part both remove entries, so a late or repeated answer ends here.
  // It is reported as an error without asking for a restart.
  if (it == pendingActions_.end()) {
    return failed(errors::Newf("actionID '{}' not found in pendind actions", header.ActionID));
  }
  pendingActionState& entry = it->second;
  // The flag stays set when Process fails, so the next envelope with this ID skips collecting and
  // runs Process again on the answer already decoded.
  if (!entry.messageReceived) {
    std::shared_ptr<queue::DataBuilder> response = entry.act->GetDataResponse();
    if (header.Type != response->GetType()) {
      entry.act->GetLogger()
          .Error()
          .Int("type", header.Type)
          .Int("expected", response->GetType())
          .Msg("message of invalid type");
      return failed(errors::Newf("got message of type {}, expected type {}", header.Type, response->GetType()), true);
    }
    Result<queue::Collected> collected = entry.message.ChunkCollector(response, header);
    if (!collected) {
      return failed(errors::Wrap(collected.error(), fmt::format("failed to collect message of type: {}", header.Type)),
                    true);
    }
    // More pieces of this answer are still to come; an empty result means success with nothing
    // changed.
    if (!collected->complete) return {};
    entry.messageReceived = true;
    // Starts the next partition with an empty reassembly.
    entry.message = queue::DataMessage();
  }
  // Process may add a further action to the machine's registry while `it` and `entry` are held
  // here. Inserting into a std::map leaves iterators and references valid; a container without
  // that guarantee would break the lines below.
  actionResult result = entry.act->Process(ctx);
  if (!result.status) {
    // A failed call reports no change, whatever Process had set.
    result.dataChanged = false;
    return result;
  }
  // Erasing destroys the action and `entry`, so neither may be used afterwards; `result` is a
  // local value and survives. For an earlier partition the flag is lowered instead, so that the
  // next envelope is collected and not taken for a repeat.
  if (header.LastPart) {
    pendingActions_.erase(it);
  } else {
    entry.messageReceived = false;
  }
  // Built anew from `dataChanged`, so a restart flag or reason set without an error goes no
  // further.
  return changed(result.dataChanged);
}

// --- shared action parts ----------------------------------------------------

void chunkAction::Initialize(const logging::Logger& log, const std::string&) {
  // The ID is not needed here, because the registry has already put it into the logger it passes.
  log_ = log.With().Str("component", componentName()).Build();
}

Status chunkAction::PublishControlMessage(const Context& ctx, const std::string& actionID) {
  if (Status s = sm_.publishControl(ctx, actionID, newRequest()); !s) {
    log_.Error().Err(s.error()).Msg("Failed to publish control message");
    return Fail(errors::WithStack(s.error()));
  }
  return Ok();
}

// The pointer given back points into `target_` and is valid as long as the action lives.
Result<const chunkAction::target*> chunkAction::openTarget(const Context& ctx) {
  if (target_) return &*target_;
  Result<access::Collection> col = sm_.openCollection(ctx);
  if (!col) {
    log_.Debug().Err(col.error()).Msg("failed to open collection");
    return Fail(errors::Wrap(col.error(), "failed to open collection"));
  }
  auto restorer = sm_.deps_.getRestorer(ctx, *col);
  if (!restorer) {
    log_.Debug().Err(restorer.error()).Msg("failed to get restorer");
    return Fail(errors::Wrap(restorer.error(), "failed to get restorer"));
  }
  // Filled after both calls have succeeded, so a failure to get the restorer does not leave a
  // half-built target behind.
  return &target_.emplace(target{.col = std::move(*col), .restorer = std::move(*restorer)});
}

actionResult chunkAction::restoreDocuments(const Context& ctx, const DocumentsResponseMessage& response,
                                           bool someDocs) {
  // Documents and keys belong together by position, so unequal counts make the whole answer
  // unusable.
  if (response.Documents.size() != response.KeyRevPairs.size()) {
    return failed(errors::Newf("got message with {} documents and {} keys", response.Documents.size(),
                               response.KeyRevPairs.size()),
                  true);
  }
  // One text is enough here: the key is read and the revision, if present, is not used.
  if (Status s = checkKeyRevPairs(response.KeyRevPairs, 1); !s) return failed(s.error(), true);
  log_.Debug().Int("documents", response.Documents.size()).Msg("got message of type Documents, about to restore them");
  Result<const target*> opened = openTarget(ctx);
  if (!opened) return failed(opened.error());
  const target* t = *opened;
  std::vector<std::string> keys;
  keys.reserve(response.KeyRevPairs.size());
  for (const KeyRevPair& pair : response.KeyRevPairs) keys.push_back(pair[0]);

  // The attempt refers to `keys`, the target and the answer's documents, which all outlive the
  // retry call in this scope.
  const retry::Func attempt =
      GetRestoreFunc(*t->restorer, t->col, keys, response.Documents,
                     someDocs ? "some-documents-of-chunk" : "all-documents-of-chunk", log_, sm_.clock_);
  Status written = retry::RetryWithContext(ctx, attempt, restoreDocumentsTimeout, 1);
  if (written) {
    restoredDocsCounter().Add(static_cast<double>(keys.size()));
    // An answer with all documents counts as a change even when it is empty; an answer to an
    // update counts when it held at least one key.
    return changed(!someDocs || !keys.empty());
  }
  const Error& err = written.error();
  sm_.deps_.coordinatorStatus->Track(log_, err);
  log_.Error()
      .Err(err)
      .Int("documents", keys.size())
      .Str("timeout", utils::FormatDuration(restoreDocumentsTimeout))
      .Msg("failed to restore documents");
  // External-storage errors also take this way: they end the retry early like a conflict, but
  // emptying the shard is no answer to them. The message becomes the reason that fails the shard.
  if (!access::IsConflict(err) && !access::IsPreconditionFailed(err)) {
    return failed(err, false, err.Message());
  }
  // A conflict means the target holds documents the comparison did not
  // expect: start over on an empty shard (the collection's other shards
  // belong to other tasks).
  if (Status s = sm_.truncateShard(ctx, *t->restorer, t->col); !s) {
    const Error truncateErr = errors::Wrap(errors::WithMessage(err, s.error().Message()), "truncateAndRestart failed");
    // The shard could not be emptied, so no restart is asked for; the error names both the
    // conflict and the failed truncation.
    return failed(truncateErr, false, truncateErr.Message());
  }
  truncatedCollectionsCounter().WithLabelValues("conflict").Inc();
  // Returns the original conflict with the wish to restart, since the shard is now empty and the
  // earlier key comparison no longer describes it.
  return failed(err, true);
}

// --- compare all keys -------------------------------------------------------

actionCompareAllKeysOfChunk::actionCompareAllKeysOfChunk(receiveStateMachine& sm, access::KeysChunk masterChunk,
                                                         int masterChunkIndex, access::KeysChunkList masterChunks,
                                                         access::KeysChunkList localChunks,
                                                         std::vector<int> localChunkIndices)
    : chunkAction(sm, std::move(masterChunk), masterChunkIndex),
      masterChunks_(std::move(masterChunks)),
      localChunks_(std::move(localChunks)),
      localChunkIndices_(std::move(localChunkIndices)) {}

std::shared_ptr<queue::DataBuilder> actionCompareAllKeysOfChunk::newRequest() const {
  return chunkRequest<ChunkKeysRequestMessage>();
}

// Can be called again after a failure and goes on where it stopped. If the update was registered
// but the removal failed, the next call finds the keys checked and no update indices left, and
// repeats the removal alone.
actionResult actionCompareAllKeysOfChunk::Process(const Context& ctx) {
  // checkKeys dereferences the exchange without looking, so this check has to come first.
  if (!sm_.keyExchange_.currentKeyExchange) return failed(errors::New("no current key-exchange"), true);
  const int chunkSize = sm_.keyExchange_.remote.data.ChunkSize;
  // The local chunks are read with this same size in checkKeys; an answer made with another size
  // does not fit the comparison, so a restart is asked for.
  if (response_->ChunkSize != chunkSize) {
    return failed(errors::Newf("ChunkSize mismatch. Receiver: {}, Message: {}", chunkSize, response_->ChunkSize), true);
  }
  if (!keysChecked_) {
    if (actionResult r = checkKeys(ctx); !r.status) return r;
  }
  if (!updateIndices_.empty()) {
    log_.Debug().Msg("adding actionUpdateDocs");
    // The indices are copied and not moved, so a failed Add leaves them in place for another call.
    auto update = std::make_unique<actionUpdateDocs>(sm_, masterChunk_, masterChunkIndex_, updateIndices_);
    if (Status s = sm_.incrSyncActions_.Add(ctx, std::move(update), sm_.log_); !s) {
      return failed(errors::Wrap(s.error(), "failed to add action"));
    }
    updateIndices_.clear();
  } else {
    log_.Debug().Msg("no document updates are needed");
  }
  // Reports no change even if an update was registered: that action reports its own writes when
  // its answer arrives.
  if (removeDocIDs_.empty()) return {};
  return removeDocuments(ctx);
}

actionResult actionCompareAllKeysOfChunk::checkKeys(const Context& ctx) {
  // Two texts are needed, because compareKeys reads the key and the revision of each entry.
  if (Status s = checkKeyRevPairs(response_->KeyRevPairs, 2); !s) return failed(s.error(), true);
  const access::KeyExchange& exchange = *sm_.keyExchange_.currentKeyExchange;
  std::map<std::string, std::string> local;
  for (std::size_t i = 0; i < localChunks_.size(); ++i) {
    // The two lists run in parallel: `localChunkIndices_[i]` is the index of `localChunks_[i]`.
    Result<access::KeyRevPairs> keys =
        exchange.Keys(ctx, sm_.keyExchange_.remote.data.ChunkSize, localChunks_[i].Low, localChunkIndices_[i]);
    if (!keys) {
      sm_.deps_.dbserverStatus->Track(log_, keys.error());
      log_.Debug().Int("chunkIndex", localChunkIndices_[i]).Msg("keys failed for local chunk");
      return failed(errors::Wrap(keys.error(), "keys failed for local chunk"));
    }
    // The keys of all overlapping local chunks are gathered before comparing. Compared one local
    // chunk at a time, a source key held by the second would look missing in the first.
    for (auto& pair : *keys) local[std::move(pair[0])] = std::move(pair[1]);
  }
  keysComparison cmp = compareKeys(std::move(local), response_->KeyRevPairs, masterChunk_, masterChunks_);
  updateIndices_ = std::move(cmp.updateIndices);
  removeDocIDs_ = std::move(cmp.removeDocIDs);
  // Set last, so a failed read of any local chunk leaves it false and the next call reads them all
  // again.
  keysChecked_ = true;
  return {};
}

actionResult actionCompareAllKeysOfChunk::removeDocuments(const Context& ctx) {
  Result<const target*> opened = openTarget(ctx);
  if (!opened) return failed(opened.error());
  const target* t = *opened;
  // Each attempt may take the time-out, the whole removal twice that.
  const Duration timeout = createRemoveTimeout(removeDocIDs_.size());
  // The removal gets `attemptCtx` and not `ctx`, so that the limit of the single attempt applies
  // to it.
  Status removed = retry::RetryWithContext(
      ctx, [&](const Context& attemptCtx) { return t->restorer->RemoveDocuments(attemptCtx, t->col, removeDocIDs_); },
      2 * timeout, 2);
  if (!removed) {
    sm_.deps_.coordinatorStatus->Track(log_, removed.error());
    log_.Error().Err(removed.error()).Str("timeout", utils::FormatDuration(timeout)).Msg("failed to remove documents");
    // The reason given here fails the shard; no restart is asked for, unlike after a conflict
    // while writing.
    return failed(errors::Wrap(removed.error(), "failed to remove documents"), false, "failed to remove documents");
  }
  removedDocsCounter().Add(static_cast<double>(removeDocIDs_.size()));
  log_.Debug().Int("documents", removeDocIDs_.size()).Msg("removed documents");
  return changed(true);
}

// --- documents --------------------------------------------------------------

std::shared_ptr<queue::DataBuilder> actionAdditionOfAllDocumentsOfChunk::newRequest() const {
  return chunkRequest<AllDocumentsRequestMessage>();
}

actionResult actionAdditionOfAllDocumentsOfChunk::Process(const Context& ctx) {
  // Each partition of the answer comes through here and is written on its own.
  return restoreDocuments(ctx, *response_, false);
}

std::shared_ptr<queue::DataBuilder> actionUpdateDocs::newRequest() const {
  auto r = chunkRequest<UpdateDocsRequestMessage>();
  // Positions in the key list the sender answered with, as compareKeys found them: indices 1 and 2
  // ask for the second and third documents of that list.
  r->DocumentIndices = documentIndices_;
  return r;
}

// The flag changes the label in errors and keeps an empty answer from being reported as a change.
actionResult actionUpdateDocs::Process(const Context& ctx) { return restoreDocuments(ctx, *response_, true); }

}  // namespace corvanesync::shard

/*
 * Compares two snapshots of the synchronization state and builds the list of agency key changes
 * that carries the first over to the second. Nothing is written to the agency here; the list goes
 * back to the caller. The whole-state diff handles the cluster ID and then follows one direction,
 * incoming or outgoing, and the outgoing one goes on target by target. Each level gathers its sets
 * and deletes in a small collector bound to a parent key and hands them up to be appended.
 * Credentials and message-queue configurations pass through the caller's seal function before they
 * enter the list, and shards are compared only where the caller's change list names them.
 */
#include "master/synchronization_diff.h"

#include "master/agency_keys.h"

namespace corvanesync::syncmaster {

namespace {

using driver::agency::Key;

// Appends key changes below one parent key.
class changes {
 public:
  explicit changes(Key parent) : parent_(std::move(parent)) {}

  template <class T>
  Status set(std::initializer_list<std::string> path, const T& value) {
    // The value is converted before anything is appended, so one that can't be converted leaves
    // the list as it was.
    auto json = CS_TRY(driver::agency::ValueOf(value));
    list_.push_back(driver::agency::NewKeySet(parent_.CreateSubKey(path), std::move(json), Duration::zero()));
    return Ok();
  }
  void remove(std::initializer_list<std::string> path) {
    list_.push_back(driver::agency::NewKeyDelete(parent_.CreateSubKey(path)));
  }
  // The shards below this parent, by the shard rule.
  Status shards(const ShardsSynchronizationState& old, const ShardsSynchronizationState& latest,
                const ShardChanges& shardsChanged) {
    // When the last shards go, one set of the parent key takes the place of a delete per shard,
    // and the change list isn't consulted. With old shards 0 and 1 and none now, the result is a
    // single set of "shards"; with shard 1 still there and 0 listed as changed, it is a delete of
    // "shards/0".
    if (diffSynchronizationAreShardsErased(old, latest)) return set({"shards"}, latest);
    for (const auto& change : shardsChanged) {
      const auto* now = latest.Find(change.Index);
      // A listed shard that the latest state lacks is deleted without a look at the old state, so
      // the delete is also issued if the old state lacked it too.
      if (!now) {
        remove({"shards", change.Index});
        continue;
      }
      const auto* before = old.Find(change.Index);
      // A shard new to the state has no old entry and is written in any case. A known one is
      // written only if its persistent part differs, which keeps other changes out of the agency.
      if (before && !before->IsPersistentChanged(*now)) continue;
      CS_CHECK(set({"shards", change.Index}, *now));
    }
    return Ok();
  }
  void append(const access::KeyChangers& more) { list_.insert(list_.end(), more.begin(), more.end()); }
  // Moves the list out, so this is the collector's last use.
  access::KeyChangers take() { return std::move(list_); }

 private:
  const Key parent_;
  access::KeyChangers list_;
};

const Key& incomingKey() {
  // Built on the first call, not during static initialization, so the parent key is not read
  // before it is needed.
  static const Key key = synchronizationStateKey.CreateSubKey({"incoming"});
  return key;
}

const Key& targetsKey() {
  static const Key key = synchronizationStateKey.CreateSubKey({"outgoing", "targets"});
  return key;
}

}  // namespace

bool diffSynchronizationAreShardsErased(const ShardsSynchronizationState& old,
                                        const ShardsSynchronizationState& latest) {
  return latest.IsEmpty() && !old.IsEmpty();
}

Result<access::KeyChangers> diffSynchronizationStates(const SynchronizationState& old,
                                                      const SynchronizationState& latest,
                                                      const ShardChanges& shardsChanged, bool incoming,
                                                      const sealSecretFunc& seal) {
  changes out(synchronizationStateKey);
  if (old.ClusterID != latest.ClusterID) CS_CHECK(out.set({"cluster-id"}, latest.ClusterID));
  // Only the chosen direction is compared; a difference in the other one yields no key change.
  out.append(incoming ? CS_TRY(diffSynchronizationStatesIncoming(old.Incoming, latest.Incoming, shardsChanged, seal))
                      : CS_TRY(diffSynchronizationStatesOutgoing(old.Outgoing.Targets, latest.Outgoing.Targets,
                                                                 shardsChanged, seal)));
  return out.take();
}

Result<access::KeyChangers> diffSynchronizationStatesIncoming(const IncomingSynchronizationState& old,
                                                              const IncomingSynchronizationState& latest,
                                                              const ShardChanges& shardsChanged,
                                                              const sealSecretFunc& seal) {
  changes out(incomingKey());
  if (!old.Source.Equals(latest.Source)) CS_CHECK(out.set({"source"}, latest.Source));
  // The token alone is no new identity.
  const auto &a = old.Authentication, &b = latest.Authentication;
  // A change in any one of the three rewrites the authentication key as a whole.
  if (a.ClientCertificate != b.ClientCertificate || a.ClientKey != b.ClientKey || a.CACertificate != b.CACertificate) {
    CS_CHECK(out.set({"authentication"}, CS_TRY(sealedIncomingAuthentication(b, latest.Source, seal))));
  }
  if (old.Status != latest.Status) CS_CHECK(out.set({"state"}, latest.Status));
  if (old.Cancellation != latest.Cancellation) CS_CHECK(out.set({"cancellation"}, latest.Cancellation));
  if (old.SourceChannelPrefix != latest.SourceChannelPrefix) {
    CS_CHECK(out.set({"source-channel-prefix"}, latest.SourceChannelPrefix));
  }
  if (old.TargetChannelPrefix != latest.TargetChannelPrefix) {
    CS_CHECK(out.set({"target-channel-prefix"}, latest.TargetChannelPrefix));
  }
  if (old.TotalShardsCount != latest.TotalShardsCount) {
    CS_CHECK(out.set({"total-shards-count"}, latest.TotalShardsCount));
  }
  if (!old.RemoteMessageQueueConfig.Equals(latest.RemoteMessageQueueConfig)) {
    CS_CHECK(
        out.set({"remote-mq-config"}, CS_TRY(sealedRemoteMessageQueueConfig(latest.RemoteMessageQueueConfig, seal))));
  }
  CS_CHECK(out.shards(old.Shards, latest.Shards, shardsChanged));
  return out.take();
}

Result<access::KeyChangers> diffSynchronizationStatesOutgoing(const OutgoingsSynchronizationState& old,
                                                              const OutgoingsSynchronizationState& latest,
                                                              const ShardChanges& shardsChanged,
                                                              const sealSecretFunc& seal) {
  static const OutgoingsSynchronizationState::value_type none;
  // A missing target map counts as an empty one: if the old map held A and the latest is missing,
  // A is deleted.
  const auto& before = old ? *old : none;
  const auto& after = latest ? *latest : none;
  changes out(targetsKey());
  for (const auto& [id, target] : before) {
    if (!after.contains(id)) out.remove({id});
  }
  // Going from targets A and B to B and C gives a delete of A, a field-by-field diff of B and a
  // full, sealed set of C.
  for (const auto& [id, target] : after) {
    auto it = before.find(id);
    if (it == before.end()) {
      CS_CHECK(out.set({id}, CS_TRY(sealedTarget(target, seal))));
    } else {
      out.append(CS_TRY(diffSynchronizationStatesOutgoingTarget(it->second, target, shardsChanged, seal)));
    }
  }
  return out.take();
}

Result<access::KeyChangers> diffSynchronizationStatesOutgoingTarget(const OutgoingSynchronizationState& old,
                                                                    const OutgoingSynchronizationState& latest,
                                                                    const ShardChanges& shardsChanged,
                                                                    const sealSecretFunc& seal) {
  // Another inventory channel: a new synchronization under the same ID,
  // set whole as a new target is, keeping nothing of the one it replaces.
  if (old.Channels.Inventory != latest.Channels.Inventory) {
    // The collector sits on the parent of all targets, because the key being set is the target's
    // own. The single set stands alone: field changes beside it would be redundant.
    changes whole(targetsKey());
    CS_CHECK(whole.set({latest.ID}, CS_TRY(sealedTarget(latest, seal))));
    return whole.take();
  }
  // Keys here come from the target's ID, while the caller adds and removes targets by map key, so
  // the two must be the same string for every entry.
  changes out(targetsKey().CreateSubKey({latest.ID}));
  if (!old.Target.Equals(latest.Target)) CS_CHECK(out.set({"target"}, latest.Target));
  if (!old.MessageQueueConfig.Equals(latest.MessageQueueConfig)) {
    CS_CHECK(
        out.set({"mq-config"}, CS_TRY(sealedTargetMessageQueueConfig(latest.ID, latest.MessageQueueConfig, seal))));
  }
  if (!SameTime(old.ClientTokenExpiresAt, latest.ClientTokenExpiresAt)) {
    CS_CHECK(out.set({"client-token-expires-at"}, latest.ClientTokenExpiresAt));
  }
  if (old.Status != latest.Status) CS_CHECK(out.set({"state"}, latest.Status));
  if (old.SourceServerMode != latest.SourceServerMode) {
    CS_CHECK(out.set({"source_server_mode"}, latest.SourceServerMode));
  }
  if (old.ActiveBarrier != latest.ActiveBarrier) CS_CHECK(out.set({"active_barrier"}, latest.ActiveBarrier));
  // Each target gets the same change list and looks the indexes up in its own shards.
  CS_CHECK(out.shards(old.Shards, latest.Shards, shardsChanged));
  return out.take();
}

}  // namespace corvanesync::syncmaster

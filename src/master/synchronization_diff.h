// The key changes that bring the stored synchronization state from `old` to
// `latest`: only the sub-keys whose stored values differ are set (or
// deleted), below synchronizationStateKey, so that an update writes a few
// small values in one transaction instead of the whole record. Each JSON
// key of the stored form (synchronization_state.h) is an agency key too:
//
//   cluster-id
//   incoming/{source, authentication, state, cancellation,
//             source-channel-prefix, target-channel-prefix,
//             total-shards-count, remote-mq-config, shards[/<shard key>]}
//   outgoing/targets/<ID>[/{target, channels, mq-config,
//             client-token-expires-at, state, source_server_mode,
//             active_barrier, shards[/<shard key>]}]
//
// Shard entries are compared only for the keys in `shardsChanged`; a shard
// map that lost its last entry is set whole ({} or null) instead. Fields
// that are not stored are never compared, nor is "structureVersion", nor the
// incoming request's force flag or its client token alone (the same
// identity as SynchronizationRequest::IsSame). The values written carry
// their secrets sealed by `seal` (synchronization_secrets.h); the
// comparison is of the plain records. Pure functions but for `seal`; the
// failures are seal's and a value that cannot be written as JSON (a time
// outside the years 0..9999).
#pragma once

#include "cluster/access/agency_write.h"
#include "master/synchronization_secrets.h"
#include "master/synchronization_state.h"

namespace corvanesync::syncmaster {

// The cluster ID, then the incoming part (`incoming`) or the outgoing one.
Result<access::KeyChangers> diffSynchronizationStates(const SynchronizationState& old,
                                                      const SynchronizationState& latest,
                                                      const ShardChanges& shardsChanged, bool incoming,
                                                      const sealSecretFunc& seal);

Result<access::KeyChangers> diffSynchronizationStatesIncoming(const IncomingSynchronizationState& old,
                                                              const IncomingSynchronizationState& latest,
                                                              const ShardChanges& shardsChanged,
                                                              const sealSecretFunc& seal);

// Every removed target is deleted before any target is set; a new target,
// or a new synchronization under a known ID (another inventory channel),
// is set whole. The same shardsChanged applies to every target that
// existed before (a key another target lacks yields a harmless delete).
Result<access::KeyChangers> diffSynchronizationStatesOutgoing(const OutgoingsSynchronizationState& old,
                                                              const OutgoingsSynchronizationState& latest,
                                                              const ShardChanges& shardsChanged,
                                                              const sealSecretFunc& seal);

Result<access::KeyChangers> diffSynchronizationStatesOutgoingTarget(const OutgoingSynchronizationState& old,
                                                                    const OutgoingSynchronizationState& latest,
                                                                    const ShardChanges& shardsChanged,
                                                                    const sealSecretFunc& seal);

// `latest` holds no shard while `old` held one.
bool diffSynchronizationAreShardsErased(const ShardsSynchronizationState& old,
                                        const ShardsSynchronizationState& latest);

}  // namespace corvanesync::syncmaster

// Which collections take part in a synchronization: user collections do,
// except the keel graph's edge collections (the database maintains them
// itself); system collections only when SystemCollectionThatRequireSync
// names them or they carry a keel prefix, never a backup collection. A
// pure function, safe from any thread.
#pragma once

#include "cluster/access/inventory.h"

namespace corvanesync::access {

// Whether the collection's shards are synchronized.
bool MustSynchronizeShards(const InventoryCollection& collection);

}  // namespace corvanesync::access

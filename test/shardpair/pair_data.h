// The documents of a shard pair's simulated clusters, written and read
// straight in a cluster's document store (every change also goes to the
// DB servers' write-ahead logs, where a sender reads it).
//
// Thread-safe, as the store is.
#pragma once

#include <map>
#include <string>

#include "base/errors/error.h"
#include "fakecluster/fakecluster.h"

namespace corvanesync::shardpair {

// Creates the database (when missing) and its collection of one shard.
Status CreateShardCollection(fakecluster::Cluster& cluster, const std::string& database, const std::string& collection);

// Writes {"_key": "<prefix><i>", "n": i, "pad": <padding bytes>} for i in
// [from, to) with `op` (insert, replace or remove; a removal sends keys
// only), in one request. The first failed document fails it.
Status WriteDocuments(fakecluster::Cluster& cluster, const std::string& database, const std::string& collection,
                      fakecluster::WriteOp op, const std::string& prefix, int from, int to, size_t padding = 0);

// Switches the cluster to read-only as the database does: its server mode
// and the agency's flag, whose change the cluster service hears at once.
void SwitchToReadOnly(fakecluster::Cluster& cluster);

// Key -> revision of every document of the collection.
std::map<std::string, std::string> KeyRevisions(fakecluster::Cluster& cluster, const std::string& database,
                                                const std::string& collection);

}  // namespace corvanesync::shardpair

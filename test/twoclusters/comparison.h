// Whether a synchronization made the target equal to the source, read
// straight from both simulated clusters' stores and through the target
// master's checksum routes.
//
// Documents are compared key by key and body by body: every member but
// "_id" (which names the collection), so revisions too. The source's
// "_jobs" and "_queues" are held by the target as "_jobsbackup" and
// "_queuesbackup". With the root user excluded, the target's root user is
// its own and is left out of the comparison.
//
// Thread-safe, as the stores are.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/runtime/context.h"
#include "fakecluster/fakecluster.h"
#include "syncapi/peer_api.h"
#include "twoclusters/sample_data.h"

namespace corvanesync::twoclusters {

struct DocumentCounts {
  // Documents of the source's synchronized collections.
  size_t source = 0;
  // Of those, the ones the target holds alike.
  size_t equal = 0;
  // Documents of the target the source does not have.
  size_t surplus = 0;
  bool Converged() const { return equal == source && surplus == 0; }
};

// The counts over `collections` (default: every sample collection).
DocumentCounts CountDocuments(fakecluster::Cluster& source, fakecluster::Cluster& target, bool excludeRootUser,
                              const std::vector<SampleCollection>& collections = SampleCollections());

// One line per difference ("shop/orders: key orders-3 differs: ..."),
// at most `limit`; empty when the collections are alike.
std::vector<std::string> DocumentDifferences(fakecluster::Cluster& source, fakecluster::Cluster& target,
                                             bool excludeRootUser,
                                             const std::vector<SampleCollection>& collections = SampleCollections(),
                                             size_t limit = 10);

// Asks the target's masters for the checksums of every shard and every
// collection's indexes of `collections` (not of those the target keeps
// under a backup name, whose index IDs name the backup), and of every
// view of `views` (database and name): one line per answer that is not a
// pair of equal checksums (the target's and the source's), or that failed.
std::vector<std::string> ChecksumDifferences(
    const Context& ctx, syncapi::MasterAPI& target,
    const std::vector<SampleCollection>& collections = SampleCollections(),
    const std::vector<std::pair<std::string, std::string>>& views = SampleViews());

}  // namespace corvanesync::twoclusters

// The sample data of a two-cluster synchronization, written straight into
// the simulated clusters' stores (every change also goes to the DB
// servers' write-ahead logs, where the source's tasks read it):
//
//   "shop"     "orders" (3 shards, an index on "n"), "customers" (2 shards),
//              the view "shop_view"
//   "crm"      "contacts" (2 shards, an index on "n"), "notes" (2 shards),
//              the view "crm_view"
//   "_system"  "_users" (the users "root", "alice", "bob"), "_jobs" and
//              "_queues" (system collections a target keeps under backup
//              names), one shard each
//
// The target starts with a root user of its own and a stale "_jobs"
// document, which the synchronization's preparation clears.
//
// Thread-safe, as the stores are.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors/error.h"
#include "fakecluster/fakecluster.h"

namespace corvanesync::twoclusters {

struct SampleCollection {
  std::string database;
  std::string name;
  int shards = 1;
};

// Every collection of the sample, the ordinary ones first.
const std::vector<SampleCollection>& SampleCollections();
// The ordinary collections of the sample (no system collection).
std::vector<SampleCollection> OrdinaryCollections();
// The views of the sample: database and name.
const std::vector<std::pair<std::string, std::string>>& SampleViews();
// The sum of the sample collections' shards.
int SampleShardCount();

// The users' documents of the source; "root" first.
std::vector<nlohmann::json> SourceUsers();
// The target's own root user, which a synchronization that excludes the
// root user leaves alone.
nlohmann::json TargetRootUser();

// Fills the source: the databases, collections, indexes and views above,
// `documents` documents in every ordinary collection ("<collection>-<i>"),
// the users, and a few documents in "_jobs" and "_queues".
Status SeedSource(fakecluster::Cluster& source, int documents);
// The target's own "_users" (its root user) and a stale "_jobs" document.
Status SeedTarget(fakecluster::Cluster& target);

}  // namespace corvanesync::twoclusters

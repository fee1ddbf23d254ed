/*
 * Collects checksums in a tree of maps and tells whether those gathered for one shard, collection
 * or view agree. The Add operations create missing levels as they descend, and Merge is built on
 * them, so both follow the same rules. The queries go through the const lookup, which creates
 * nothing, and they return copies that later additions do not change.
 */
#include "syncapi/checksums.h"

#include <algorithm>

namespace corvanesync::syncapi {

namespace {

template <class T>
bool AllEqualFirst(const std::vector<T>& list) {
  // For an empty list the lambda is never called, so front() is not evaluated and the answer is
  // true.
  return std::all_of(list.begin(), list.end(), [&](const T& e) { return e == list.front(); });
}

// `list` must not be `to` itself, since vector::insert does not allow a range from its own target.
// A response must therefore not be merged into itself.
template <class T>
void Append(std::vector<T>& to, const std::vector<T>& list) {
  to.insert(to.end(), list.begin(), list.end());
}

}  // namespace

// Finds or creates the collection's entry and makes sure that its shard map exists, so callers may
// dereference Shards at once. The reference stays valid while other entries are added, because
// std::map does not move its elements.
CollectionChecksum& ChecksumSynchronizationResponse::Collection(const std::string& db, const std::string& collection) {
  if (!Databases) Databases.emplace();
  CollectionChecksum& c = (*Databases)[db].Collections[collection];
  if (!c.Shards) c.Shards.emplace();
  return c;
}

const DatabaseChecksum* ChecksumSynchronizationResponse::Database(const std::string& db) const {
  if (!Databases) return nullptr;
  auto it = Databases->find(db);
  return it == Databases->end() ? nullptr : &it->second;
}

void ChecksumSynchronizationResponse::AddShardsChecksums(const std::string& db, const std::string& collection,
                                                         int shardIndex, const std::vector<ShardChecksum>& list) {
  // Returns before Collection is called, as that call would leave an entry behind even with
  // nothing to add.
  if (list.empty()) return;
  Append((*Collection(db, collection).Shards)[shardIndex], list);
}

void ChecksumSynchronizationResponse::AddIndexesChecksums(const std::string& db, const std::string& collection,
                                                          const std::vector<std::string>& list) {
  if (list.empty()) return;
  Append(Collection(db, collection).Indexes, list);
}

void ChecksumSynchronizationResponse::AddViewChecksums(const std::string& db, const std::string& view,
                                                       const std::vector<std::string>& list) {
  if (list.empty()) return;
  if (!Databases) Databases.emplace();
  Append((*Databases)[db].Views[view].Checksums, list);
}

// Lists of `other` go after those already here: "a" merged with "b" gives "a", "b", which no
// longer agree. Entries of `other` that hold only empty lists are not carried over.
void ChecksumSynchronizationResponse::Merge(const ChecksumSynchronizationResponse& other) {
  if (!other.Databases) return;
  for (const auto& [db, d] : *other.Databases) {
    for (const auto& [view, v] : d.Views) AddViewChecksums(db, view, v.Checksums);
    for (const auto& [name, c] : d.Collections) {
      AddIndexesChecksums(db, name, c.Indexes);
      // A null shard map is skipped, but if index checksums were added just above, the collection
      // here already has an empty one.
      if (!c.Shards) continue;
      for (const auto& [index, list] : *c.Shards) AddShardsChecksums(db, name, index, list);
    }
  }
}

std::vector<ShardChecksum> ChecksumSynchronizationResponse::GetChecksums(const std::string& db,
                                                                         const std::string& collection,
                                                                         int shardIndex) const {
  const DatabaseChecksum* d = Database(db);
  if (d == nullptr) return {};
  auto c = d->Collections.find(collection);
  if (c == d->Collections.end() || !c->second.Shards) return {};
  auto s = c->second.Shards->find(shardIndex);
  return s == c->second.Shards->end() ? std::vector<ShardChecksum>{} : s->second;
}

bool ChecksumSynchronizationResponse::AreShardsTheSame(const std::string& db, const std::string& collection,
                                                       int shardIndex) const {
  // "a", "a" gives true and "a", "b" false. A shard without any report also gives true, so a
  // caller that needs evidence must look at GetChecksums too.
  return AllEqualFirst(GetChecksums(db, collection, shardIndex));
}

// The flag alone cannot tell agreement from absence; only a non-empty list shows that something
// was compared.
std::pair<std::vector<std::string>, bool> ChecksumSynchronizationResponse::GetIndexesChecksum(
    const std::string& db, const std::string& collection) const {
  const DatabaseChecksum* d = Database(db);
  if (d == nullptr) return {{}, true};
  auto c = d->Collections.find(collection);
  if (c == d->Collections.end()) return {{}, true};
  return {c->second.Indexes, AllEqualFirst(c->second.Indexes)};
}

std::pair<std::vector<std::string>, bool> ChecksumSynchronizationResponse::GetViewChecksum(
    const std::string& db, const std::string& view) const {
  const DatabaseChecksum* d = Database(db);
  if (d == nullptr) return {{}, true};
  auto v = d->Views.find(view);
  if (v == d->Views.end()) return {{}, true};
  // Order does not affect the flag, but the list keeps the order in which the checksums were
  // added.
  return {v->second.Checksums, AllEqualFirst(v->second.Checksums)};
}

}  // namespace corvanesync::syncapi

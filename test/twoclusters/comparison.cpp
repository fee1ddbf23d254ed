#include "twoclusters/comparison.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvanesync::twoclusters {

namespace {

// Where a target keeps a source collection: the two system collections
// that a running target must not execute are held under backup names.
std::string TargetCollectionName(const std::string& name) {
  if (name == "_jobs") return "_jobsbackup";
  if (name == "_queues") return "_queuesbackup";
  return name;
}

bool LeftOut(const SampleCollection& c, const std::string& key, bool excludeRootUser) {
  return excludeRootUser && c.database == "_system" && c.name == "_users" && key == "root";
}

// Key -> the document's text; empty for a missing collection.
std::map<std::string, std::string> DocumentTexts(fakecluster::Cluster& cluster, const std::string& database,
                                                 const std::string& collection) {
  std::map<std::string, std::string> out;
  auto docs = cluster.documents().Documents(database, collection);
  if (!docs) return out;
  for (const auto& d : *docs) out.emplace(d.key, d.text.View());
  return out;
}

// The document without "_id" (which names the collection).
nlohmann::json Comparable(const std::string& text) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_object()) parsed.erase("_id");
  return parsed;
}

// The same text (mostly, as the target writes what the source sent), or
// the same members but "_id".
bool Alike(const std::string& ours, const std::string& theirs) {
  return ours == theirs || Comparable(ours) == Comparable(theirs);
}

// Calls `visit(collection, key, source text or null, target text or null)`
// for every key of either side.
template <class Visit>
void EachDocumentPair(fakecluster::Cluster& source, fakecluster::Cluster& target, bool excludeRootUser,
                      const std::vector<SampleCollection>& collections, Visit visit) {
  for (const auto& c : collections) {
    const auto ours = DocumentTexts(source, c.database, c.name);
    const auto theirs = DocumentTexts(target, c.database, TargetCollectionName(c.name));
    for (const auto& [key, doc] : ours) {
      if (LeftOut(c, key, excludeRootUser)) continue;
      auto it = theirs.find(key);
      visit(c, key, &doc, it == theirs.end() ? nullptr : &it->second);
    }
    for (const auto& [key, doc] : theirs) {
      if (!LeftOut(c, key, excludeRootUser) && !ours.contains(key)) visit(c, key, nullptr, &doc);
    }
  }
}

}  // namespace

DocumentCounts CountDocuments(fakecluster::Cluster& source, fakecluster::Cluster& target, bool excludeRootUser,
                              const std::vector<SampleCollection>& collections) {
  DocumentCounts counts;
  EachDocumentPair(
      source, target, excludeRootUser, collections,
      [&](const SampleCollection&, const std::string&, const std::string* ours, const std::string* theirs) {
        if (!ours) {
          ++counts.surplus;
          return;
        }
        ++counts.source;
        if (theirs && Alike(*ours, *theirs)) ++counts.equal;
      });
  return counts;
}

std::vector<std::string> DocumentDifferences(fakecluster::Cluster& source, fakecluster::Cluster& target,
                                             bool excludeRootUser, const std::vector<SampleCollection>& collections,
                                             size_t limit) {
  std::vector<std::string> out;
  EachDocumentPair(
      source, target, excludeRootUser, collections,
      [&](const SampleCollection& c, const std::string& key, const std::string* ours, const std::string* theirs) {
        if (out.size() >= limit || (ours && theirs && Alike(*ours, *theirs))) return;
        const std::string where = fmt::format("{}/{}: key {}", c.database, c.name, key);
        if (!theirs) {
          out.push_back(where + " is missing in the target");
        } else if (!ours) {
          out.push_back(where + " is in the target only");
        } else {
          out.push_back(fmt::format("{} differs: source {}, target {}", where, *ours, *theirs));
        }
      });
  return out;
}

std::vector<std::string> ChecksumDifferences(const Context& ctx, syncapi::MasterAPI& target,
                                             const std::vector<SampleCollection>& collections,
                                             const std::vector<std::pair<std::string, std::string>>& views) {
  std::vector<std::string> out;
  // A pair: the target's checksum first, then the source's.
  const auto pairDifference = [&](const std::string& what, size_t size, bool same) {
    if (size != 2 || !same) out.push_back(fmt::format("{}: {} checksums, equal: {}", what, size, same));
  };
  for (const auto& c : collections) {
    for (int shard = 0; shard < c.shards; ++shard) {
      const std::string what = fmt::format("shard {}/{}/{}", c.database, c.name, shard);
      auto answer = target.GetChecksumShardSynchronization(ctx, c.database, c.name, shard, {});
      if (!answer) {
        out.push_back(what + ": " + answer.error().Message());
        continue;
      }
      pairDifference(what, answer->GetChecksums(c.database, c.name, shard).size(),
                     answer->AreShardsTheSame(c.database, c.name, shard));
    }
    // A target's backup collection has its own index IDs ("_jobsbackup/0"
    // where the source has "_jobs/0"), which the index checksum covers:
    // such collections are compared by their documents alone.
    if (TargetCollectionName(c.name) != c.name) continue;
    const std::string what = fmt::format("indexes of {}/{}", c.database, c.name);
    auto answer = target.GetChecksumIndexesSynchronization(ctx, c.database, c.name, {});
    if (!answer) {
      out.push_back(what + ": " + answer.error().Message());
      continue;
    }
    const auto [list, same] = answer->GetIndexesChecksum(c.database, c.name);
    pairDifference(what, list.size(), same);
  }
  for (const auto& [database, view] : views) {
    const std::string what = fmt::format("view {}/{}", database, view);
    auto answer = target.GetChecksumViewSynchronization(ctx, database, view, {});
    if (!answer) {
      out.push_back(what + ": " + answer.error().Message());
      continue;
    }
    const auto [list, same] = answer->GetViewChecksum(database, view);
    pairDifference(what, list.size(), same);
  }
  return out;
}

}  // namespace corvanesync::twoclusters

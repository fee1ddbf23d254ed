// The system collections that take part in a synchronization (the tables
// below; the rule is MustSynchronizeShards, must_synchronize.h), and the
// names they are received under: "_jobs" and "_queues" go into backup
// collections and are copied into place afterwards. Also the test
// for the root user's document and the ordering key of a search-alias
// view's index entries. Fixed tables and pure functions: safe from any
// thread.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/error.h"

namespace corvanesync::access {

inline constexpr std::array<std::string_view, 8> SystemCollectionThatRequireSync = {
    "_analyzers", "_appbundles", "_apps", "_tqlfunctions", "_graphs", "_jobs", "_queues", "_users"};
inline constexpr std::array<std::string_view, 2> keelGraphCollectionPrefixesThatRequireSync = {"_local_", "_to_"};
// Collections named with one of these are written through the collection
// of the name without it; looked at in this order.
inline constexpr std::array<std::string_view, 3> keelGraphCollectionPrefixes = {"_local_", "_to_", "_from_"};
// The collection's own name -> the backup name it is received under.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> systemCollectionThatRequireRename = {{
    {"_jobs", "_jobsbackup"},
    {"_queues", "_queuesbackup"},
}};

// The local name a source collection is received under.
std::string GetLocalCollectionName(std::string_view name);
// The source name of a local (possibly backup) collection.
std::string GetOriginalCollectionName(std::string_view name);
bool IsBackupCollection(std::string_view name);
// No view is renamed: the name itself.
std::string GetLocalViewName(std::string_view name);

// Whether a users-collection document is the root user's; an error when
// it is no object, has no "user" or that is no text (the document shown
// in the error with its "authData" masked).
Result<bool> IsRootUserDocument(const nlohmann::json& doc);

// One index entry of a search-alias view: an object of JSON values.
struct searchAliasViewIndex {
  nlohmann::json entry;
  // "key:value" per member (a text as it is, other values as JSON),
  // sorted byte-wise and joined with "_": equal entries give equal keys
  // whatever their member order.
  std::string String() const;
};

}  // namespace corvanesync::access

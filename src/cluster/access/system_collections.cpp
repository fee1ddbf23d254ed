/*
 * Translates collection names between their original and their local form through one rename
 * table, and reads user documents and view index entries given as JSON. The two name lookups scan
 * the same table in opposite directions and return a name that is not in it unchanged. Checking a
 * user document reports a wrong shape as an error, so that it is not mistaken for a user other
 * than root.
 */
#include "cluster/access/system_collections.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

namespace corvanesync::access {
namespace {

std::string ValueText(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A user document as error texts show it: the password hashes under
// "authData", at any depth, are replaced, since errors reach the logs.
nlohmann::json WithoutAuthData(nlohmann::json doc) {
  if (doc.is_object()) {
    // The whole value under the key is replaced whatever its type, so nothing below it is visited;
    // other values are searched recursively.
    for (auto& [key, value] : doc.items()) value = key == "authData" ? nlohmann::json("***") : WithoutAuthData(value);
  } else if (doc.is_array()) {
    for (auto& value : doc) value = WithoutAuthData(value);
  }
  return doc;
}

}  // namespace

std::string GetLocalCollectionName(std::string_view name) {
  for (const auto& [original, backup] : systemCollectionThatRequireRename) {
    if (name == original) return std::string(backup);
  }
  return std::string(name);
}

std::string GetOriginalCollectionName(std::string_view name) {
  for (const auto& [original, backup] : systemCollectionThatRequireRename) {
    if (name == backup) return std::string(original);
  }
  return std::string(name);
}

// Only a name from the table's backup side changes in the lookup, so a difference identifies it.
bool IsBackupCollection(std::string_view name) { return GetOriginalCollectionName(name) != name; }

std::string GetLocalViewName(std::string_view name) { return std::string(name); }

Result<bool> IsRootUserDocument(const nlohmann::json& doc) {
  if (!doc.is_object()) {
    return Fail(errors::Newf("user document can not be casted to map: {}", WithoutAuthData(doc).dump()));
  }
  const auto user = doc.find("user");
  if (user == doc.end()) {
    return Fail(errors::Newf("user document has no '{}' field: {}", "user", WithoutAuthData(doc).dump()));
  }
  if (!user->is_string()) return Fail(errors::Newf("user '{}' field is not a string: {}", "user", user->dump()));
  return user->get_ref<const std::string&>() == "root";
}

std::string searchAliasViewIndex::String() const {
  std::vector<std::string> parts;
  if (entry.is_object()) {
    for (const auto& [key, value] : entry.items()) parts.push_back(fmt::format("{}:{}", key, ValueText(value)));
  }
  // Sorting makes the text independent of the order of the fields: a collection "c" with an index
  // "i" gives "collection:c_index:i". An entry that is no object gives an empty text.
  std::sort(parts.begin(), parts.end());
  return fmt::format("{}", fmt::join(parts, "_"));
}

}  // namespace corvanesync::access

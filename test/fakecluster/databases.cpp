/*
 * Keeps the simulated cluster's databases by name behind a reader-writer lock: lookups share it,
 * Create and Drop hold it alone. "_system" exists from construction on; Create cannot add it, as a
 * leading underscore is refused, and Drop answers 403. Callers get copies, which stay valid after
 * a drop.
 */
#include "fakecluster/databases.h"

#include <cctype>
#include <mutex>

namespace corvanesync::fakecluster {

bool IsValidDatabaseName(std::string_view name) {
  // The limit counts bytes, not characters: 33 two-byte UTF-8 letters make 66 and are refused.
  if (name.empty() || name.size() > 64) return false;
  if (std::isdigit(static_cast<unsigned char>(name[0])) || name[0] == '_') return false;
  for (char c : name) {
    // Without the cast, bytes from 128 up could be negative where char is signed and be refused as
    // control characters.
    if (c == '/' || c == ':' || static_cast<unsigned char>(c) < 32) return false;
  }
  return true;
}

DatabaseStore::DatabaseStore() { databases_.emplace("_system", DatabaseRecord{"_system", "1"}); }

bool DatabaseStore::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return databases_.contains(name);
}

std::optional<DatabaseRecord> DatabaseStore::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = databases_.find(name);
  if (it == databases_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> DatabaseStore::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, db] : databases_) out.push_back(name);
  return out;
}

ApiResult<DatabaseRecord> DatabaseStore::Create(const std::string& name) {
  if (!IsValidDatabaseName(name)) return ApiFail(400, kErrDatabaseNameInvalid, "database name invalid");
  std::unique_lock lock(mu_);
  // Checked under the same exclusive lock as the insert, so of two simultaneous creates one gets
  // 409.
  if (databases_.contains(name)) return ApiFail(409, kErrDuplicateName, "duplicate database name '" + name + "'");
  DatabaseRecord db{name, std::to_string(next_id_++)};
  databases_.emplace(name, db);
  return db;
}

ApiResult<void> DatabaseStore::Drop(const std::string& name) {
  std::unique_lock lock(mu_);
  if (name == "_system") return ApiFail(403, kErrForbidden, "cannot drop the system database");
  if (databases_.erase(name) == 0) return ApiFail(404, kErrDatabaseNotFound, "database not found");
  return {};
}

}  // namespace corvanesync::fakecluster

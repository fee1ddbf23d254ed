/*
 * Keeps the cluster's databases, users, mode, log and shutdown counts in memory behind one
 * shared_mutex. Lookups take the lock shared and return copies, so nothing a caller holds points
 * into the maps; changes take it exclusively. Creating a database and creating, changing or
 * removing a user test the read-only mode under the same lock that makes the change, so the mode
 * cannot switch in between. Refusals come back as ApiFail values holding an HTTP status and an
 * error number. The grant lookups run from the narrowest entry to the widest and end in "none".
 */
#include "fakecluster/store.h"

#include <cctype>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace corvanesync::fakecluster {

bool IsValidDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // The cast matters: isdigit is undefined for a negative char, which a byte of a UTF-8 name can
  // be. The length limit above likewise counts bytes, not characters.
  if (std::isdigit(static_cast<unsigned char>(name[0])) || name[0] == '_') return false;
  for (char c : name) {
    // Without the cast, bytes from 128 up would be negative where char is signed, count as below
    // 32, and make every non-ASCII name invalid.
    if (c == '/' || c == ':' || static_cast<unsigned char>(c) < 32) return false;
  }
  return true;
}

Store::Store(Clock& clock, const std::vector<UserSpec>& users) : clock_(clock) {
  // Inserted directly, since CreateDatabase refuses a leading underscore. Its ID stays clear of
  // the created ones, which count up from 10000.
  databases_.emplace("_system", DatabaseRecord{"_system", "1"});
  for (const auto& user : users) {
    UserRecord u{.name = user.name, .password = user.password, .active = user.active, .db_grants = user.grants};
    // When two specs share a name, emplace keeps the first. Collection grants start empty, so
    // these users' collection access follows their database grants until UpdateUser adds some.
    users_.emplace(user.name, std::move(u));
  }
  log_levels_ = {{"general", "INFO"}, {"agency", "INFO"}, {"requests", "INFO"}, {"replication", "WARNING"}};
}

bool Store::HasDatabase(std::string_view name) const {
  std::shared_lock lock(mu_);
  return databases_.contains(name);
}

std::optional<DatabaseRecord> Store::Database(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = databases_.find(name);
  if (it == databases_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Store::DatabaseNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, db] : databases_) out.push_back(name);
  return out;
}

ApiResult<DatabaseRecord> Store::CreateDatabase(const std::string& name) {
  if (!IsValidDatabaseName(name)) return ApiFail(400, kErrDatabaseNameInvalid, "database name invalid");
  std::unique_lock lock(mu_);
  // Tested before the duplicate check: in read-only mode an existing name gets 403, not 409. A
  // refused call uses up no ID.
  if (mode_ == "readonly") return ApiFail(403, kErrReadOnly, "server is in read-only mode");
  if (databases_.contains(name)) return ApiFail(409, kErrDuplicateName, "duplicate database name '" + name + "'");
  DatabaseRecord db{name, std::to_string(next_id_++)};
  databases_.emplace(name, db);
  return db;
}

ApiResult<void> Store::DropDatabase(const std::string& name) {
  std::unique_lock lock(mu_);
  if (name == "_system") return ApiFail(403, kErrForbidden, "cannot drop the system database");
  if (databases_.erase(name) == 0) return ApiFail(404, kErrDatabaseNotFound, "database not found");
  return {};
}

std::optional<UserRecord> Store::User(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::vector<UserRecord> Store::Users() const {
  std::shared_lock lock(mu_);
  std::vector<UserRecord> out;
  for (const auto& [name, u] : users_) out.push_back(u);
  return out;
}

bool Store::CheckPassword(std::string_view name, std::string_view password) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(name);
  return it != users_.end() && it->second.active && it->second.password == password;
}

ApiResult<UserRecord> Store::CreateUser(UserRecord user) {
  if (user.name.empty() || user.name.size() > 256) return ApiFail(400, kErrUserInvalidName, "invalid user name");
  std::unique_lock lock(mu_);
  if (mode_ == "readonly") return ApiFail(403, kErrReadOnly, "server is in read-only mode");
  if (users_.contains(user.name)) return ApiFail(409, kErrUserDuplicate, "duplicate user");
  // Both arguments are still references here; the pair copies its key first and only then moves
  // the record, so the name is intact when it is read.
  auto [it, _] = users_.emplace(user.name, std::move(user));
  return it->second;
}

// `change` runs with the lock held exclusively, so it must not call back into the store, which
// would lock mu_ again. It should leave the name alone, because the map key does not follow it. A
// missing user is reported before read-only mode is.
ApiResult<UserRecord> Store::UpdateUser(std::string_view name, const std::function<void(UserRecord&)>& change) {
  std::unique_lock lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return ApiFail(404, kErrUserNotFound, "user not found");
  if (mode_ == "readonly") return ApiFail(403, kErrReadOnly, "server is in read-only mode");
  change(it->second);
  return it->second;
}

ApiResult<void> Store::RemoveUser(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return ApiFail(404, kErrUserNotFound, "user not found");
  if (mode_ == "readonly") return ApiFail(403, kErrReadOnly, "server is in read-only mode");
  users_.erase(it);
  return {};
}

// Takes no lock: callers hold mu_, as `u` refers into users_. An exact entry wins even when it
// grants less: with {"*": "rw", "shop": "none"}, "shop" gets "none" and any other database "rw".
std::string Store::GrantOf(const UserRecord& u, std::string_view db) {
  if (auto it = u.db_grants.find(std::string(db)); it != u.db_grants.end()) return it->second;
  if (auto it = u.db_grants.find("*"); it != u.db_grants.end()) return it->second;
  return "none";
}

std::string Store::DatabaseGrant(std::string_view user, std::string_view db) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(user);
  return it == users_.end() ? "none" : GrantOf(it->second, db);
}

std::string Store::CollectionGrant(std::string_view user, std::string_view db, std::string_view collection) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return "none";
  const auto& grants = it->second.collection_grants;
  for (const auto& key : {fmt::format("{}/{}", db, collection), fmt::format("{}/*", db)}) {
    if (auto g = grants.find(key); g != grants.end()) return g->second;
  }
  return GrantOf(it->second, db);
}

std::string Store::Mode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

void Store::SetMode(std::string mode) {
  std::unique_lock lock(mu_);
  mode_ = std::move(mode);
}

std::map<std::string, std::string> Store::LogLevels() const {
  std::shared_lock lock(mu_);
  return log_levels_;
}

// Merges: topics not named keep their level and new ones are added. The whole map is returned, not
// just the changes.
std::map<std::string, std::string> Store::SetLogLevels(const std::map<std::string, std::string>& levels) {
  std::unique_lock lock(mu_);
  for (const auto& [topic, level] : levels) log_levels_[topic] = level;
  return log_levels_;
}

void Store::Log(std::string topic, std::string level, std::string message) {
  // Floored to whole seconds because %T would otherwise print the clock's fraction too.
  std::string date = fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(clock_.Now()));
  std::unique_lock lock(mu_);
  // Entries are never removed, so size plus one gives IDs 1, 2, 3 without gaps; taken under the
  // exclusive lock, no two entries share one.
  int64_t id = static_cast<int64_t>(log_.size()) + 1;
  log_.push_back(LogMessage{id, std::move(topic), std::move(level), std::move(date), std::move(message)});
}

std::vector<LogMessage> Store::LogMessages() const {
  std::shared_lock lock(mu_);
  return log_;
}

void Store::RecordShutdown(const std::string& endpoint, bool soft) {
  std::unique_lock lock(mu_);
  // The first request for an endpoint creates the entry as {0, false}.
  auto& [count, ongoing] = shutdowns_[endpoint];
  ++count;
  // Once soft, it stays so: a soft request followed by a hard one leaves a count of 2 and still
  // reports ongoing.
  ongoing = ongoing || soft;
}

int Store::ShutdownRequests(std::string_view endpoint) const {
  std::shared_lock lock(mu_);
  auto it = shutdowns_.find(endpoint);
  return it == shutdowns_.end() ? 0 : it->second.first;
}

bool Store::SoftShutdownOngoing(std::string_view endpoint) const {
  std::shared_lock lock(mu_);
  auto it = shutdowns_.find(endpoint);
  return it != shutdowns_.end() && it->second.second;
}

}  // namespace corvanesync::fakecluster

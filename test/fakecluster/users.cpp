/*
 * Keeps the users in one map behind a reader-writer lock: lookups share it, changes take it alone.
 * Records are returned as copies, so the one reference into the map that leaves the store is the
 * one Update lends to its callback. Grants are resolved from the most specific setting to the
 * least, and each query does so within a single hold of the lock, so it sees one state of the
 * user.
 */
#include "fakecluster/users.h"

#include <mutex>

#include <fmt/format.h>

namespace corvanesync::fakecluster {

// The first spec with a given name wins, since emplace leaves an existing entry alone. Users made
// here start without collection grants, so their database grants decide.
UserStore::UserStore(const std::vector<UserSpec>& users) {
  for (const auto& user : users) {
    UserRecord u{.name = user.name, .password = user.password, .active = user.active, .db_grants = user.grants};
    users_.emplace(user.name, std::move(u));
  }
}

std::optional<UserRecord> UserStore::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::vector<UserRecord> UserStore::All() const {
  std::shared_lock lock(mu_);
  std::vector<UserRecord> out;
  for (const auto& [name, u] : users_) out.push_back(u);
  return out;
}

bool UserStore::CheckPassword(std::string_view name, std::string_view password) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(name);
  return it != users_.end() && it->second.active && it->second.password == password;
}

ApiResult<UserRecord> UserStore::Create(UserRecord user) {
  if (user.name.empty() || user.name.size() > 256) return ApiFail(400, kErrUserInvalidName, "invalid user name");
  std::unique_lock lock(mu_);
  if (users_.contains(user.name)) return ApiFail(409, kErrUserDuplicate, "duplicate user");
  auto [it, _] = users_.emplace(user.name, std::move(user));
  return it->second;
}

// `change` runs with the exclusive lock held, so it must not call back into the store. It must
// also leave the name alone, since the map key does not follow it.
ApiResult<UserRecord> UserStore::Update(std::string_view name, const std::function<void(UserRecord&)>& change) {
  std::unique_lock lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return ApiFail(404, kErrUserNotFound, "user not found");
  change(it->second);
  return it->second;
}

ApiResult<void> UserStore::Remove(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return ApiFail(404, kErrUserNotFound, "user not found");
  users_.erase(it);
  return {};
}

// Takes no lock: the callers hold mu_. An explicit "none" for the database beats a "*" grant,
// because the first entry found ends the search.
std::string UserStore::GrantOf(const UserRecord& u, std::string_view db) {
  if (auto it = u.db_grants.find(std::string(db)); it != u.db_grants.end()) return it->second;
  if (auto it = u.db_grants.find("*"); it != u.db_grants.end()) return it->second;
  return "none";
}

std::string UserStore::DatabaseGrant(std::string_view user, std::string_view db) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(user);
  return it == users_.end() ? "none" : GrantOf(it->second, db);
}

std::string UserStore::CollectionGrant(std::string_view user, std::string_view db, std::string_view collection) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return "none";
  const auto& grants = it->second.collection_grants;
  for (const auto& key : {fmt::format("{}/{}", db, collection), fmt::format("{}/*", db)}) {
    if (auto g = grants.find(key); g != grants.end()) return g->second;
  }
  return GrantOf(it->second, db);
}

}  // namespace corvanesync::fakecluster

// The cluster's users and their grants, as the coordinators share them.
// Thread-safe.
//
// Grants are "rw", "ro" or "none". A user's grant on a database is the one
// set for that database, else the one set for "*", else "none"; on a
// collection, the one set for "<db>/<collection>", else for "<db>/*", else
// the database grant.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakecluster/reply.h"

namespace corvanesync::fakecluster {

struct UserSpec {
  std::string name = {};
  std::string password = {};
  bool active = true;
  // Database name (or "*") to grant.
  std::map<std::string, std::string> grants = {};
};

struct UserRecord {
  std::string name = {};
  std::string password = {};
  bool active = true;
  bool change_password = false;
  nlohmann::json extra = nlohmann::json::object();
  std::map<std::string, std::string> db_grants = {};
  // Key "<db>/<collection>", either may be "*".
  std::map<std::string, std::string> collection_grants = {};
};

class UserStore {
 public:
  explicit UserStore(const std::vector<UserSpec>& users);

  std::optional<UserRecord> Get(std::string_view name) const;
  std::vector<UserRecord> All() const;
  // True when the user exists, is active and the password matches.
  bool CheckPassword(std::string_view name, std::string_view password) const;
  ApiResult<UserRecord> Create(UserRecord user);
  // Applies `change` to the stored user and returns the result.
  ApiResult<UserRecord> Update(std::string_view name, const std::function<void(UserRecord&)>& change);
  ApiResult<void> Remove(std::string_view name);
  // The effective grant ("none" for a missing user).
  std::string DatabaseGrant(std::string_view user, std::string_view db) const;
  std::string CollectionGrant(std::string_view user, std::string_view db, std::string_view collection) const;

 private:
  static std::string GrantOf(const UserRecord& u, std::string_view db);

  mutable std::shared_mutex mu_;
  std::map<std::string, UserRecord, std::less<>> users_;
};

}  // namespace corvanesync::fakecluster

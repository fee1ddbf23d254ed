// Users and their access grants on databases and collections.
//
// A user object holds the server's last reply about the user and the
// client's connection. `Update` and `Replace` swap that reply for a new
// one; callers that share a user object while doing so must order the
// calls themselves.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/v1/codec.h"
#include "driver/v1/connection.h"
#include "driver/v1/database.h"
#include "driver/v1/errors.h"
#include "json/record.h"

namespace corvanesync::driver {

// An access level as the server names it ("rw", "ro", "none").
using Grant = std::string;
inline const Grant GrantReadWrite = "rw";
inline const Grant GrantReadOnly = "ro";
inline const Grant GrantNone = "none";

// The user as the server returns it.
struct userData : CorvaneError {
  std::string Name{};
  bool Active = false;
  // The user's free-form data, kept as the raw reply text.
  RawObject Extra{};
  bool ChangePassword = false;
};
CS_RECORD(userData, CS_BASE(CorvaneError), CS_FIELD(Name, "user", omitempty), CS_FIELD(Active, "active", omitempty),
          CS_FIELD(Extra, "extra", omitempty), CS_FIELD(ChangePassword, "changePassword", omitempty))

// What a caller may set on a user; members left out when empty.
struct UserOptions {
  std::string Password{};
  std::optional<bool> Active{};
  Json Extra{};
};
CS_RECORD(UserOptions, CS_FIELD(Password, "passwd", omitempty), CS_FIELD(Active, "active", omitempty),
          CS_FIELD(Extra, "extra", omitempty))

class User {
 public:
  virtual ~User() = default;

  // The databases the user may reach, in no defined order.
  virtual Result<std::vector<std::shared_ptr<driver::Database>>> AccessibleDatabases(const Context& ctx) = 0;
  // Decodes the user's extra data into `target`; without extra data the
  // target stays as it was.
  virtual Status ExtraInto(const Target& target) const = 0;
  // The grant on a collection (an absent target or a database reads "*"
  // for the collection). Fails on any other target before sending.
  virtual Result<Grant> GetCollectionAccess(const Context& ctx, const AccessTarget* target) = 0;
  // The grant on a database; an absent database reads the default ("*").
  // The context's "corvanedb-configured" asks for the configured grant.
  virtual Result<Grant> GetDatabaseAccess(const Context& ctx, const driver::Database* db) = 0;
  virtual Status GrantReadWriteAccess(const Context& ctx, const driver::Database* db) = 0;
  virtual bool IsActive() const = 0;
  virtual bool IsPasswordChangeNeeded() const = 0;
  virtual std::string Name() const = 0;
  virtual Status Remove(const Context& ctx) = 0;
  virtual Status RemoveCollectionAccess(const Context& ctx, const AccessTarget* target) = 0;
  virtual Status RemoveDatabaseAccess(const Context& ctx, const driver::Database* db) = 0;
  virtual Status Replace(const Context& ctx, const UserOptions& options) = 0;
  // Sets the grant on the database to "none".
  virtual Status RevokeAccess(const Context& ctx, const driver::Database* db) = 0;
  virtual Status SetCollectionAccess(const Context& ctx, const AccessTarget* target, const Grant& grant) = 0;
  virtual Status SetDatabaseAccess(const Context& ctx, const driver::Database* db, const Grant& grant) = 0;
  virtual Status Update(const Context& ctx, const UserOptions& options) = 0;

  template <class T>
  Status Extra(T& target) const {
    return ExtraInto(Target::Of(target));
  }
};

// InvalidArgumentError "data.Name is empty" or "conn is nil".
Result<std::shared_ptr<User>> newUser(std::shared_ptr<Connection> conn, userData data);

// The database and collection names of a grant target: "*" and "*" for an
// absent target, the database's name and "*" for a database, the
// collection's database and its own name for a collection;
// InvalidArgumentError "Need Collection or Database or nil" otherwise.
Result<std::pair<std::string, std::string>> getDatabaseAndCollectionName(const AccessTarget* target);

}  // namespace corvanesync::driver

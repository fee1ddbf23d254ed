/*
 * Sends the REST calls about one server user and its grants on databases and collections. The
 * grant methods turn their target into a path below the user's own and end in getGrant, setGrant
 * or removeGrant, while Replace and Update both go through change. The getters make no request:
 * they read data_, the server's last reply, which change swaps after a successful send. mu_ guards
 * data_ and is held just to copy or swap it, not while a request runs.
 */
#include "driver/v1/user.h"

#include "driver/v1/context.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

struct grantRequest {
  // There is no omitempty on this member, so an empty grant is still written into the body.
  Grant Value{};
};
CS_RECORD(grantRequest, CS_FIELD(Value, "grant"))

struct grantResponse {
  Grant Result{};
};
CS_RECORD(grantResponse, CS_FIELD(Result, "result"))

struct userDatabasesResponse {
  // Keyed by database name; the value is the user's grant on that database.
  std::map<std::string, Grant> Result{};
};
CS_RECORD(userDatabasesResponse, CS_FIELD(Result, "result"))

class user final : public User {
 public:
  user(std::shared_ptr<Connection> conn, userData data) : conn_(std::move(conn)), data_(std::move(data)) {}

  // Builds a handle on the shared connection for each key of the reply. A name that newDatabase
  // refuses fails the whole call, so the caller gets the full list or an error.
  Result<std::vector<std::shared_ptr<driver::Database>>> AccessibleDatabases(const Context& ctx) override {
    userDatabasesResponse reply;
    const std::string path = relPath() + "/database";
    CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}, reply), WithStack);
    std::vector<std::shared_ptr<driver::Database>> out;
    for (const auto& [name, grant] : reply.Result) {
      out.push_back(CS_TRY(newDatabase(name, conn_), WithStack));
    }
    return out;
  }

  // Copies the raw text under the lock and decodes the copy after releasing it, so slow decoding
  // into the caller's type does not hold up the other getters.
  Status ExtraInto(const Target& target) const override {
    RawObject extra;
    {
      std::lock_guard lock(mu_);
      extra = data_.Extra;
    }
    // Both a reply without extra data and a literal JSON null count as no data, which leaves the
    // target untouched.
    if (extra.bytes.empty() || extra.bytes == "null") return Ok();
    CS_CHECK(conn_->UnmarshalInto(extra, target), WithStack);
    return Ok();
  }

  Result<Grant> GetCollectionAccess(const Context& ctx, const AccessTarget* target) override {
    auto path = CS_TRY(collectionPath(target), WithStack);
    return getGrant(ctx, path);
  }
  Result<Grant> GetDatabaseAccess(const Context& ctx, const driver::Database* db) override {
    auto path = CS_TRY(databasePath(db), WithStack);
    return getGrant(ctx, path);
  }
  // As with the other database calls, a null db addresses the default entry "*", not an error.
  Status GrantReadWriteAccess(const Context& ctx, const driver::Database* db) override {
    return SetDatabaseAccess(ctx, db, GrantReadWrite);
  }
  bool IsActive() const override {
    std::lock_guard lock(mu_);
    return data_.Active;
  }
  bool IsPasswordChangeNeeded() const override {
    std::lock_guard lock(mu_);
    return data_.ChangePassword;
  }
  std::string Name() const override {
    std::lock_guard lock(mu_);
    return data_.Name;
  }
  // Leaves data_ alone, so the getters go on answering from the last reply after the user is gone
  // from the server.
  Status Remove(const Context& ctx) override {
    CS_CHECK(sendREST(*conn_, ctx, {.method = "DELETE", .path = relPath(), .accepted = {202}}), WithStack);
    return Ok();
  }
  Status RemoveCollectionAccess(const Context& ctx, const AccessTarget* target) override {
    auto path = CS_TRY(collectionPath(target), WithStack);
    return removeGrant(ctx, path);
  }
  // Deletes the stored grant, whereas RevokeAccess keeps an entry and sets it to "none".
  Status RemoveDatabaseAccess(const Context& ctx, const driver::Database* db) override {
    auto path = CS_TRY(databasePath(db), WithStack);
    return removeGrant(ctx, path);
  }
  Status Replace(const Context& ctx, const UserOptions& options) override { return change(ctx, "PUT", options); }
  Status RevokeAccess(const Context& ctx, const driver::Database* db) override {
    return SetDatabaseAccess(ctx, db, GrantNone);
  }
  Status SetCollectionAccess(const Context& ctx, const AccessTarget* target, const Grant& grant) override {
    auto path = CS_TRY(collectionPath(target), WithStack);
    return setGrant(ctx, path, grant);
  }
  Status SetDatabaseAccess(const Context& ctx, const driver::Database* db, const Grant& grant) override {
    auto path = CS_TRY(databasePath(db), WithStack);
    return setGrant(ctx, path, grant);
  }
  Status Update(const Context& ctx, const UserOptions& options) override { return change(ctx, "PATCH", options); }

 private:
  // Takes mu_ through Name(). std::mutex is not recursive, so this and the path helpers built on
  // it must not be called with mu_ held.
  std::string relPath() const { return "_api/user/" + pathEscape(Name()); }

  Result<std::string> databasePath(const AccessTarget* target) const {
    auto names = CS_TRY(getDatabaseAndCollectionName(target), WithStack);
    return relPath() + "/database/" + pathEscape(names.first);
  }
  // For user "ann", collection "c1" in database "db1" gives "_api/user/ann/database/db1/c1". Each
  // name is escaped by itself, so a "/" inside a name cannot add a path segment.
  Result<std::string> collectionPath(const AccessTarget* target) const {
    auto names = CS_TRY(getDatabaseAndCollectionName(target), WithStack);
    return relPath() + "/database/" + pathEscape(names.first) + "/" + pathEscape(names.second);
  }

  // The one send here with contextSettings on, since a read of a grant can depend on settings in
  // the context, such as "corvanedb-configured".
  Result<Grant> getGrant(const Context& ctx, const std::string& path) {
    grantResponse reply;
    CS_CHECK(
        sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}, .contextSettings = true}, reply),
        WithStack);
    return reply.Result;
  }
  Status setGrant(const Context& ctx, const std::string& path, const Grant& grant) {
    CS_CHECK(sendREST(*conn_, ctx,
                      {.method = "PUT",
                       .path = path,
                       .accepted = {200},
                       .prepare = [&](Request& req) { return req.SetBody(grantRequest{.Value = grant}); }}),
             WithStack);
    return Ok();
  }
  Status removeGrant(const Context& ctx, const std::string& path) {
    CS_CHECK(sendREST(*conn_, ctx, {.method = "DELETE", .path = path, .accepted = {200, 202}}), WithStack);
    return Ok();
  }
  // Shared by Replace (PUT) and Update (PATCH). The reply is decoded into a fresh record, so a
  // failed call leaves data_ as it was, and a member absent from the reply takes its default
  // instead of its former value.
  Status change(const Context& ctx, std::string_view method, const UserOptions& options) {
    userData reply;
    const std::string path = relPath();
    CS_CHECK(sendAndDecode(*conn_, ctx,
                           {.method = method,
                            .path = path,
                            .accepted = {200},
                            .prepare = [&](Request& req) { return req.SetBody(options); }},
                           reply),
             WithStack);
    // Locked only now: relPath() above takes the same mutex, and readers need not wait for the
    // server.
    std::lock_guard lock(mu_);
    data_ = std::move(reply);
    return Ok();
  }

  std::shared_ptr<Connection> conn_;
  // Mutable because the const getters lock it too.
  mutable std::mutex mu_;
  userData data_;
};

}  // namespace

// The name is a segment of every path the user object builds and conn_ is dereferenced without a
// check, so both are settled here. With both missing, the name error is the one reported.
Result<std::shared_ptr<User>> newUser(std::shared_ptr<Connection> conn, userData data) {
  if (data.Name.empty()) return Fail(WithStack(InvalidArgumentError("data.Name is empty")));
  if (!conn) return Fail(WithStack(InvalidArgumentError("conn is nil")));
  return std::make_shared<user>(std::move(conn), std::move(data));
}

Result<std::pair<std::string, std::string>> getDatabaseAndCollectionName(const AccessTarget* target) {
  if (target == nullptr) return std::pair<std::string, std::string>{"*", "*"};
  if (const auto* col = dynamic_cast<const Collection*>(target)) {
    auto db = col->Database();
    // A collection without a database gives an empty name rather than "*", which would stand for
    // the default entry.
    return std::pair<std::string, std::string>{db ? db->Name() : "", col->Name()};
  }
  if (const auto* db = dynamic_cast<const Database*>(target)) {
    return std::pair<std::string, std::string>{db->Name(), "*"};
  }
  return Fail(WithStack(InvalidArgumentError("Need Collection or Database or nil")));
}

}  // namespace corvanesync::driver

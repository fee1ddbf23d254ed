// Database and user operations of the client.
#include "driver/v1/client_impl.h"
#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

// Reply of both database listings. Its base is the server's error record, so the error members of
// a reply and its "result" decode into one value.
struct databaseListResponse : CorvaneError {
  std::vector<std::string> Result{};
};
CS_RECORD(databaseListResponse, CS_BASE(CorvaneError), CS_FIELD(Result, "result"))

struct userListResponse : CorvaneError {
  std::vector<userData> Result{};
};
CS_RECORD(userListResponse, CS_BASE(CorvaneError), CS_FIELD(Result, "result", omitempty))

// A new database: the options' members, then "name".
struct createDatabaseRequest {
  CreateDatabaseOptions options{};
  std::string Name{};
};
// The members of `options` are spliced in at the top level, not nested under a key of their own.
// With default options and the name "new" the body is {"options":{},"name":"new"}; that "options"
// is a member of CreateDatabaseOptions itself.
CS_RECORD(createDatabaseRequest, CS_EMBED(options), CS_FIELD(Name, "name"))

// A new user: the options' members, then "user".
struct createUserRequest {
  UserOptions options{};
  std::string Name{};
};
// The name travels as "user", after the option members: a password alone gives
// {"passwd":"pw","user":"bob"}.
CS_RECORD(createUserRequest, CS_EMBED(options), CS_FIELD(Name, "user"))

std::string databaseCurrentPath(const std::string& name) {
  // The name becomes one path segment and so must be escaped: "a b" gives
  // "_db/a%20b/_api/database/current".
  return "_db/" + pathEscape(name) + "/_api/database/current";
}
std::string userPath(const std::string& name) { return "_api/user/" + pathEscape(name); }

}  // namespace

// Asks the server before building the handle, so a database that does not exist is an error here,
// whereas DatabaseExists turns it into false. The handle shares conn_ with the client.
Result<std::shared_ptr<driver::Database>> client::Database(const Context& ctx, const std::string& name) {
  const std::string path = databaseCurrentPath(name);
  CS_CHECK(sendREST(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}), WithStack);
  auto db = CS_TRY(newDatabase(name, conn_), WithStack);
  return std::shared_ptr<driver::Database>(std::move(db));
}

// Only a not-found error means false. Any other failure, such as a 401 for a database the caller
// may not open, stays an error, so that "no access" is not mistaken for "absent".
Result<bool> client::DatabaseExists(const Context& ctx, const std::string& name) {
  const std::string path = databaseCurrentPath(name);
  auto resp = sendREST(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}});
  if (resp) return true;
  if (IsNotFound(resp.error())) return false;
  return Fail(WithStack(resp.error()));
}

Result<std::vector<std::shared_ptr<driver::Database>>> client::Databases(const Context& ctx) {
  return listDatabases(ctx, "_db/_system/_api/database");
}

Result<std::vector<std::shared_ptr<driver::Database>>> client::AccessibleDatabases(const Context& ctx) {
  return listDatabases(ctx, "_db/_system/_api/database/user");
}

// All or nothing: one name that newDatabase rejects fails the whole listing. A reply of
// ["_system",""] gives "name is empty" and not a list of one.
Result<std::vector<std::shared_ptr<driver::Database>>> client::listDatabases(const Context& ctx,
                                                                             std::string_view path) {
  databaseListResponse reply;
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}, reply), WithStack);
  std::vector<std::shared_ptr<driver::Database>> out;
  out.reserve(reply.Result.size());
  for (const auto& name : reply.Result) {
    out.push_back(CS_TRY(newDatabase(name, conn_), WithStack));
  }
  return out;
}

Result<std::shared_ptr<driver::Database>> client::CreateDatabase(const Context& ctx, const std::string& name,
                                                                 const CreateDatabaseOptions* options) {
  // Null options stand for default-constructed ones. The lambda below refers to this object, so it
  // must outlive the sendREST call.
  const createDatabaseRequest body{.options = options ? *options : CreateDatabaseOptions{}, .Name = name};
  CS_CHECK(sendREST(*conn_, ctx,
                    {.method = "POST",
                     .path = "_db/_system/_api/database",
                     .accepted = {201},
                     .prepare = [&](Request& req) { return req.SetBody(body); }}),
           WithStack);
  // Reached only after a 201; any other status has already returned an error.
  auto db = CS_TRY(newDatabase(name, conn_), WithStack);
  return std::shared_ptr<driver::Database>(std::move(db));
}

// The user is built from the record the server sends back. An unknown name comes back as an error
// for which IsNotFound holds.
Result<std::shared_ptr<driver::User>> client::User(const Context& ctx, const std::string& name) {
  userData data;
  const std::string path = userPath(name);
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}, data), WithStack);
  return newUser(conn_, std::move(data));
}

// Same three outcomes as DatabaseExists: true on 200, false on not found, and the error itself for
// the rest.
Result<bool> client::UserExists(const Context& ctx, const std::string& name) {
  const std::string path = userPath(name);
  auto resp = sendREST(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}});
  if (resp) return true;
  if (IsNotFound(resp.error())) return false;
  return Fail(WithStack(resp.error()));
}

Result<std::vector<std::shared_ptr<driver::User>>> client::Users(const Context& ctx) {
  userListResponse reply;
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = "_api/user", .accepted = {200}}, reply), WithStack);
  std::vector<std::shared_ptr<driver::User>> out;
  out.reserve(reply.Result.size());
  // Not const, so that each record can be moved into its user; the reply is not read again
  // afterwards.
  for (auto& data : reply.Result) {
    out.push_back(CS_TRY(newUser(conn_, std::move(data)), WithStack));
  }
  return out;
}

// The returned user reflects the server's reply and not the options sent. If only a password is
// given and the reply says "active":true, the user is active.
Result<std::shared_ptr<driver::User>> client::CreateUser(const Context& ctx, const std::string& name,
                                                         const UserOptions* options) {
  const createUserRequest body{.options = options ? *options : UserOptions{}, .Name = name};
  userData data;
  CS_CHECK(sendAndDecode(*conn_, ctx,
                         {.method = "POST",
                          .path = "_api/user",
                          .accepted = {201},
                          .prepare = [&](Request& req) { return req.SetBody(body); }},
                         data),
           WithStack);
  return newUser(conn_, std::move(data));
}

}  // namespace corvanesync::driver

// The coordinators' database, user and grant routes.
#include "fakecluster/access.h"
#include "fakecluster/routes.h"

namespace corvanesync::fakecluster {
namespace {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;
using Json = nlohmann::json;

// A reply that sets only some members keeps the defaults below for the rest, as
// /_api/database/current does for replicationFactor, writeConcern, sharding and
// replicationVersion.
struct DatabaseInfo {
  std::string name = {};
  std::string id = {};
  std::string path = {};
  bool isSystem = false;
  // The cluster-wide defaults of the database's collections.
  int64_t replicationFactor = 1;
  int64_t writeConcern = 1;
  std::string sharding = {};
  std::string replicationVersion = "1";
};
CS_RECORD(DatabaseInfo, CS_FIELD(name, "name"), CS_FIELD(id, "id"), CS_FIELD(path, "path"),
          CS_FIELD(isSystem, "isSystem"), CS_FIELD(replicationFactor, "replicationFactor"),
          CS_FIELD(writeConcern, "writeConcern"), CS_FIELD(sharding, "sharding"),
          CS_FIELD(replicationVersion, "replicationVersion"))

// The storage engine: the one the simulated servers are, with what it
// supports.
struct EngineReply {
  std::string name = "rivlet";
  // nlohmann::json turns a braced list into an object when every element is a pair that starts
  // with a string, and into an array otherwise. So `supports` becomes an object with two keys, and
  // the six index names become an array.
  Json supports = Json{{"dfdb", false}, {"indexes", {"primary", "edge", "persistent", "geo", "fulltext", "ttl"}}};
};
CS_RECORD(EngineReply, CS_FIELD(name, "name"), CS_FIELD(supports, "supports"))

struct UserInfo {
  std::string user = {};
  bool active = false;
  Json extra = Json::object();
  bool changePassword = false;
};
CS_RECORD(UserInfo, CS_FIELD(user, "user"), CS_FIELD(active, "active"), CS_FIELD(extra, "extra"),
          CS_FIELD(changePassword, "changePassword"))

// The {"result": ...} replies.
#define FAKECLUSTER_RESULT_REPLY(Name, Type) \
  struct Name {                              \
    OkEnvelope envelope = {};                \
    Type result = {};                        \
  };                                         \
  CS_RECORD(Name, CS_EMBED(envelope), CS_FIELD(result, "result"))
FAKECLUSTER_RESULT_REPLY(DatabaseReply, DatabaseInfo)
FAKECLUSTER_RESULT_REPLY(NamesReply, std::vector<std::string>)
FAKECLUSTER_RESULT_REPLY(BoolReply, bool)
FAKECLUSTER_RESULT_REPLY(GrantReply, std::string)
using GrantMap = std::map<std::string, std::string>;
// The alias is needed because the preprocessor splits macro arguments at commas outside
// parentheses: std::map<std::string, std::string> written here would count as two arguments, three
// in all for a macro that takes two.
FAKECLUSTER_RESULT_REPLY(GrantsReply, GrantMap)
FAKECLUSTER_RESULT_REPLY(UsersReply, std::vector<UserInfo>)
#undef FAKECLUSTER_RESULT_REPLY

// One user; in a list the elements carry no envelope of their own.
struct UserData {
  UserInfo info = {};
  OkEnvelope envelope = {};
};
CS_RECORD(UserData, CS_EMBED(info), CS_EMBED(envelope))

struct UserBody {
  // Optional, so that PATCH can tell a member that was left out (keep the old value) from one that
  // was sent, such as an empty password or active = false.
  std::optional<std::string> passwd = {};
  std::optional<bool> active = {};
  // Null stands for "not sent". Handlers that create or replace a user store an empty object
  // instead, so a record made here does not hold a null extra.
  Json extra = {};
  // Read when a user is created, alone or together with a database. PATCH and PUT take the name
  // from the path and ignore this one.
  std::string user = {};
};
CS_RECORD(UserBody, CS_FIELD(passwd, "passwd"), CS_FIELD(active, "active"), CS_FIELD(extra, "extra"),
          CS_FIELD(user, "user"))

struct CreateDatabaseBody {
  std::string name = {};
  std::vector<UserBody> users = {};
};
CS_RECORD(CreateDatabaseBody, CS_FIELD(name, "name"), CS_FIELD(users, "users"))

struct GrantBody {
  // The empty default is not among the values ValidGrant accepts, so a body without a grant is not
  // mistaken for one.
  std::string grant = {};
};
CS_RECORD(GrantBody, CS_FIELD(grant, "grant"))

UserInfo ToInfo(const UserRecord& u) {
  // The record's password is left out, which keeps it out of the user replies, as they are all
  // built from this function.
  return UserInfo{.user = u.name, .active = u.active, .extra = u.extra, .changePassword = u.change_password};
}

// `code` goes into the reply's body and has to match the HTTP status passed to WriteRecord beside
// it: creating a user gives 201 to both, while reading and updating rely on the default of 200.
UserData ToData(const UserRecord& u, int code = 200) {
  return UserData{.info = ToInfo(u), .envelope = {.error = false, .code = code}};
}

// Listing, creating and dropping databases must be asked for through "_system"; the other routes
// work from any database. The order of the checks decides which error a caller gets when several
// apply: wrong database, then missing rights, then read-only mode, and only after these a bad body
// or name.
void InstallDatabases(State& state, httpserver::Router& r) {
  Route(r, "GET", "/_api/engine", [&state](const Context& ctx, const Request&, ResponseWriter& w, const Params&) {
    if (!CanUse(state, ctx, RequestDatabase(ctx))) return WriteError(w, Forbidden());
    WriteRecord(w, 200, EngineReply{});
  });
  Route(r, "GET", "/_api/database/current",
        [&state](const Context& ctx, const Request&, ResponseWriter& w, const Params&) {
          const std::string& name = RequestDatabase(ctx);
          if (!CanUse(state, ctx, name)) return WriteError(w, Forbidden());
          // Looked up only after the access check, so a caller refused by CanUse gets 403 and not
          // a hint whether the database exists.
          auto db = state.databases.Get(name);
          if (!db) return WriteError(w, 404, kErrDatabaseNotFound, "database not found");
          WriteRecord(
              w, 200,
              DatabaseReply{
                  .result = {.name = db->name, .id = db->id, .path = "none", .isSystem = db->name == "_system"}});
        });
  Route(r, "GET", "/_api/database", [&state](const Context& ctx, const Request&, ResponseWriter& w, const Params&) {
    if (RequestDatabase(ctx) != "_system") return WriteError(w, 403, kErrUseSystemDatabase, "use the _system database");
    if (!CanUse(state, ctx, "_system")) return WriteError(w, Forbidden());
    WriteRecord(w, 200, NamesReply{.result = state.databases.Names()});
  });
  Route(r, "GET", "/_api/database/user",
        [&state](const Context& ctx, const Request&, ResponseWriter& w, const Params&) {
          std::vector<std::string> names;
          // Filters instead of refusing: a caller without a grant on any database gets an empty
          // list with status 200.
          for (auto& n : state.databases.Names()) {
            if (CanUse(state, ctx, n)) names.push_back(n);
          }
          WriteRecord(w, 200, NamesReply{.result = names});
        });
  Route(r, "POST", "/_api/database",
        [&state](const Context& ctx, const Request& req, ResponseWriter& w, const Params&) {
          if (RequestDatabase(ctx) != "_system")
            return WriteError(w, 403, kErrUseSystemDatabase, "use the _system database");
          if (!IsAdmin(state, ctx)) return WriteError(w, Forbidden());
          // Creating and dropping a database are checked as schema changes, whereas the user and
          // grant routes below pass no kind and get the default one.
          if (auto refused = RefusedWhileReadOnly(state, ctx, WriteKind::kSchema)) return WriteError(w, *refused);
          auto body = DecodeBody<CreateDatabaseBody>(req);
          if (!body) return WriteError(w, body.error());
          // The database comes before its users, so an invalid or duplicate name returns its error
          // with no user made and no grant given.
          auto db = state.databases.Create(body->name);
          if (!db) return WriteError(w, db.error());
          for (const auto& u : body->users) {
            // A user that already exists keeps its password, active flag and extra and only gains
            // the "rw" grant. For a new database "shop", {"user": "ann"} with an unknown ann makes
            // an active user with an empty password and then sets db_grants["shop"] to "rw". The
            // results of both calls are dropped, so they do not affect the 201.
            if (!state.users.Get(u.user)) {
              (void)state.users.Create(UserRecord{.name = u.user,
                                                  .password = u.passwd.value_or(""),
                                                  .active = u.active.value_or(true),
                                                  .extra = u.extra.is_null() ? Json::object() : u.extra});
            }
            (void)state.users.Update(u.user, [&](UserRecord& rec) { rec.db_grants[body->name] = "rw"; });
          }
          WriteRecord(w, 201, BoolReply{.envelope = {.error = false, .code = 201}, .result = true});
        });
  Route(r, "DELETE", "/_api/database/:name",
        [&state](const Context& ctx, const Request&, ResponseWriter& w, const Params& p) {
          if (RequestDatabase(ctx) != "_system")
            return WriteError(w, 403, kErrUseSystemDatabase, "use the _system database");
          if (!IsAdmin(state, ctx)) return WriteError(w, Forbidden());
          if (auto refused = RefusedWhileReadOnly(state, ctx, WriteKind::kSchema)) return WriteError(w, *refused);
          if (auto st = state.databases.Drop(p.Get("name")); !st) return WriteError(w, st.error());
          // Reached only when the drop succeeded: for "_system" or an unknown name the handler has
          // already returned, with the documents untouched.
          state.documents.DropDatabase(p.Get("name"));
          WriteRecord(w, 200, BoolReply{.result = true});
        });
}

// A user may read and change itself; everything else needs an admin.
bool MaySee(const State& state, const Context& ctx, std::string_view user) {
  return IsAdmin(state, ctx) || RequestPrincipal(ctx).user == user;
}

ApiResult<std::string> ValidGrant(const Request& req) {
  auto body = DecodeBody<GrantBody>(req);
  if (!body) return std::unexpected(body.error());
  // "none" is a value that can be stored, so a PUT with "none" leaves an entry in the user's
  // record, while DELETE takes the entry away.
  if (body->grant != "rw" && body->grant != "ro" && body->grant != "none") {
    return ApiFail(400, kErrHttpBadParameter, "invalid grant '" + body->grant + "'");
  }
  return body->grant;
}

void InstallUsers(State& state, httpserver::Router& r) {
  Route(r, "GET", "/_api/user", [&state](const Context& ctx, const Request&, ResponseWriter& w, const Params&) {
    UsersReply reply;
    for (const auto& u : state.users.All()) {
      // A caller who is not an admin gets a list with at most its own record, not a 403.
      if (MaySee(state, ctx, u.name)) reply.result.push_back(ToInfo(u));
    }
    WriteRecord(w, 200, reply);
  });
  Route(r, "POST", "/_api/user", [&state](const Context& ctx, const Request& req, ResponseWriter& w, const Params&) {
    if (!IsAdmin(state, ctx)) return WriteError(w, Forbidden());
    if (auto refused = RefusedWhileReadOnly(state, ctx)) return WriteError(w, *refused);
    auto body = DecodeBody<UserBody>(req);
    if (!body) return WriteError(w, body.error());
    auto u = state.users.Create(UserRecord{.name = body->user,
                                           .password = body->passwd.value_or(""),
                                           .active = body->active.value_or(true),
                                           .extra = body->extra.is_null() ? Json::object() : body->extra});
    if (!u) return WriteError(w, u.error());
    WriteRecord(w, 201, ToData(*u, 201));
  });
  Route(r, "GET", "/_api/user/:user", [&state](const Context& ctx, const Request&, ResponseWriter& w, const Params& p) {
    // Checked before the lookup: someone who is neither an admin nor this user gets 403 for
    // existing and unknown names alike.
    if (!MaySee(state, ctx, p.Get("user"))) return WriteError(w, Forbidden());
    auto u = state.users.Get(p.Get("user"));
    if (!u) return WriteError(w, 404, kErrUserNotFound, "user not found");
    WriteRecord(w, 200, ToData(*u));
  });
  for (const char* method : {"PATCH", "PUT"}) {
    // Copied into the handler below, because this local is gone by the time a request arrives.
    bool replace = std::string_view(method) == "PUT";
    Route(r, method, "/_api/user/:user",
          [&state, replace](const Context& ctx, const Request& req, ResponseWriter& w, const Params& p) {
            if (!MaySee(state, ctx, p.Get("user"))) return WriteError(w, Forbidden());
            if (auto refused = RefusedWhileReadOnly(state, ctx)) return WriteError(w, *refused);
            auto body = DecodeBody<UserBody>(req);
            if (!body) return WriteError(w, body.error());
            auto u = state.users.Update(p.Get("user"), [&](UserRecord& rec) {
              // PATCH changes what was sent, PUT also resets the rest. With the body {"active":
              // false}, PATCH keeps password and extra, while PUT sets the password to "" and
              // extra to {}.
              if (body->passwd || replace) rec.password = body->passwd.value_or("");
              if (body->active || replace) rec.active = body->active.value_or(true);
              if (!body->extra.is_null() || replace) rec.extra = body->extra.is_null() ? Json::object() : body->extra;
            });
            if (!u) return WriteError(w, u.error());
            WriteRecord(w, 200, ToData(*u));
          });
  }
  Route(r, "DELETE", "/_api/user/:user",
        [&state](const Context& ctx, const Request&, ResponseWriter& w, const Params& p) {
          // Unlike PATCH and PUT, removal needs an admin even when the users are removing
          // themselves.
          if (!IsAdmin(state, ctx)) return WriteError(w, Forbidden());
          if (auto refused = RefusedWhileReadOnly(state, ctx)) return WriteError(w, *refused);
          if (auto st = state.users.Remove(p.Get("user")); !st) return WriteError(w, st.error());
          WriteRecord(w, 202, OkEnvelope{.error = false, .code = 202});
        });
  Route(r, "GET", "/_api/user/:user/database",
        [&state](const Context& ctx, const Request&, ResponseWriter& w, const Params& p) {
          if (!MaySee(state, ctx, p.Get("user"))) return WriteError(w, Forbidden());
          // An unknown user has to be caught here, since DatabaseGrant answers with a plain string
          // that has no room for an error.
          if (!state.users.Get(p.Get("user"))) return WriteError(w, 404, kErrUserNotFound, "user not found");
          GrantsReply reply;
          // Goes by the existing databases, not by the stored grants, and leaves out those where
          // the result is "none". With "rw" on "shop" and "none" on "logs", the reply lists "shop"
          // alone.
          for (const auto& db : state.databases.Names()) {
            std::string g = state.users.DatabaseGrant(p.Get("user"), db);
            if (g != "none") reply.result[db] = g;
          }
          WriteRecord(w, 200, reply);
        });

  // Grants on a database (":coll" absent) or a collection.
  auto grant_get = [&state](const Context& ctx, const Request&, ResponseWriter& w, const Params& p) {
    if (!MaySee(state, ctx, p.Get("user"))) return WriteError(w, Forbidden());
    if (!state.users.Get(p.Get("user"))) return WriteError(w, 404, kErrUserNotFound, "user not found");
    std::string coll = p.Get("coll");
    // The same handler serves both patterns registered below; an empty coll means that the path
    // named only a database.
    std::string g = coll.empty() ? state.users.DatabaseGrant(p.Get("user"), p.Get("db"))
                                 : state.users.CollectionGrant(p.Get("user"), p.Get("db"), coll);
    WriteRecord(w, 200, GrantReply{.result = g});
  };
  auto grant_put = [&state](const Context& ctx, const Request& req, ResponseWriter& w, const Params& p) {
    if (!IsAdmin(state, ctx)) return WriteError(w, Forbidden());
    if (auto refused = RefusedWhileReadOnly(state, ctx)) return WriteError(w, *refused);
    auto grant = ValidGrant(req);
    if (!grant) return WriteError(w, grant.error());
    std::string db = p.Get("db"), coll = p.Get("coll");
    auto u = state.users.Update(p.Get("user"), [&](UserRecord& rec) {
      if (coll.empty()) {
        rec.db_grants[db] = *grant;
      } else {
        // IsValidDatabaseName refuses '/' in a database name, so for a valid one the first slash
        // ends it: "shop/orders" is the collection "orders" in "shop". The reply uses the same
        // text as its key.
        rec.collection_grants[db + "/" + coll] = *grant;
      }
    });
    if (!u) return WriteError(w, u.error());
    // The reply's one key is the grant's target itself.
    WriteRecord(w, 200, Json{{coll.empty() ? db : db + "/" + coll, *grant}, {"error", false}, {"code", 200}});
  };
  auto grant_delete = [&state](const Context& ctx, const Request&, ResponseWriter& w, const Params& p) {
    if (!IsAdmin(state, ctx)) return WriteError(w, Forbidden());
    if (auto refused = RefusedWhileReadOnly(state, ctx)) return WriteError(w, *refused);
    std::string db = p.Get("db"), coll = p.Get("coll");
    auto u = state.users.Update(p.Get("user"), [&](UserRecord& rec) {
      if (coll.empty()) {
        // Whether an entry was there is not looked at: removing a grant the user does not have is
        // answered 202 as well.
        rec.db_grants.erase(db);
      } else {
        rec.collection_grants.erase(db + "/" + coll);
      }
    });
    if (!u) return WriteError(w, u.error());
    WriteRecord(w, 202, OkEnvelope{.error = false, .code = 202});
  };
  for (const char* pattern : {"/_api/user/:user/database/:db", "/_api/user/:user/database/:db/:coll"}) {
    Route(r, "GET", pattern, grant_get);
    Route(r, "PUT", pattern, grant_put);
    Route(r, "DELETE", pattern, grant_delete);
  }
}

}  // namespace

// Call once per endpoint, before it has to answer these routes. The handlers hold `state` by
// reference, so it must outlive the endpoint's router; endpoints given the same state share its
// users and databases.
void InstallDatabaseRoutes(State& state, Endpoint& endpoint) {
  InstallDatabases(state, endpoint.router());
  InstallUsers(state, endpoint.router());
}

}  // namespace corvanesync::fakecluster

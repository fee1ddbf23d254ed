/*
 * Turns each server-level operation into an HTTP call on the shared connection and its reply into
 * a typed result. An operation builds its path and modifiers, checks its arguments, sends the call
 * with a reply record to decode into, and then judges the status before using that record.
 * `Client` inherits the connection from `Requests`, which also sends raw calls under a path
 * prefix. Database handles keep a shared pointer to the client, so the client itself must be owned
 * by one, which `NewClient` ensures.
 */
#include "driver/v2/corvanedb/client.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "driver/v2/corvanedb/paths.h"
#include "driver/v2/corvanedb/status_error.h"
#include "driver/v2/shared/errors.h"

namespace corvanesync::corvanedb {

namespace {

using connection::Output;
using connection::Response;
using connection::Value;

// Envelope and payload are embedded side by side, so one decoding fills both: the payload serves a
// success, the envelope an error.
struct VersionReply {
  shared::ResponseStruct envelope = {};
  VersionInfo info = {};
};
CS_RECORD(VersionReply, CS_EMBED(envelope), CS_EMBED(info))

struct RoleReply {
  shared::ResponseStruct envelope = {};
  std::string role = {};
  std::string mode = {};
};
CS_RECORD(RoleReply, CS_EMBED(envelope), CS_FIELD(role, "role"), CS_FIELD(mode, "mode"))

struct IdReply {
  shared::ResponseStruct envelope = {};
  std::string id = {};
};
CS_RECORD(IdReply, CS_EMBED(envelope), CS_FIELD(id, "id"))

struct HealthReply {
  shared::ResponseStruct envelope = {};
  ClusterHealth health = {};
};
CS_RECORD(HealthReply, CS_EMBED(envelope), CS_EMBED(health))

struct ModeReply {
  shared::ResponseStruct envelope = {};
  std::string mode = {};
};
CS_RECORD(ModeReply, CS_EMBED(envelope), CS_FIELD(mode, "mode"))

struct ModeBody {
  std::string mode = {};
};
CS_RECORD(ModeBody, CS_FIELD(mode, "mode"))

struct FlagReply {
  // No envelope is read here, so the job operations that use this record report a failure by its
  // status alone.
  bool result = false;
};
CS_RECORD(FlagReply, CS_FIELD(result, "result"))

struct NamesReply {
  shared::ResponseStruct envelope = {};
  std::vector<std::string> result = {};
};
CS_RECORD(NamesReply, CS_EMBED(envelope), CS_FIELD(result, "result"))

struct CreateDatabaseBody {
  std::string name = {};
  // Users and options are optional so that, left unset, they stay out of the JSON and the server's
  // defaults apply.
  std::optional<std::vector<CreateDatabaseUserOptions>> users = {};
  std::optional<CreateDatabaseDefaultOptions> options = {};
};
CS_RECORD(CreateDatabaseBody, CS_FIELD(name, "name"), CS_FIELD(users, "users", omitempty),
          CS_FIELD(options, "options", omitempty))

bool IsEmpty(const CreateDatabaseDefaultOptions& o) {
  // True when none of the four settings differs from its default; one non-default value, such as a
  // write concern of 2, is enough to have the options sent.
  return o.ReplicationFactor.value == 0 && o.WriteConcern == 0 && o.Sharding.empty() && o.ReplicationVersion.empty();
}

}  // namespace

std::string Requests::Path(const std::vector<std::string>& segments) const {
  // Works on a copy, so the stored prefix stays the same from call to call. With prefix {"_db",
  // "x"} and segments {"_api", "version"} the path has four segments, prefix first; a `Client` has
  // an empty prefix and starts at the server's root.
  std::vector<std::string> parts = prefix_;
  parts.insert(parts.end(), segments.begin(), segments.end());
  return connection::NewUrl(parts);
}

Result<Response> Requests::Get(const Context& ctx, const Output& output,
                               const std::vector<std::string>& segments) const {
  // The response comes back whatever its status, so the caller has to check `Code()`. The other
  // raw methods work the same way.
  return connection::CallGet(ctx, *conn_, Path(segments), output);
}
Result<Response> Requests::Head(const Context& ctx, const Output& output,
                                const std::vector<std::string>& segments) const {
  return connection::CallHead(ctx, *conn_, Path(segments), output);
}
Result<Response> Requests::Delete(const Context& ctx, const Output& output,
                                  const std::vector<std::string>& segments) const {
  return connection::CallDelete(ctx, *conn_, Path(segments), output);
}
Result<Response> Requests::Post(const Context& ctx, const Output& output, std::optional<Value> body,
                                const std::vector<std::string>& segments) const {
  // An empty optional means a request without a body, which is different from a body holding an
  // empty value.
  return connection::CallPost(ctx, *conn_, Path(segments), output, std::move(body));
}
Result<Response> Requests::Put(const Context& ctx, const Output& output, std::optional<Value> body,
                               const std::vector<std::string>& segments) const {
  return connection::CallPut(ctx, *conn_, Path(segments), output, std::move(body));
}
Result<Response> Requests::Patch(const Context& ctx, const Output& output, std::optional<Value> body,
                                 const std::vector<std::string>& segments) const {
  return connection::CallPatch(ctx, *conn_, Path(segments), output, std::move(body));
}

std::shared_ptr<Client> Client::NewClient(std::shared_ptr<connection::Connection> conn) {
  // `make_shared` cannot reach the private constructor, hence the plain `new`. Keeping that
  // constructor private also guarantees that `shared_from_this` finds an owner; on an unowned
  // object it would throw.
  return std::shared_ptr<Client>(new Client(std::move(conn)));
}

Result<VersionInfo> Client::VersionWithOptions(const Context& ctx, const GetVersionOptions* options) const {
  connection::Modifiers modifiers;
  // Three cases: unset sends no "details" at all, while true and false are both sent explicitly.
  if (options != nullptr && options->Details) {
    modifiers.push_back(connection::WithQuery("details", *options->Details ? "true" : "false"));
  }
  VersionReply reply;
  const Response resp = CS_TRY(connection::CallGet(ctx, *conn(), "_api/version", reply, std::move(modifiers)));
  // Checked before the payload is used: on another status the version fields may just hold their
  // defaults, and the envelope tells why.
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  return reply.info;
}

Result<corvanedb::ServerRole> Client::ServerRole(const Context& ctx) const {
  RoleReply reply;
  const Result<Response> resp = connection::CallGet(ctx, *conn(), "_admin/server/role", reply);
  if (!resp) return Fail(errors::WithStack(resp.error()));
  if (resp->Code() != 200) return Fail(StatusError(reply.envelope, resp->Code()));
  // A role that matches none of the four words stays undefined and is returned as a success, not
  // as an error.
  corvanedb::ServerRole role(ServerRoleUndefined);
  if (reply.role == "AGENT") role = ServerRoleAgent;
  if (reply.role == "SINGLE") role = ServerRoleSingle;
  if (reply.role == "PRIMARY") role = ServerRoleDBServer;
  if (reply.role == "COORDINATOR") role = ServerRoleCoordinator;
  // Only a single server in resilient mode needs the second request; for example, "COORDINATOR"
  // returns here whatever its mode.
  if (role != ServerRoleSingle || reply.mode != "resilient") return role;

  // A resilient single server: the leader answers an echo, a follower
  // says it is not the leader.
  shared::Response echo = {};
  const Result<Response> answer =
      connection::CallGet(ctx, *conn(), "_admin/echo", echo, {connection::WithBody(std::string("echo"))});
  // Both ways to fail end up in `err`: a failed call here, a status other than 200 two lines
  // below. The no-leader test then covers either one, and an error of another kind goes back to
  // the caller.
  Error err = answer ? Error() : errors::WithStack(answer.error());
  if (answer && answer->Code() == 200) return corvanedb::ServerRole(ServerRoleSingleActive);
  if (answer) err = StatusError(echo, answer->Code());
  if (shared::IsNoLeader(err)) return corvanedb::ServerRole(ServerRoleSinglePassive);
  return Fail(err);
}

Result<corvanedb::ServerID> Client::ServerID(const Context& ctx) const {
  IdReply reply;
  const Response resp = CS_TRY(connection::CallGet(ctx, *conn(), "_admin/server/id", reply));
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  return reply.id;
}

Result<ClusterHealth> Client::Health(const Context& ctx) const {
  HealthReply reply;
  const Response resp = CS_TRY(connection::CallGet(ctx, *conn(), "_admin/cluster/health", reply));
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  return reply.health;
}

Result<corvanedb::ServerMode> Client::ServerMode(const Context& ctx) const {
  ModeReply reply;
  const Response resp = CS_TRY(connection::CallGet(ctx, *conn(), "_admin/server/mode", reply));
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  return reply.mode;
}

Status Client::SetServerMode(const Context& ctx, const corvanedb::ServerMode& mode) const {
  shared::Response reply = {};
  // The mode is sent as given, without a check against known modes; judging it is left to the
  // server.
  const Response resp =
      CS_TRY(connection::CallPut(ctx, *conn(), "_admin/server/mode", reply, Value::Of(ModeBody{mode})));
  if (resp.Code() != 200) return Fail(StatusError(reply, resp.Code()));
  return Ok();
}

namespace {

connection::Modifiers ServerIdQuery(const LogLevelsGetOptions* options) {
  // Without a server ID no query is added, and the request concerns whichever server answers it.
  if (options == nullptr || options->ServerID.empty()) return {};
  return {connection::WithQuery("serverId", options->ServerID)};
}

// One job's ID as a path segment. The job routes name groups of jobs
// with these words, so as one job's ID each would address its group:
// deleting "all" would delete every job, the state of "pending" would be
// that of the list. The server's job IDs are numbers.
Result<std::string> JobSegment(const std::string& jobID) {
  static constexpr std::array<std::string_view, 4> kGroupWords{"all", "done", "expired", "pending"};
  // The comparison is exact and comes before the path is built. An ID such as "12345" passes on to
  // `PathSegment`, which refuses an empty one.
  if (std::ranges::find(kGroupWords, jobID) != kGroupWords.end()) {
    return Fail(shared::InvalidArgument(fmt::format("job ID '{}' names a group of jobs, not one job", jobID)));
  }
  return PathSegment(jobID, "job ID");
}

}  // namespace

Result<LogLevels> Client::GetLogLevels(const Context& ctx, const LogLevelsGetOptions* options) const {
  LogLevels levels;
  // The reply is decoded straight into the levels, with no envelope beside them, so a failure
  // carries just the status.
  const Response resp = CS_TRY(connection::CallGet(ctx, *conn(), "_admin/log/level", levels, ServerIdQuery(options)));
  if (resp.Code() != 200) return Fail(CodeError(resp.Code()));
  return levels;
}

Status Client::SetLogLevels(const Context& ctx, const LogLevels& levels, const LogLevelsSetOptions* options) const {
  shared::Response reply = {};
  const Response resp =
      CS_TRY(connection::CallPut(ctx, *conn(), "_admin/log/level", reply, Value::Of(levels), ServerIdQuery(options)));
  if (resp.Code() != 200) return Fail(StatusError(reply, resp.Code()));
  return Ok();
}

Result<std::vector<std::string>> Client::AsyncJobList(const Context& ctx, const AsyncJobStatusType& type,
                                                      const AsyncJobListOptions* options) const {
  // The type becomes part of the path, so it is checked as a segment first. Group words are wanted
  // here, which is why this does not go through `JobSegment`.
  const std::string segment = CS_TRY(PathSegment(type, "job type"));
  connection::Modifiers modifiers;
  // A count of 0 stands for no limit given and is left out of the query.
  if (options != nullptr && options->Count != 0) {
    modifiers.push_back(connection::WithQuery("count", std::to_string(options->Count)));
  }
  std::vector<std::string> ids = {};
  const Response resp = CS_TRY(
      connection::CallGet(ctx, *conn(), connection::NewUrl({"_api", "job", segment}), ids, std::move(modifiers)));
  if (resp.Code() != 200) return Fail(CodeError(resp.Code()));
  return ids;
}

Result<AsyncJobStatusType> Client::AsyncJobStatus(const Context& ctx, const std::string& jobID) const {
  const std::string segment = CS_TRY(JobSegment(jobID));
  // The empty output means no body is decoded: the status by itself is the answer.
  const Response resp = CS_TRY(connection::CallGet(ctx, *conn(), connection::NewUrl({"_api", "job", segment}), {}));
  switch (resp.Code()) {
    case 200:
      return AsyncJobStatusType("done");
    case 204:
    case 404:
      return AsyncJobStatusType("pending");
    default:
      return Fail(CodeError(resp.Code()));
  }
}

Result<bool> Client::AsyncJobCancel(const Context& ctx, const std::string& jobID) const {
  // Refuses group words before sending, so a cancel can address one job only.
  const std::string segment = CS_TRY(JobSegment(jobID));
  FlagReply reply;
  const Response resp =
      CS_TRY(connection::CallPut(ctx, *conn(), connection::NewUrl({"_api", "job", segment, "cancel"}), reply, {}));
  if (resp.Code() != 200) return Fail(CodeError(resp.Code()));
  return reply.result;
}

Result<bool> Client::AsyncJobDelete(const Context& ctx, const AsyncJobDeleteType& type,
                                    const AsyncJobDeleteOptions* options) const {
  std::string path = {};
  connection::Modifiers modifiers;
  // Each branch sets the path or returns, so no request leaves with an empty path. The comparisons
  // are exact: "All" falls through to the refusal at the end.
  if (type == "all") {
    path = "_api/job/all";
  } else if (type == "single") {
    if (options == nullptr || options->JobID.empty()) {
      return Fail(errors::New("jobID must be set when deleting a single job"));
    }
    // Without this check a single delete with the ID "all" would build the same path as the branch
    // above and delete every job.
    const auto job = CS_TRY(JobSegment(options->JobID));
    path = connection::NewUrl({"_api", "job", job});
  } else if (type == "expired") {
    if (options == nullptr || !options->Stamp) return Fail(errors::New("stamp must be set when deleting expired jobs"));
    path = "_api/job/expired";
    // The server gets whole seconds since the epoch. Rounding goes down, also before 1970: 100.9 s
    // becomes 100 and -0.5 s becomes -1, where a plain cast would give 0.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(options->Stamp->time_since_epoch()).count();
    modifiers.push_back(connection::WithQuery("stamp", std::to_string(seconds)));
  } else {
    return Fail(shared::InvalidArgument(fmt::format("unknown job delete type '{}'", type)));
  }
  FlagReply reply;
  const Response resp = CS_TRY(connection::CallDelete(ctx, *conn(), path, reply, std::move(modifiers)));
  if (resp.Code() != 200) return Fail(CodeError(resp.Code()));
  return reply.result;
}

Result<std::shared_ptr<corvanedb::Database>> Client::Database(const Context& ctx, const std::string& name) const {
  // The handle is made before the check because it supplies the path of its own database. It
  // reaches the caller only after a 200.
  auto db = std::make_shared<corvanedb::Database>(shared_from_this(), name);
  const std::string path = CS_TRY(db->url({"_api", "database", "current"}));
  shared::Response reply = {};
  const Response resp = CS_TRY(connection::CallGet(ctx, *conn(), path, reply));
  if (resp.Code() != 200) return Fail(StatusError(reply, resp.Code()));
  return db;
}

Result<bool> Client::DatabaseExists(const Context& ctx, const std::string& name) const {
  const Result<std::shared_ptr<corvanedb::Database>> db = Database(ctx, name);
  if (db) return true;
  // Just a 404 counts as absence. Other failures, such as a refused login or a lost connection,
  // stay errors, so that false is never a guess.
  if (connection::IsCodeError(db.error(), 404)) return false;
  return Fail(db.error());
}

Result<std::vector<std::shared_ptr<corvanedb::Database>>> Client::DatabaseList(const Context& ctx,
                                                                               const std::string& path) const {
  // Shared by the two list operations, which differ in their path alone. The path is used as
  // given, so it must be complete.
  NamesReply reply;
  const Response resp = CS_TRY(connection::CallGet(ctx, *conn(), path, reply));
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  std::vector<std::shared_ptr<corvanedb::Database>> out = {};
  for (std::string& name : reply.result) {
    // Moving the names is fine because `reply` is local and not read again. The handles are built
    // from the list without a request per database, unlike in `Database`.
    out.push_back(std::make_shared<corvanedb::Database>(shared_from_this(), std::move(name)));
  }
  return out;
}

Result<std::vector<std::shared_ptr<corvanedb::Database>>> Client::Databases(const Context& ctx) const {
  // Listing goes through the _system database, so the path names it explicitly.
  return DatabaseList(ctx, "_db/_system/_api/database");
}

Result<std::vector<std::shared_ptr<corvanedb::Database>>> Client::AccessibleDatabases(const Context& ctx) const {
  return DatabaseList(ctx, "_db/_system/_api/database/user");
}

Result<std::shared_ptr<corvanedb::Database>> Client::CreateDatabase(const Context& ctx, const std::string& name,
                                                                    const CreateDatabaseOptions* options) const {
  CreateDatabaseBody body{.name = name};
  if (options != nullptr) {
    // An empty user list is left out instead of being sent as an empty array; likewise options
    // that are all at their defaults.
    if (!options->Users.empty()) body.users = options->Users;
    if (!IsEmpty(options->Options)) body.options = options->Options;
  }
  shared::Response reply = {};
  const Response resp =
      CS_TRY(connection::CallPost(ctx, *conn(), "_db/_system/_api/database", reply, Value::Of(std::move(body))));
  // The error is built from the decoded body, so its code is the one the body states, and the HTTP
  // status serves for this test alone.
  if (resp.Code() != 201) return Fail(shared::AsError(reply.AsCorvaneError()));
  // The 201 is taken as proof that the database exists, so the handle is returned without the
  // extra request that `Database` makes.
  return std::make_shared<corvanedb::Database>(shared_from_this(), name);
}

}  // namespace corvanesync::corvanedb

// Server information and administration operations of the client.
#include "driver/v1/client_impl.h"
#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

// Reduces a reply to success or failure for operations whose answer body the caller does not need.
// The error is kept, with this place added to its trace.
Status Discard(const Result<std::shared_ptr<Response>>& resp) {
  if (!resp) return Fail(WithStack(resp.error()));
  return Ok();
}

}  // namespace

// With contextSettings on, the caller's context can shape the request; a caller asks for the
// version details that way.
Result<VersionInfo> client::Version(const Context& ctx) {
  VersionInfo info;
  CS_CHECK(sendAndDecode(*conn_, ctx,
                         {.method = "GET", .path = "_api/version", .accepted = {200}, .contextSettings = true}, info),
           WithStack);
  return info;
}

// Turns the server's role text into a role, usually with one request and with a second for a
// resilient single server. A text that is not listed, such as "" or "SOMETHING", gives
// ServerRoleUndefined and not an error.
Result<driver::ServerRole> client::ServerRole(const Context& ctx) {
  roleResponse reply;
  CS_CHECK(
      sendAndDecode(*conn_, ctx,
                    {.method = "GET", .path = "_admin/server/role", .accepted = {200}, .contextSettings = true}, reply),
      WithStack);
  if (reply.Role == "AGENT") return ServerRoleAgent;
  if (reply.Role == "PRIMARY") return ServerRoleDBServer;
  if (reply.Role == "COORDINATOR") return ServerRoleCoordinator;
  if (reply.Role == "SINGLE") {
    // Any other mode, including a missing one, is a plain single server and needs no echo.
    if (reply.Mode != "resilient") return ServerRoleSingle;
    // A resilient single server leads when it answers; a follower refuses
    // with "not leader".
    auto echoed = echo(ctx);
    if (echoed) return ServerRoleSingleActive;
    // For example a 503 with error number 1496, "not leader", means passive.
    if (IsNoLeader(echoed.error())) return ServerRoleSinglePassive;
    // Any other failure says nothing about who leads, so it is returned and no role is guessed.
    return Fail(WithStack(echoed.error()));
  }
  return ServerRoleUndefined;
}

// A probe: only its success or error counts, and the reply is dropped. The string is encoded as
// JSON, so the body sent is "echo" with its quotes.
Status client::echo(const Context& ctx) {
  return Discard(sendREST(
      *conn_, ctx,
      {.method = "GET", .path = "_admin/echo", .accepted = {200}, .contextSettings = true, .prepare = [](Request& req) {
         return req.SetBody(std::string("echo"));
       }}));
}

Result<driver::ServerID> client::ServerID(const Context& ctx) {
  idResponse reply;
  CS_CHECK(
      sendAndDecode(*conn_, ctx,
                    {.method = "GET", .path = "_admin/server/id", .accepted = {200}, .contextSettings = true}, reply),
      WithStack);
  return reply.ID;
}

Result<driver::ServerMode> client::ServerMode(const Context& ctx) {
  serverModeResponse reply;
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = "_admin/server/mode", .accepted = {200}}, reply),
           WithStack);
  return reply.Mode;
}

// The reply is not decoded; a caller who wants the mode now in force has to ask ServerMode.
Status client::SetServerMode(const Context& ctx, const driver::ServerMode& mode) {
  return Discard(sendREST(
      *conn_, ctx, {.method = "PUT", .path = "_admin/server/mode", .accepted = {200}, .prepare = [&](Request& req) {
                      return req.SetBody(serverModeRequest{.Mode = mode});
                    }}));
}

Result<ServerLogs> client::Logs(const Context& ctx) {
  ServerLogs logs;
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = "_admin/log/entries", .accepted = {200}}, logs),
           WithStack);
  return logs;
}

// Uses sendREST and decodes by hand, because the reply has topic names as its keys and no fixed
// set of members. For example {"general":"WARN"} becomes a map with one entry.
Result<driver::LogLevels> client::GetLogLevels(const Context& ctx, const LogLevelsGetOptions* options) {
  auto resp = CS_TRY(sendREST(*conn_, ctx,
                              {.method = "GET",
                               .path = "_admin/log/level",
                               .accepted = {200},
                               .contextSettings = true,
                               .prepare = [&](Request& req) -> Status {
                                 // Null options and an empty ServerID mean the same: no parameter
                                 // is sent. Both have to be checked, since the pointer may be
                                 // null.
                                 if (options && !options->ServerID.empty()) req.SetQuery("serverId", options->ServerID);
                                 return Ok();
                               }}),
                     WithStack);
  // The reply is one object of topic to level; decoded member by member so
  // that a level that is no string is reported by the record codec.
  JsonMap members;
  CS_CHECK(resp->ParseBody("", members), WithStack);
  driver::LogLevels levels;
  // Goes through JSON text once more, so that the codec checks each level's type and its error
  // reaches the caller.
  CS_CHECK(codec::Decode(codec::DumpJson(Json(members)), levels), WithStack);
  return levels;
}

// Takes the same optional server selection as GetLogLevels. The map is sent as it is, so only the
// topics the caller put in it are named.
Status client::SetLogLevels(const Context& ctx, const driver::LogLevels& levels, const LogLevelsSetOptions* options) {
  return Discard(sendREST(*conn_, ctx,
                          {.method = "PUT",
                           .path = "_admin/log/level",
                           .accepted = {200},
                           .contextSettings = true,
                           .prepare = [&](Request& req) -> Status {
                             if (options && !options->ServerID.empty()) req.SetQuery("serverId", options->ServerID);
                             return req.SetBody(levels);
                           }}));
}

Result<ServerStatistics> client::Statistics(const Context& ctx) {
  ServerStatistics stats;
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = "_admin/statistics", .accepted = {200}}, stats),
           WithStack);
  return stats;
}

// The older form of the call; it never asks for a graceful shutdown.
Status client::Shutdown(const Context& ctx, bool remove_from_cluster) {
  return ShutdownV2(ctx, remove_from_cluster, false);
}

// Each flag is sent only when set, so false is expressed by leaving it out. Both false gives
// "/_admin/shutdown"; both true gives "/_admin/shutdown?remove_from_cluster=1&soft=true".
Status client::ShutdownV2(const Context& ctx, bool remove_from_cluster, bool graceful) {
  return Discard(sendREST(
      *conn_, ctx,
      {.method = "DELETE", .path = "_admin/shutdown", .accepted = {200}, .prepare = [&](Request& req) -> Status {
         if (remove_from_cluster) req.SetQuery("remove_from_cluster", "1");
         // The server's name for graceful is "soft", and its value is "true", unlike the "1" of
         // the parameter above.
         if (graceful) req.SetQuery("soft", "true");
         return Ok();
       }}));
}

// Same path as ShutdownV2 but a GET, so it reads the state and starts nothing.
Result<ShutdownInfo> client::ShutdownInfoV2(const Context& ctx) {
  ShutdownInfo info;
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = "_admin/shutdown", .accepted = {200}}, info),
           WithStack);
  return info;
}

Result<std::string> client::Metrics(const Context& ctx) { return metrics(ctx, ""); }

Result<std::string> client::MetricsForSingleServer(const Context& ctx, const std::string& server_id) {
  return metrics(ctx, server_id);
}

// Common part of Metrics and MetricsForSingleServer. The body lands in `raw` both on success and
// on refusal, which is why a refusal can still show what the server said.
Result<std::string> client::metrics(const Context& ctx, const std::string& server_id) {
  // The reply is Prometheus text, not JSON: the raw-response slot takes it.
  std::string raw;
  // A derived context; the caller's own is left as it was. It holds a pointer to `raw`, which
  // therefore has to stay in place until the request is over.
  const Context with_slot = WithRawResponse(ctx, &raw);
  auto resp = sendREST(
      *conn_, with_slot,
      {.method = "GET", .path = "_admin/metrics/v2", .accepted = {200}, .prepare = [&](Request& req) -> Status {
         if (!server_id.empty()) req.SetQuery("serverId", server_id);
         return Ok();
       }});
  if (resp) return raw;
  // A refused status is the server's error record: the same record again,
  // with the answer's body beside it.
  const CorvaneError* refused = AsCorvaneError(resp.error());
  // An error that is no server record, for instance one from the transport, is passed on without a
  // payload.
  if (!refused) return Fail(WithStack(resp.error()));
  // `refused` points into resp's error, so resp must live until the new error is built. The body
  // is moved only here, as its last use.
  return Fail(WithStack(
      errors::WithPayload(refused->Error(), std::make_shared<CorvaneErrorPayload>(*refused, std::move(raw)))));
}

}  // namespace corvanesync::driver

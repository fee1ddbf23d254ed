// The cluster's administration: health, a database's cluster inventory,
// shard moves, cleaning out, resigning and removing servers, and the
// server counts.
#include <algorithm>

#include "driver/v1/client.h"
#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

// CS_RECORD below pairs each member with its name in the request body, so the struct and that list
// have to change together.
struct moveShardRequest {
  std::string Database{};
  std::string Collection{};
  ShardID Shard{};
  ServerID FromServer{};
  ServerID ToServer{};
};
CS_RECORD(moveShardRequest, CS_FIELD(Database, "database"), CS_FIELD(Collection, "collection"),
          CS_FIELD(Shard, "shard"), CS_FIELD(FromServer, "fromServer"), CS_FIELD(ToServer, "toServer"))

struct cleanOutServerRequest {
  // ResignServer sends this record too, so a change here alters both requests.
  std::string Server{};
};
CS_RECORD(cleanOutServerRequest, CS_FIELD(Server, "server"))

struct jobIDResponse {
  std::string JobID{};
};
CS_RECORD(jobIDResponse, CS_FIELD(JobID, "id"))

// A POST that starts a job in the cluster. The reply is read as the job
// record even when nobody asked for the ID, so that a reply of another
// shape is an error either way.
template <class Body>
Status startClusterJob(Connection& conn, const Context& ctx, std::string_view path, const Body& body,
                       std::initializer_list<int> accepted) {
  // Receives the context's settings from the send, because they are needed once more afterwards to
  // find where the job ID goes.
  contextSettings cs;
  jobIDResponse reply;
  // The prepare lambda holds body by reference, so body must live until the send is done. The
  // temporaries that callers pass do, as they last to the end of the calling expression.
  CS_CHECK(sendAndDecode(conn, ctx,
                         {.method = "POST",
                          .path = path,
                          .accepted = accepted,
                          .contextSettings = true,
                          .prepare = [&](Request& req) { return req.SetBody(body); },
                          .settings = &cs},
                         reply),
           WithStack);
  // The pointer is null when the caller did not ask for the ID. It is written only after a
  // successful send and decode, so on failure the caller's string keeps its old value.
  if (cs.JobIDResponse) *cs.JobIDResponse = reply.JobID;
  return Ok();
}

}  // namespace

Result<ClusterHealth> ClusterAPI::Health(const Context& ctx) {
  ClusterHealth health;
  CS_CHECK(sendAndDecode(*conn_, ctx,
                         {.method = "GET", .path = "_admin/cluster/health", .accepted = {200}, .contextSettings = true},
                         health),
           WithStack);
  return health;
}

// The return type needs its driver:: prefix because, inside the class, the plain name means this
// method.
Result<driver::DatabaseInventory> ClusterAPI::DatabaseInventory(const Context& ctx, const driver::Database& db) {
  // Escaping keeps the database name a single path segment, so a slash in it cannot change which
  // route is called.
  const std::string path = joinPath({"_db", pathEscape(db.Name()), "_api/replication/clusterInventory"});
  driver::DatabaseInventory inventory;
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}, .contextSettings = true},
                         inventory),
           WithStack);
  return inventory;
}

Status ClusterAPI::MoveShard(const Context& ctx, const driver::Collection& col, const ShardID& shard,
                             const ServerID& fromServer, const ServerID& toServer) {
  // The database name is taken from the collection itself, so the two names in the body cannot
  // disagree.
  const moveShardRequest body{.Database = col.Database()->Name(),
                              .Collection = col.Name(),
                              .Shard = shard,
                              .FromServer = fromServer,
                              .ToServer = toServer};
  // Only 202 passes here, whereas cleaning out and resigning also take 200.
  return startClusterJob(*conn_, ctx, "_admin/cluster/moveShard", body, {202});
}

Status ClusterAPI::CleanOutServer(const Context& ctx, const ServerID& serverID) {
  return startClusterJob(*conn_, ctx, "_admin/cluster/cleanOutServer", cleanOutServerRequest{.Server = serverID},
                         {200, 202});
}

Status ClusterAPI::ResignServer(const Context& ctx, const ServerID& serverID) {
  return startClusterJob(*conn_, ctx, "_admin/cluster/resignLeadership", cleanOutServerRequest{.Server = serverID},
                         {200, 202});
}

Status ClusterAPI::RemoveServer(const Context& ctx, const ServerID& serverID) {
  // Unlike the job calls, this sends the bare server ID as the body rather than a record, and
  // reads no job record from the reply. A job ID requested through the context is therefore not
  // filled in by this method.
  CS_CHECK(sendREST(*conn_, ctx,
                    {.method = "POST",
                     .path = "_admin/cluster/removeServer",
                     .accepted = {200, 202},
                     .contextSettings = true,
                     .prepare = [&](Request& req) { return req.SetBody(serverID); }}),
           WithStack);
  return Ok();
}

Result<NumberOfServersResponse> ClusterAPI::NumberOfServers(const Context& ctx) {
  NumberOfServersResponse reply;
  CS_CHECK(sendAndDecode(
               *conn_, ctx,
               {.method = "GET", .path = "_admin/cluster/numberOfServers", .accepted = {200}, .contextSettings = true},
               reply),
           WithStack);
  return reply;
}

// Asks the cluster anew on each call. A failed query comes back as an error, not as false.
Result<bool> ClusterAPI::IsCleanedOut(const Context& ctx, const ServerID& serverID) {
  const auto counts = CS_TRY(NumberOfServers(ctx), WithStack);
  // False means only that the ID is not in the cleaned-out list, so an ID the cluster does not
  // know also gives false.
  return std::ranges::find(counts.CleanedServerIDs, serverID) != counts.CleanedServerIDs.end();
}

}  // namespace corvanesync::driver

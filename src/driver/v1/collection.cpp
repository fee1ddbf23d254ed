/*
 * Turns the collection-level calls of the handle, from status and counts to properties, loading
 * and removal, into REST requests. A call builds its path with relPath, sends it over conn_
 * accepting status 200 alone, and then either decodes the reply into a record or reports plain
 * success. Plain reads go through sendAndDecode, while calls that set a query or body, or need the
 * reply itself, use sendREST. Properties and Shards share decodeWithReplicationFactor, because the
 * ordinary record decoding would let a null replication factor pass. No reply is kept in the
 * handle, so a repeated call asks the server again.
 */
#include "driver/v1/collection.h"

#include <map>

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

// Count starts at 0, and a null member in the reply leaves it there.
struct collectionCount {
  int64_t Count = 0;
};
CS_RECORD(collectionCount, CS_FIELD(Count, "count", omitempty))

struct collectionLoadRequest {
  bool Count = false;
};
// Without omitempty, unlike the record above, the false is written out, so Load sends
// {"count":false} rather than an empty object.
CS_RECORD(collectionLoadRequest, CS_FIELD(Count, "count"))

// Decodes a reply that carries the replication factor into `out`, filling
// its ReplicationFactor; a failure leaves the zero record.
template <class T>
Result<T> decodeWithReplicationFactor(Response& resp) {
  T out;
  CS_CHECK(resp.ParseBody("", out), WithStack);
  // Taken as it stands: a null member would leave a record's field as it
  // was, but a null replication factor is as wrong here as in an
  // inventory, where its encoding refuses it.
  std::map<std::string, Json> members;
  // The same body is parsed a second time, now as raw members, so that a null can be told apart
  // from a member that is absent.
  CS_CHECK(resp.ParseBody("", members), WithStack);
  // An absent member is not an error: out keeps what the first parse gave it.
  if (const auto it = members.find("replicationFactor"); it != members.end()) {
    ReplicationFactor factor;
    // The member goes back to text and through the decoding of ReplicationFactor, which decides
    // what is acceptable; a refusal fails the whole call.
    CS_CHECK(json::Unmarshal(codec::DumpJson(it->second), factor), WithStack);
    out.ReplicationFactor = factor.value;
  }
  return out;
}

}  // namespace

// The conn_ initializer reads the member db_, not the parameter, which has been moved from by
// then. A null db would be dereferenced here, so newCollection checks it first.
collection::collection(std::string name, std::shared_ptr<database> db)
    : name_(std::move(name)), db_(std::move(db)), conn_(db_->conn()) {}

// For the collection orders in the database sales, relPath("document") gives the
// _db/sales/_api/document/orders part of a request path. Escaping keeps a name with a slash in it
// within one segment.
std::string collection::relPath(std::string_view api) const {
  return joinPath({db_->relPath(), "_api", api, pathEscape(name_)});
}

// The name is checked before the database, so a call that lacks both reports the name.
Result<std::shared_ptr<collection>> newCollection(std::string name, std::shared_ptr<database> db) {
  if (name.empty()) return Fail(WithStack(InvalidArgumentError("name is empty")));
  if (!db) return Fail(WithStack(InvalidArgumentError("db is nil")));
  return std::make_shared<collection>(std::move(name), std::move(db));
}

Result<CollectionStatus> collection::Status(const Context& ctx) {
  CollectionInfo info;
  const std::string path = relPath("collection");
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}, info), WithStack);
  return info.Status;
}

// The action follows the collection name in the path, as in _api/collection/orders/count, which is
// why it is appended after relPath instead of being passed to it.
Result<int64_t> collection::Count(const Context& ctx) {
  collectionCount reply;
  const std::string path = relPath("collection") + "/count";
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}, reply), WithStack);
  return reply.Count;
}

Result<CollectionStatistics> collection::Statistics(const Context& ctx) {
  CollectionStatistics out;
  const std::string path = relPath("collection") + "/figures";
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}, out), WithStack);
  return out;
}

// The reply is decoded as a properties record, of which the revision alone is handed on.
Result<std::string> collection::Revision(const Context& ctx) {
  CollectionProperties out;
  const std::string path = relPath("collection") + "/revision";
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}, out), WithStack);
  return out.Revision;
}

Result<CollectionChecksum> collection::Checksum(const Context& ctx, bool withRevisions, bool withData) {
  const std::string path = relPath("collection") + "/checksum";
  auto resp = CS_TRY(sendREST(*conn_, ctx,
                              {.method = "GET",
                               .path = path,
                               .accepted = {200},
                               .prepare =
                                   [&](Request& req) {
                                     // A flag that is off is left out of the query instead of
                                     // being sent as "false".
                                     if (withRevisions) req.SetQuery("withRevisions", "true");
                                     if (withData) req.SetQuery("withData", "true");
                                     return Ok();
                                   }}),
                     WithStack);
  CollectionChecksum out;
  CS_CHECK(resp->ParseBody("", out), WithStack);
  return out;
}

Result<CollectionProperties> collection::Properties(const Context& ctx) {
  const std::string path = relPath("collection") + "/properties";
  // sendREST is used here because the decoder needs the response itself, to parse its body twice.
  auto resp = CS_TRY(sendREST(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}), WithStack);
  return decodeWithReplicationFactor<CollectionProperties>(*resp);
}

// The reply is checked for its status but not decoded; a caller who wants the resulting values has
// to call Properties.
corvanesync::Status collection::SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) {
  const std::string path = relPath("collection") + "/properties";
  CS_CHECK(sendREST(*conn_, ctx,
                    {.method = "PUT",
                     .path = path,
                     .accepted = {200},
                     .prepare = [&](Request& req) { return req.SetBody(options); }}),
           WithStack);
  return Ok();
}

Result<CollectionShards> collection::Shards(const Context& ctx, bool details) {
  const std::string path = relPath("collection") + "/shards";
  auto resp = CS_TRY(sendREST(*conn_, ctx,
                              {.method = "GET",
                               .path = path,
                               .accepted = {200},
                               .prepare =
                                   [&](Request& req) {
                                     if (details) req.SetQuery("details", "true");
                                     return Ok();
                                   }}),
                     WithStack);
  return decodeWithReplicationFactor<CollectionShards>(*resp);
}

// Ok means that the server answered 200; the reply is not examined for the state the collection is
// in. Status gives that.
corvanesync::Status collection::Load(const Context& ctx) {
  const std::string path = relPath("collection") + "/load";
  CS_CHECK(sendREST(*conn_, ctx,
                    {.method = "PUT",
                     .path = path,
                     .accepted = {200},
                     .prepare = [](Request& req) { return req.SetBody(collectionLoadRequest{}); }}),
           WithStack);
  return Ok();
}

corvanesync::Status collection::Unload(const Context& ctx) {
  const std::string path = relPath("collection") + "/unload";
  CS_CHECK(sendREST(*conn_, ctx, {.method = "PUT", .path = path, .accepted = {200}}), WithStack);
  return Ok();
}

corvanesync::Status collection::Truncate(const Context& ctx) {
  const std::string path = relPath("collection") + "/truncate";
  CS_CHECK(sendREST(*conn_, ctx, {.method = "PUT", .path = path, .accepted = {200}}), WithStack);
  return Ok();
}

corvanesync::Status collection::Remove(const Context& ctx) {
  const std::string path = relPath("collection");
  // This is the one request in this file that sets contextSettings, so settings carried by ctx can
  // shape it. The handle is not marked afterwards: later calls still send requests under the same
  // name.
  CS_CHECK(sendREST(*conn_, ctx, {.method = "DELETE", .path = path, .accepted = {200}, .contextSettings = true}),
           WithStack);
  return Ok();
}

}  // namespace corvanesync::driver

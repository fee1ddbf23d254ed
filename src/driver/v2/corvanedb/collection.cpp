/*
 * Carries out the operations on whole collections: reading and changing properties, counting,
 * listing shards, truncating, dropping, and, from the database's side, finding, listing and
 * creating them. An operation builds its path, sends one request and decodes the body into a small
 * reply struct that holds the common envelope beside the payload. A status other than 200 becomes
 * an error built from that envelope and the status; otherwise the payload or a new `Collection`
 * value is returned. A path or call that fails ends the operation early through `CS_TRY`.
 */
#include "driver/v2/corvanedb/collection.h"

#include "driver/v2/corvanedb/paths.h"
#include "driver/v2/corvanedb/status_error.h"
#include "driver/v2/shared/errors.h"

namespace corvanesync::corvanedb {

namespace {

using connection::Modifiers;
using connection::Response;
using connection::Value;

// For operations whose success carries no data the caller needs; the envelope is still decoded
// because a failure takes its number and message from it.
struct CollectionEnvelopeReply {
  shared::ResponseStruct envelope;
};
CS_RECORD(CollectionEnvelopeReply, CS_EMBED(envelope))

struct CollectionListReply {
  shared::ResponseStruct envelope;
  std::vector<CollectionInfo> result;
};
CS_RECORD(CollectionListReply, CS_EMBED(envelope), CS_FIELD(result, "result"))

struct CollectionCountReply {
  shared::ResponseStruct envelope;
  int64_t count = 0;
};
CS_RECORD(CollectionCountReply, CS_EMBED(envelope), CS_FIELD(count, "count"))

struct CollectionPropertiesReply {
  // The properties are embedded, not nested: the server puts their keys at the same level as the
  // envelope's, unlike the listing above, which sits under "result".
  shared::ResponseStruct envelope;
  CollectionProperties properties;
};
CS_RECORD(CollectionPropertiesReply, CS_EMBED(envelope), CS_EMBED(properties))

struct CollectionShardsReply {
  shared::ResponseStruct envelope;
  CollectionShards shards;
};
CS_RECORD(CollectionShardsReply, CS_EMBED(envelope), CS_EMBED(shards))

// The creation body: the name, then the properties' keys at the same level.
struct CreateCollectionBody {
  shared::ResponseStruct envelope;
  std::string name;
  CreateCollectionProperties props;
};
CS_RECORD(CreateCollectionBody, CS_EMBED(envelope), CS_FIELD(name, "name"), CS_EMBED(props))

connection::RequestModifier FlagQuery(std::string key, const std::optional<bool>& flag) {
  // An unset flag still yields a modifier, one that does nothing, so callers can add it without a
  // check. For "isSystem", no value sends no parameter and leaves the choice to the server, while
  // false sends "isSystem=false".
  if (!flag) return [](connection::Request&) { return Ok(); };
  return connection::WithQuery(std::move(key), *flag ? "true" : "false");
}

// `first` is taken by value, so the caller's list stays as it was. Order is kept: the modifiers in
// `then` run after those in `first`.
Modifiers Join(Modifiers first, const Modifiers& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

}  // namespace

// The database's modifiers come before the collection's own. They are read from the member `db_`,
// because the parameter has been moved from by then; this relies on `db_` being declared before
// `modifiers_`.
Collection::Collection(corvanedb::Database db, std::string name, Modifiers modifiers)
    : db_(std::move(db)), name_(std::move(name)), modifiers_(Join(db_.modifiers(), modifiers)) {}

Result<std::string> Collection::url(std::string_view api, const std::vector<std::string>& parts) const {
  // A name that cannot be a path segment ends the call here, before a request is made. For
  // "users", api "collection" and part "count", the segments are "_api", "collection", "users",
  // "count", and the database puts its own prefix in front.
  const auto segment = CS_TRY(PathSegment(name_, "collection name"));
  std::vector<std::string> segments = {"_api", std::string(api), segment};
  segments.insert(segments.end(), parts.begin(), parts.end());
  return db_.url(segments);
}

Result<int64_t> Collection::Count(const Context& ctx) const {
  const std::string path = CS_TRY(url("collection", {"count"}));
  CollectionCountReply reply;
  const Response resp = CS_TRY(connection::CallGet(ctx, db_.connection(), path, reply, modifiers_));
  // The call itself succeeds on a reply of any status, so the status has to be checked before the
  // payload is used.
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  return reply.count;
}

Result<CollectionProperties> Collection::Properties(const Context& ctx) const {
  const std::string path = CS_TRY(url("collection", {"properties"}));
  CollectionPropertiesReply reply;
  const Response resp = CS_TRY(connection::CallGet(ctx, db_.connection(), path, reply, modifiers_));
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  return reply.properties;
}

Status Collection::SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) const {
  const std::string path = CS_TRY(url("collection", {"properties"}));
  CollectionEnvelopeReply reply;
  const Response resp = CS_TRY(connection::CallPut(ctx, db_.connection(), path, reply, Value::Of(options), modifiers_));
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  return Ok();
}

Result<CollectionShards> Collection::Shards(const Context& ctx, bool details) const {
  const std::string path = CS_TRY(url("collection", {"shards"}));
  CollectionShardsReply reply;
  // Unlike the optional flags, a false is written out as "details=false". The joined list is a
  // temporary, so the collection's own modifiers do not grow with each call.
  const Response resp =
      CS_TRY(connection::CallGet(ctx, db_.connection(), path, reply,
                                 Join(modifiers_, {connection::WithQuery("details", details ? "true" : "false")})));
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  return reply.shards;
}

Status Collection::Truncate(const Context& ctx) const {
  const std::string path = CS_TRY(url("collection", {"truncate"}));
  CollectionEnvelopeReply reply;
  // The operation needs no arguments, so the PUT carries an empty JSON object as its body.
  const Response resp =
      CS_TRY(connection::CallPut(ctx, db_.connection(), path, reply, Value::Of(nlohmann::json::object()), modifiers_));
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  return Ok();
}

Status Collection::RemoveWithOptions(const Context& ctx, const RemoveCollectionOptions* options) const {
  const std::string path = CS_TRY(url("collection"));
  CollectionEnvelopeReply reply;
  // Null options and options without `IsSystem` come to the same thing: no "isSystem" parameter.
  const Response resp = CS_TRY(
      connection::CallDelete(ctx, db_.connection(), path, reply,
                             Join(modifiers_, {FlagQuery("isSystem", options ? options->IsSystem : std::nullopt)})));
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  return Ok();
}

// Asks the server first, so a handle is returned only if the collection existed at that moment; it
// can still be dropped later, and calls on the handle then fail. The type is written with its
// namespace because inside `Database` the plain name means this method.
Result<corvanedb::Collection> Database::Collection(const Context& ctx, const std::string& name) const {
  const auto segment = CS_TRY(PathSegment(name, "collection name"));
  const std::string path = CS_TRY(url({"_api", "collection", segment}));
  CollectionEnvelopeReply reply;
  const Response resp = CS_TRY(connection::CallGet(ctx, connection(), path, reply));
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  return corvanedb::Collection(*this, name);
}

Result<bool> Database::CollectionExists(const Context& ctx, const std::string& name) const {
  auto found = Collection(ctx, name);
  if (found) return true;
  // Only the code is compared, not the error number, so a 404 for another reason also reads as
  // false. Other errors are passed on, so a failed request is not taken for a missing collection.
  if (shared::IsCorvaneErrorWithCode(found.error(), 404)) return false;
  return Fail(std::move(found).error());
}

Result<std::vector<corvanedb::Collection>> Database::Collections(const Context& ctx) const {
  const std::string path = CS_TRY(url({"_api", "collection"}));
  CollectionListReply reply;
  const Response resp = CS_TRY(connection::CallGet(ctx, connection(), path, reply));
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  std::vector<corvanedb::Collection> out;
  // The handles are made from the names in this one reply, without a request per collection; the
  // rest of each entry is dropped.
  for (const auto& info : reply.result) out.emplace_back(*this, info.Name);
  return out;
}

Result<corvanedb::Collection> Database::CreateCollection(const Context& ctx, const std::string& name,
                                                         const CreateCollectionProperties* props) const {
  return CreateCollectionWithOptions(ctx, name, props, nullptr);
}

Result<corvanedb::Collection> Database::CreateCollectionWithOptions(const Context& ctx, const std::string& name,
                                                                    const CreateCollectionProperties* props,
                                                                    const CreateCollectionOptions* options) const {
  // The caller's properties are copied, so `Init` works on the copy and leaves the caller's struct
  // untouched. Null properties start from a default-constructed set.
  CreateCollectionBody body{.envelope = {}, .name = name, .props = props ? *props : CreateCollectionProperties{}};
  body.props.Init();
  const std::string path = CS_TRY(url({"_api", "collection"}));
  CollectionEnvelopeReply reply;
  // A copy, since the extra query parameter belongs to this request and not to the database.
  Modifiers modifiers = modifiers_;
  modifiers.push_back(
      FlagQuery("enforceReplicationFactor", options ? options->EnforceReplicationFactor : std::nullopt));
  const Response resp = CS_TRY(connection::CallPost(ctx, connection(), path, reply, Value::Of(body), modifiers));
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  // The handle is built from the requested name without a second lookup, as the 200 already
  // confirms the creation.
  return corvanedb::Collection(*this, name);
}

Status CollectionSchemaOptions::LoadRule(std::string_view text) {
  // The text is parsed into a local value first: on malformed JSON the function returns the error
  // and `Rule` keeps what it held before.
  nlohmann::json rule;
  CS_CHECK(json::Unmarshal(text, rule));
  Rule = std::move(rule);
  return Ok();
}

}  // namespace corvanesync::corvanedb

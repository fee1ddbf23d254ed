// Indexes: the collection's index operations and the index handle.
#include "driver/v1/index.h"

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

// Decoded first to learn the type alone, so that newIndexFromMap can choose the record for the
// full decode.
struct indexTypeOnly {
  std::string Type{};
};
CS_RECORD(indexTypeOnly, CS_FIELD(Type, "type"))

struct indexListResponse {
  // Each element stays raw because inverted indexes need another record than the regular kinds;
  // the choice is made per element.
  std::vector<RawObject> Indexes{};
};
CS_RECORD(indexListResponse, CS_FIELD(Indexes, "indexes"))

// The two parts of "<collection>/<number>", or the construction error.
Result<std::pair<std::string, std::string>> splitIndexID(const std::string& id) {
  if (id.empty()) return Fail(WithStack(InvalidArgumentError("id is empty")));
  // Exactly one "/" is accepted: "orders/12" gives "orders" and "12", while "orders" and "a/b/c"
  // both fail with the same message.
  const size_t slash = id.find('/');
  if (slash == std::string::npos || id.find('/', slash + 1) != std::string::npos) {
    return Fail(WithStack(InvalidArgumentError("id must be `collection/name`")));
  }
  return std::pair{id.substr(0, slash), id.substr(slash + 1)};
}

}  // namespace

// The match is exact, including case. Every handle gets its type here, so a kind missing from this
// list makes reading such an index fail.
Result<IndexType> indexStringToType(std::string_view reported) {
  for (std::string_view known :
       {"primary", "edge", "hash", "skiplist", "persistent", "geo", "fulltext", "ttl", "zkd", "inverted"}) {
    if (reported == known) return IndexType(known);
  }
  // Both spellings become "geo", so a handle's Type() does not tell which one the server reported.
  if (reported == "geo1" || reported == "geo2") return IndexType("geo");
  return Fail(WithStack(InvalidArgumentError("unknown index type")));
}

// `col` must not be null, since the database and connection are read through it; newIndex and
// newInvertedIndex check this first. The initializers read the member col_, not the parameter,
// which has been moved from by then. This works because col_ is declared before db_ and db_ before
// conn_, and members are initialized in declaration order.
index::index(indexData data, invertedIndexData inverted, IndexType type, std::shared_ptr<collection> col)
    : data_(std::move(data)),
      inverted_(std::move(inverted)),
      type_(std::move(type)),
      col_(std::move(col)),
      db_(col_->db()),
      conn_(db_->conn()) {}

// "orders/12" gives "12". The factories let no ID without a "/" through; for such an ID, find
// would return npos, adding 1 would wrap to 0, and the whole ID would come back.
std::string index::Name() const { return data_.ID.substr(data_.ID.find('/') + 1); }

// Accepts status 200 alone. The handle keeps its data afterwards, so a second call sends the
// request again and returns the server's not-found error.
corvanesync::Status index::Remove(const Context& ctx) {
  // Both parts escaped: a collection name may hold characters a path may not.
  const std::string& id = data_.ID;
  // The ID was checked when the handle was made, so the "/" is known to be there. It has to stay a
  // separator in the path, which is why the parts are escaped one by one and not the ID as a
  // whole.
  const size_t slash = id.find('/');
  const std::string path =
      joinPath({db_->relPath(), "_api/index", pathEscape(id.substr(0, slash)), pathEscape(id.substr(slash + 1))});
  CS_CHECK(sendREST(*conn_, ctx, {.method = "DELETE", .path = path, .accepted = {200}}), WithStack);
  return Ok();
}

// The order of the checks decides which error a caller sees: the ID first, then the collection,
// then the type. The split serves only as a check here and its parts are dropped. The empty
// inverted record makes InvertedIndexOptions() read as all zero.
Result<std::shared_ptr<index>> newIndex(indexData data, std::shared_ptr<collection> col) {
  CS_CHECK(splitIndexID(data.ID), WithStack);
  if (!col) return Fail(WithStack(InvalidArgumentError("col is nil")));
  auto type = CS_TRY(indexStringToType(data.Type), WithStack);
  return std::make_shared<index>(std::move(data), invertedIndexData{}, std::move(type), std::move(col));
}

Result<std::shared_ptr<index>> newInvertedIndex(invertedIndexData data, std::shared_ptr<collection> col) {
  CS_CHECK(splitIndexID(data.ID), WithStack);
  if (!col) return Fail(WithStack(InvalidArgumentError("col is nil")));
  auto type = CS_TRY(indexStringToType(data.Type), WithStack);
  // The handle's plain accessors read an indexData, so the members both records share are copied
  // into one. Those not copied keep their defaults: Fields() is empty for an inverted index, whose
  // fields are found in InvertedIndexOptions().
  indexData described;
  described.ID = data.ID;
  described.Type = data.Type;
  described.Name = data.Options.Name;
  described.InBackground = data.Options.InBackground;
  described.IsNewlyCreated = data.Options.IsNewlyCreated;
  // Both records derive from CorvaneError; the casts assign that base part alone and leave the
  // members set above untouched.
  static_cast<CorvaneError&>(described) = static_cast<const CorvaneError&>(data);
  return std::make_shared<index>(std::move(described), std::move(data), std::move(type), std::move(col));
}

// Reads the text twice, first for the type and then into the matching record. A text without a
// type takes the regular path, where newIndex refuses the empty type name once the ID and
// collection have passed.
Result<std::shared_ptr<index>> newIndexFromMap(std::string_view raw, std::shared_ptr<collection> col) {
  indexTypeOnly kind;
  CS_CHECK(codec::Decode(raw, kind), WithStack);
  if (kind.Type == "inverted") {
    invertedIndexData data;
    CS_CHECK(codec::Decode(raw, data), WithStack);
    return newInvertedIndex(std::move(data), std::move(col));
  }
  indexData data;
  CS_CHECK(codec::Decode(raw, data), WithStack);
  return newIndex(std::move(data), std::move(col));
}

Result<std::shared_ptr<driver::Index>> collection::Index(const Context& ctx, const std::string& name) {
  // A name that nameSegment refuses ends the call before any request is sent.
  const std::string path = joinPath({relPath("index"), CS_TRY(nameSegment(name), WithStack)});
  JsonMap reply;
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}, reply), WithStack);
  // The reply was decoded into a map, while newIndexFromMap takes text, so it is encoded again.
  // Going through the map leaves the choice of record to that function.
  const std::string raw = CS_TRY(codec::Encode(reply), WithStack);
  // The handle shares ownership of this collection, so it stays usable after the caller drops the
  // collection. For shared_from_this to work, the collection itself must be owned by a shared_ptr.
  auto idx = CS_TRY(newIndexFromMap(raw, shared_from_this()), WithStack);
  return std::shared_ptr<driver::Index>(std::move(idx));
}

Result<bool> collection::IndexExists(const Context& ctx, const std::string& name) {
  const std::string path = joinPath({relPath("index"), CS_TRY(nameSegment(name), WithStack)});
  auto resp = sendREST(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}});
  if (resp) return true;
  // Only a not-found error means false. Others, such as a 403, are passed on, because they do not
  // tell whether the index exists.
  if (IsNotFound(resp.error())) return false;
  return Fail(WithStack(resp.error()));
}

Result<std::vector<std::shared_ptr<driver::Index>>> collection::Indexes(const Context& ctx) {
  indexListResponse reply;
  CS_CHECK(sendAndDecode(*conn_, ctx,
                         {.method = "GET",
                          .path = joinPath({db_->relPath(), "_api/index"}),
                          .accepted = {200},
                          .prepare =
                              [&](Request& req) {
                                // The path names only the database's index root, so the collection
                                // has to be given as a query parameter.
                                req.SetQuery("collection", name_);
                                return Ok();
                              }},
                         reply),
           WithStack);
  std::vector<std::shared_ptr<driver::Index>> out;
  out.reserve(reply.Indexes.size());
  // One description that cannot be turned into a handle fails the whole call; a list ending in
  // type "bloom" returns the error and none of the earlier handles.
  for (const RawObject& raw : reply.Indexes)
    out.push_back(CS_TRY(newIndexFromMap(raw.bytes, shared_from_this()), WithStack));
  return out;
}

namespace {

// POSTs a description to the index root; the handle and whether the
// server made it.
template <class Data>
Result<std::pair<Data, bool>> postIndex(Connection& conn, const Context& ctx, const std::string& root,
                                        const std::string& collectionName, const Data& body) {
  // Both 200 and 201 are accepted because they carry the answer to "created or found": 201 gives
  // true, 200 gives false. Any other status, even another 2xx such as 202, is an error.
  auto resp = CS_TRY(sendREST(conn, ctx,
                              {.method = "POST",
                               .path = joinPath({root, "_api/index"}),
                               .accepted = {200, 201},
                               .prepare =
                                   [&](Request& req) {
                                     req.SetQuery("collection", collectionName);
                                     return req.SetBody(body);
                                   }}),
                     WithStack);
  // The reply is decoded into the same kind of record that was sent, so an inverted index keeps
  // its full definition.
  Data out;
  CS_CHECK(resp->ParseBody("", out), WithStack);
  return std::pair{std::move(out), resp->StatusCode() == 201};
}

// Optional members stay unset and are left out of the request. ExpireAfter is not optional and is
// sent as 0 for the kinds that do not use it.
indexData indexBody(std::string type, std::vector<std::string> fields) {
  indexData d;
  d.Type = std::move(type);
  d.Fields = std::move(fields);
  return d;
}

// The members every options record of the regular kinds may set.
template <class O>
void setIndexCommon(indexData& d, const O& o) {
  d.InBackground = o.InBackground;
  d.Name = o.Name;
  // Not every options record has Estimates. The test is made at compile time, so the assignment is
  // dropped for those without it and one template serves them all.
  if constexpr (requires { o.Estimates; }) d.Estimates = o.Estimates;
}

// Shared by the hash, skiplist and persistent kinds. Unique and Sparse are copied as they are, so
// an options record left at its defaults sends both as false, whereas a null options pointer sends
// neither.
void setHashLike(indexData& d, const EnsureHashIndexOptions& o) {
  setIndexCommon(d, o);
  d.Unique = o.Unique;
  d.Sparse = o.Sparse;
  // The option is the reverse of the member sent. Only an explicit false is written; otherwise the
  // member is left out and the server decides.
  if (o.NoDeduplicate) d.Deduplicate = false;
}

}  // namespace

// The handle is built from the server's reply and not from the request, so its ID and any values
// filled in by the server are the real ones. The flag is true only when the index was made by this
// call.
Result<Collection::EnsuredIndex> collection::ensureIndex(const Context& ctx, indexData body) {
  auto [reply, created] = CS_TRY(postIndex(*conn_, ctx, db_->relPath(), name_, body), WithStack);
  auto idx = CS_TRY(newIndex(std::move(reply), shared_from_this()), WithStack);
  return EnsuredIndex{std::move(idx), created};
}

Result<Collection::EnsuredIndex> collection::EnsureFullTextIndex(const Context& ctx,
                                                                 const std::vector<std::string>& fields,
                                                                 const EnsureFullTextIndexOptions* options) {
  indexData d = indexBody("fulltext", fields);
  if (options) {
    setIndexCommon(d, *options);
    d.MinLength = options->MinLength;
  }
  return ensureIndex(ctx, std::move(d));
}

Result<Collection::EnsuredIndex> collection::EnsureGeoIndex(const Context& ctx, const std::vector<std::string>& fields,
                                                            const EnsureGeoIndexOptions* options) {
  indexData d = indexBody("geo", fields);
  if (options) {
    setIndexCommon(d, *options);
    d.GeoJSON = options->GeoJSON;
    // Sent only when true, unlike GeoJSON above, which is copied as given, so an explicit false
    // reaches the server.
    if (options->LegacyPolygons) d.LegacyPolygons = true;
  }
  return ensureIndex(ctx, std::move(d));
}

Result<Collection::EnsuredIndex> collection::EnsureHashIndex(const Context& ctx, const std::vector<std::string>& fields,
                                                             const EnsureHashIndexOptions* options) {
  indexData d = indexBody("hash", fields);
  if (options) setHashLike(d, *options);
  return ensureIndex(ctx, std::move(d));
}

Result<Collection::EnsuredIndex> collection::EnsureSkipListIndex(const Context& ctx,
                                                                 const std::vector<std::string>& fields,
                                                                 const EnsureSkipListIndexOptions* options) {
  indexData d = indexBody("skiplist", fields);
  if (options) setHashLike(d, *options);
  return ensureIndex(ctx, std::move(d));
}

Result<Collection::EnsuredIndex> collection::EnsurePersistentIndex(const Context& ctx,
                                                                   const std::vector<std::string>& fields,
                                                                   const EnsurePersistentIndexOptions* options) {
  indexData d = indexBody("persistent", fields);
  if (options) {
    setHashLike(d, *options);
    // A false option leaves the member out of the request instead of sending false.
    if (options->CacheEnabled) d.CacheEnabled = true;
    d.StoredValues = options->StoredValues;
  }
  return ensureIndex(ctx, std::move(d));
}

Result<Collection::EnsuredIndex> collection::EnsureTTLIndex(const Context& ctx, const std::string& field,
                                                            int expireAfter, const EnsureTTLIndexOptions* options) {
  indexData d = indexBody("ttl", {field});
  // Set outside the options block because the expiry is a required argument and must be sent even
  // when no options are given.
  d.ExpireAfter = expireAfter;
  if (options) setIndexCommon(d, *options);
  return ensureIndex(ctx, std::move(d));
}

Result<Collection::EnsuredIndex> collection::EnsureZKDIndex(const Context& ctx, const std::vector<std::string>& fields,
                                                            const EnsureZKDIndexOptions* options) {
  indexData d = indexBody("zkd", fields);
  // Sent with every request of this kind, with or without options.
  d.FieldValueTypes = "double";
  if (options) {
    setIndexCommon(d, *options);
    // Set directly because setHashLike takes the hash options, which also bring sparse and
    // deduplicate.
    d.Unique = options->Unique;
  }
  return ensureIndex(ctx, std::move(d));
}

Result<Collection::EnsuredIndex> collection::EnsureInvertedIndex(const Context& ctx,
                                                                 const InvertedIndexOptions* options) {
  invertedIndexData body;
  // The options are the index's whole definition and are copied as one. Without them the defaults
  // are sent, including an empty name, and the name is then read from the reply.
  if (options) body.Options = *options;
  body.Type = "inverted";
  // Does not go through ensureIndex, because that takes and returns an indexData, which has no
  // place for the inverted definition.
  auto [reply, created] = CS_TRY(postIndex(*conn_, ctx, db_->relPath(), name_, body), WithStack);
  auto idx = CS_TRY(newInvertedIndex(std::move(reply), shared_from_this()), WithStack);
  return EnsuredIndex{std::move(idx), created};
}

}  // namespace corvanesync::driver

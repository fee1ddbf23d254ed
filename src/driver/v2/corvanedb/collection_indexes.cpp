// The index operations of a collection and the IndexResponse reader.
#include "driver/v2/corvanedb/collection.h"
#include "driver/v2/corvanedb/paths.h"
#include "driver/v2/corvanedb/status_error.h"
#include "driver/v2/shared/errors.h"

namespace corvanesync::corvanedb {

namespace {

using connection::Modifiers;
using connection::Response;
using connection::Value;

// The description read flat: name, type, shared options and the options
// of the kind, all at one level.
struct responseIndex {
  std::string Name;
  IndexType Type;
  IndexSharedOptions Shared;
  IndexOptions Options;
};
CS_RECORD(responseIndex, CS_FIELD(Name, "name", omitempty), CS_FIELD(Type, "type"), CS_EMBED(Shared), CS_EMBED(Options))

// The top-level "name" is the description's, so the options' own Name
// stays empty.
struct responseInvertedIndex {
  std::string Name;
  IndexType Type;
  IndexSharedOptions Shared;
  InvertedIndexOptions Options;
};
CS_RECORD(responseInvertedIndex, CS_FIELD(Name, "name", omitempty), CS_FIELD(Type, "type"), CS_EMBED(Shared),
          CS_EMBED(Options))

struct TypeAndName {
  // A first look at a description, just enough to choose which full record to decode it into.
  std::string Name;
  IndexType Type;
};
CS_RECORD(TypeAndName, CS_FIELD(Name, "name"), CS_FIELD(Type, "type"))

template <class Flat>
IndexResponse Assemble(Flat& flat) {
  // Works for both flat records and sets exactly one of InvertedIndex and RegularIndex, so a
  // caller can tell the kind by which one is present. The options are moved out, which leaves flat
  // used up.
  IndexResponse out;
  out.Name = flat.Name;
  out.Type = flat.Type;
  out.Shared = flat.Shared;
  if constexpr (std::is_same_v<Flat, responseInvertedIndex>) {
    out.InvertedIndex = std::move(flat.Options);
    // Keeps the name in one place. An inverted index called "x" gives out.Name "x" and an empty
    // name in its options.
    out.InvertedIndex->Name.clear();
  } else {
    out.RegularIndex = std::move(flat.Options);
  }
  return out;
}

// One description, its option record picked by its type.
struct IndexReader {
  // A type of its own so that it can have its own codec below, which also serves each element of a
  // list.
  IndexResponse index;
};

struct IndexListReply {
  shared::ResponseStruct envelope;
  std::vector<IndexReader> indexes;
};

struct IndexEnvelopeReply {
  // For replies where only the error part is of interest.
  shared::ResponseStruct envelope;
};
CS_RECORD(IndexEnvelopeReply, CS_EMBED(envelope))

// "type", "fields" (null without a list) unless the options carry the
// fields, "expireAfter" for the TTL kind, then the options' members at the
// same level.
template <class Options>
struct EnsureBody {
  IndexType type;
  // False for inverted indexes, whose options write "fields" themselves; writing it here too would
  // give the object the member twice.
  bool with_fields;
  // Borrowed, like options below, so both have to outlive the encoding. A null pointer is written
  // as null, an empty list as [].
  const std::vector<std::string>* fields;
  std::optional<int64_t> expireAfter;
  const Options* options;
};

}  // namespace

// Parses the text twice, first for the type and then in full. The result is assigned only after
// both passes succeed, so a failure leaves out as it was.
Status ReadIndexResponse(std::string_view text, IndexResponse& out) {
  TypeAndName head;
  CS_CHECK(json::Unmarshal(text, head));
  if (head.Type == "inverted") {
    responseInvertedIndex flat;
    CS_CHECK(json::Unmarshal(text, flat));
    out = Assemble(flat);
  } else {
    // Every type other than "inverted" lands here, including one this code does not know by name.
    responseIndex flat;
    CS_CHECK(json::Unmarshal(text, flat));
    out = Assemble(flat);
  }
  return Ok();
}

}  // namespace corvanesync::corvanedb

template <>
struct corvanesync::json::Codec<corvanesync::corvanedb::IndexReader> {
  static Status Encode(Writer& w, const corvanedb::IndexReader& r) { return json::Encode(w, r.index); }
  // Takes the raw text of the value because ReadIndexResponse has to go over it twice.
  static Status Decode(Decoder& d, corvanedb::IndexReader& r) {
    return corvanedb::ReadIndexResponse(CS_TRY(d.ReadRaw()), r.index);
  }
};

template <class Options>
struct corvanesync::json::Codec<corvanesync::corvanedb::EnsureBody<Options>> {
  // Writes the object by hand so the options can be merged in at the top level. "type" comes first
  // without a comma, and each later part brings its own leading comma, so any of them can be left
  // out.
  static Status Encode(Writer& w, const corvanedb::EnsureBody<Options>& b) {
    CS_CHECK(w.Enter());
    w.Raw("{\"type\":");
    w.String(b.type);
    if (b.with_fields) {
      w.Raw(",\"fields\":");
      if (b.fields) {
        CS_CHECK(json::Encode(w, *b.fields));
      } else {
        w.Null();
      }
    }
    if (b.expireAfter) {
      w.Raw(",\"expireAfter\":");
      w.Int(*b.expireAfter);
    }
    if (b.options) {
      // The options are encoded as an object of their own and then stripped of the outer braces.
      const std::string members = CS_TRY(json::Marshal(*b.options));
      // An options object with nothing set is "{}", two characters, and adds neither members nor a
      // comma. For {"unique":true}, 15 characters long, the 13 between the braces are copied.
      if (members.size() > 2) {
        w.Char(',');
        w.Raw(std::string_view(members).substr(1, members.size() - 2));
      }
    }
    w.Char('}');
    w.Leave();
    return Ok();
  }
};

namespace corvanesync::corvanedb {

namespace {
// Placed after the codec of IndexReader, since that specialization has to be declared before the
// list of readers makes use of it.
CS_RECORD(IndexListReply, CS_EMBED(envelope), CS_FIELD(indexes, "indexes"))
}  // namespace

Result<IndexResponse> Collection::Index(const Context& ctx, const std::string& name) const {
  const auto segment = CS_TRY(PathSegment(name, "index name"));
  const std::string path = CS_TRY(url("index", {segment}));
  IndexReader reply;
  const Response resp = CS_TRY(connection::CallGet(ctx, db_.connection(), path, reply, modifiers_));
  // The reader takes the whole reply, so the envelope is not read.
  if (resp.Code() != 200) return Fail(CodeError(resp.Code()));
  return reply.index;
}

Result<bool> Collection::IndexExists(const Context& ctx, const std::string& name) const {
  const auto segment = CS_TRY(PathSegment(name, "index name"));
  const std::string path = CS_TRY(url("index", {segment}));
  // No reply record is passed, because only the status code matters here.
  const Response resp = CS_TRY(connection::CallGet(ctx, db_.connection(), path, {}, modifiers_));
  if (resp.Code() == 200) return true;
  if (resp.Code() == 404) return false;
  return Fail(CodeError(resp.Code()));
}

// Unlike the lookup of a single index, this goes to a path of the database and names the
// collection in the query.
Result<std::vector<IndexResponse>> Collection::Indexes(const Context& ctx) const {
  const std::string path = CS_TRY(db_.url({"_api", "index"}));
  IndexListReply reply;
  // A copy, so that the added query parameter does not stay with the collection for later calls.
  Modifiers modifiers = modifiers_;
  modifiers.push_back(connection::WithQuery("collection", name_));
  const Response resp = CS_TRY(connection::CallGet(ctx, db_.connection(), path, reply, modifiers));
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  std::vector<IndexResponse> out;
  for (auto& r : reply.indexes) out.push_back(std::move(r.index));
  return out;
}

// Common end of the Ensure calls. The inverted flag has to agree with the type in the body,
// because it decides which record the reply is decoded into.
Result<EnsuredIndex> Collection::ensureIndex(const Context& ctx, Value body, bool inverted) const {
  const std::string path = CS_TRY(db_.url({"_api", "index"}));
  Modifiers modifiers = modifiers_;
  modifiers.push_back(connection::WithQuery("collection", name_));
  IndexEnvelopeReply envelope;
  responseIndex regular;
  responseInvertedIndex inverted_reply;
  // One reply fills two records: the envelope, needed for an error, and the flat description of
  // the expected kind. The description that was not chosen stays empty and is not used below.
  multiUnmarshaller both =
      inverted ? newMultiUnmarshaller(envelope, inverted_reply) : newMultiUnmarshaller(envelope, regular);
  const Response resp = CS_TRY(connection::CallPost(ctx, db_.connection(), path, both, std::move(body), modifiers));
  if (resp.Code() != 200 && resp.Code() != 201) return Fail(StatusError(envelope.envelope, resp.Code()));
  // Both codes are successes, and Created tells them apart: 201 gives true, 200 gives false.
  return EnsuredIndex{.Index = inverted ? Assemble(inverted_reply) : Assemble(regular), .Created = resp.Code() == 201};
}

Result<EnsuredIndex> Collection::EnsurePersistentIndex(const Context& ctx, const std::vector<std::string>* fields,
                                                       const CreatePersistentIndexOptions* options) const {
  // The empty braces leave expireAfter unset, so the member is not written. The final false picks
  // the regular record for the reply.
  return ensureIndex(ctx, Value::Of(EnsureBody<CreatePersistentIndexOptions>{"persistent", true, fields, {}, options}),
                     false);
}

Result<EnsuredIndex> Collection::EnsureGeoIndex(const Context& ctx, const std::vector<std::string>* fields,
                                                const CreateGeoIndexOptions* options) const {
  return ensureIndex(ctx, Value::Of(EnsureBody<CreateGeoIndexOptions>{"geo", true, fields, {}, options}), false);
}

Result<EnsuredIndex> Collection::EnsureTTLIndex(const Context& ctx, const std::vector<std::string>* fields,
                                                int64_t expireAfter, const CreateTTLIndexOptions* options) const {
  // expireAfter is set for this kind whatever its value, so a 0 is sent as 0 and not left out.
  return ensureIndex(ctx, Value::Of(EnsureBody<CreateTTLIndexOptions>{"ttl", true, fields, expireAfter, options}),
                     false);
}

Result<EnsuredIndex> Collection::EnsureZKDIndex(const Context& ctx, const std::vector<std::string>* fields,
                                                const CreateZKDIndexOptions* options) const {
  return ensureIndex(ctx, Value::Of(EnsureBody<CreateZKDIndexOptions>{"zkd", true, fields, {}, options}), false);
}

Result<EnsuredIndex> Collection::EnsureInvertedIndex(const Context& ctx, const InvertedIndexOptions* options) const {
  // The null test has to come first, as the second condition reads through the pointer. Both cases
  // fail without a request.
  if (options == nullptr || options->Fields.empty()) {
    return Fail(shared::InvalidArgument("InvertedIndexOptions with non-empty Fields are required"));
  }
  // The options carry the fields.
  return ensureIndex(ctx, Value::Of(EnsureBody<InvertedIndexOptions>{"inverted", false, nullptr, {}, options}), true);
}

Status Collection::DeleteIndex(const Context& ctx, const std::string& name) const {
  // Deleting needs the ID, so a name costs one extra request to look it up. If that lookup fails,
  // its error is returned and nothing is deleted.
  const IndexResponse found = CS_TRY(Index(ctx, name));
  return DeleteIndexByID(ctx, found.Shared.ID);
}

Status Collection::DeleteIndexByID(const Context& ctx, const std::string& id) const {
  // The ID holds the collection name and the index's number.
  const size_t slash = id.find('/');
  if (slash == std::string::npos) return Fail(shared::InvalidArgument("index ID '" + id + "' has no collection"));
  // The collection comes from the ID and not from this object's own name. Each half passes through
  // PathSegment separately, so the slash between them remains a separator in the path.
  const auto collection = CS_TRY(PathSegment(id.substr(0, slash), "collection name"));
  const auto number = CS_TRY(PathSegment(id.substr(slash + 1), "index number"));
  const std::string path = CS_TRY(db_.url({"_api", "index", collection, number}));
  IndexEnvelopeReply reply;
  const Response resp = CS_TRY(connection::CallDelete(ctx, db_.connection(), path, reply, modifiers_));
  if (resp.Code() != 200) return Fail(StatusError(reply.envelope, resp.Code()));
  return Ok();
}

}  // namespace corvanesync::corvanedb

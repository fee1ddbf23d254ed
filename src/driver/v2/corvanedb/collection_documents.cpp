// The document operations of a collection, and their option modifiers and
// result readers.
#include "driver/v2/corvanedb/collection.h"
#include "driver/v2/corvanedb/paths.h"
#include "driver/v2/corvanedb/status_error.h"
#include "driver/v2/shared/errors.h"

namespace corvanesync::corvanedb {

namespace {

using connection::Modifiers;
using connection::Request;
using connection::Response;
using connection::Value;

// Adds, in call order, only what is present.
class Parts {
 public:
  // An unset optional leaves the parameter out of the request, while a set false is still sent, as
  // the text "false". So waitForSync has three states here: absent, true and false.
  Parts& Flag(std::string key, const std::optional<bool>& v) {
    if (v) query_.emplace_back(std::move(key), *v ? "true" : "false");
    return *this;
  }
  // Only the presence of a target counts. Giving a place for the document to be decoded into is
  // what asks for it, so there is no "false" form of these parameters.
  Parts& Target(std::string key, const std::optional<JSONTarget>& t) {
    if (t) query_.emplace_back(std::move(key), "true");
    return *this;
  }
  // Adds without a presence test, so a caller with an optional value has to test it first.
  Parts& Query(std::string key, std::string value) {
    query_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  // An empty string stands for "not set", which means a header cannot be sent with an empty value
  // through this builder.
  Parts& Header(std::string key, const std::string& v) {
    if (!v.empty()) headers_.emplace_back(std::move(key), v);
    return *this;
  }
  // The lambda holds copies of both lists. That keeps the modifier usable after the Parts object,
  // often a temporary in a chained expression, and the options it was built from are gone.
  connection::RequestModifier Modifier() const {
    return [headers = headers_, query = query_](Request& r) {
      for (const auto& [k, v] : headers) r.AddHeader(k, v);
      for (const auto& [k, v] : query) r.AddQuery(k, v);
      return Ok();
    };
  }

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::pair<std::string, std::string>> query_;
};

// One element of a write reply: metadata, envelope, and "old"/"new" into
// the caller's targets.
struct WriteElement {
  DocumentMeta meta;
  shared::ResponseStruct envelope;
  // Both targets are default-built when the caller gave none for that document.
  UnmarshalInto old_target;
  UnmarshalInto new_target;
};
CS_RECORD(WriteElement, CS_EMBED(meta), CS_EMBED(envelope), CS_FIELD(old_target, "old"), CS_FIELD(new_target, "new"))

struct DeleteElement {
  DocumentMeta meta;
  shared::ResponseStruct envelope;
  // Held as JSON in the element itself, because the delete options have only a returnOld flag and
  // no target to decode into.
  nlohmann::json old;
};
CS_RECORD(DeleteElement, CS_EMBED(meta), CS_EMBED(envelope), CS_FIELD(old, "old"))

struct ReadElement {
  DocumentMeta meta;
  shared::ResponseStruct envelope;
};
CS_RECORD(ReadElement, CS_EMBED(meta), CS_EMBED(envelope))

UnmarshalInto Into(const std::optional<JSONTarget>& t) { return t ? UnmarshalInto(*t) : UnmarshalInto(); }

// The targets have to be bound before the reply is decoded, since "old" and "new" are written to
// them during that decode and not copied over afterwards.
WriteElement NewWriteElement(const std::optional<JSONTarget>& old_target, const std::optional<JSONTarget>& new_target) {
  return WriteElement{.meta = {}, .envelope = {}, .old_target = Into(old_target), .new_target = Into(new_target)};
}

// Moves the metadata and envelope out of e, so anything that still needs e.envelope, such as
// building a status error, has to run before this. Old and New receive the caller's targets, which
// the decode has already filled.
void Fill(CollectionDocumentCreateResponse& out, WriteElement& e, const std::optional<JSONTarget>& old_target,
          const std::optional<JSONTarget>& new_target) {
  // Assigning through a reference to the base replaces just that base part of out. The two bases
  // are set one after the other without disturbing Old and New.
  static_cast<DocumentMeta&>(out) = std::move(e.meta);
  static_cast<shared::ResponseStruct&>(out) = std::move(e.envelope);
  out.Old = old_target;
  out.New = new_target;
}

// The element's own error, when it says so.
Status ElementError(const shared::ResponseStruct& envelope) {
  // A reply without the error flag counts as a success, the same as one that says false.
  if (!envelope.Error.value_or(false)) return Ok();
  return Fail(shared::AsError(envelope.AsCorvaneError()));
}

// The end of the reply array is the end of the documents.
Status ReadNext(connection::Array& array, auto& element) {
  // Running out of elements is reported as an error value, so a caller loops on Read until it gets
  // NoMoreDocuments.
  if (!array.More()) return Fail(shared::NoMoreDocuments());
  if (Status st = array.Unmarshal(element); !st) {
    // End of input met while decoding becomes the same end marker, which leaves callers one
    // condition to test for. Other decode errors are passed on with a stack added.
    if (errors::IsEOF(st.error())) return Fail(shared::NoMoreDocuments());
    return Fail(errors::WithStack(std::move(st).error()));
  }
  return Ok();
}

// The first list is taken by value, so joining onto a collection's own modifiers leaves the
// collection unchanged. Order is kept: [a] joined with {b, c} gives [a, b, c], and the per-call
// modifiers run after those of the collection.
Modifiers Join(Modifiers first, std::initializer_list<connection::RequestModifier> then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// Used for create, update and replace, where a 200 is not accepted. Delete and read have their own
// lists of good codes.
bool IsWriteSuccess(int code) { return code == 201 || code == 202; }

// Null options give a modifier that does nothing, so callers can put the result in a list without
// a branch. With options present, their values are read now and not when the modifier runs.
template <class Options>
connection::RequestModifier OptionsModifier(const Options* options) {
  if (options == nullptr) return [](Request&) { return Ok(); };
  return options->modifyRequest();
}

// Takes the place of a target when options are null, so that a conditional expression can bind a
// reference to it just as it would to the member of the options.
const std::optional<JSONTarget> kNoTarget = std::nullopt;

}  // namespace

connection::RequestModifier CollectionDocumentCreateOptions::modifyRequest() const {
  Parts p;
  p.Flag("waitForSync", WithWaitForSync).Flag("overwrite", Overwrite);
  // Query has no presence test, hence the explicit check. It is also why the builder is a named
  // local here and not one unbroken chain.
  if (OverwriteMode) p.Query("overwriteMode", OverwriteMode->mode);
  return p.Flag("silent", Silent)
      .Target("returnNew", NewObject)
      .Target("returnOld", OldObject)
      .Flag("refillIndexCaches", RefillIndexCaches)
      .Flag("keepNull", KeepNull)
      .Flag("mergeObjects", MergeObjects)
      .Flag("ignoreRevs", IgnoreRevs)
      .Flag("isRestore", IsRestore)
      .Modifier();
}

connection::RequestModifier CollectionDocumentUpdateOptions::modifyRequest() const {
  return Parts()
      .Header("If-Match", IfMatch)
      .Flag("waitForSync", WithWaitForSync)
      .Flag("silent", Silent)
      .Target("returnNew", NewObject)
      .Target("returnOld", OldObject)
      .Flag("refillIndexCaches", RefillIndexCaches)
      .Flag("keepNull", KeepNull)
      .Flag("mergeObjects", MergeObjects)
      .Flag("ignoreRevs", IgnoreRevs)
      .Modifier();
}

// Differs from the update options in taking isRestore and in having neither keepNull nor
// mergeObjects, so a change to one list does not automatically belong in the other.
connection::RequestModifier CollectionDocumentReplaceOptions::modifyRequest() const {
  return Parts()
      .Header("If-Match", IfMatch)
      .Flag("waitForSync", WithWaitForSync)
      .Flag("silent", Silent)
      .Target("returnNew", NewObject)
      .Target("returnOld", OldObject)
      .Flag("refillIndexCaches", RefillIndexCaches)
      .Flag("ignoreRevs", IgnoreRevs)
      .Flag("isRestore", IsRestore)
      .Modifier();
}

// Here returnOld is a plain flag, so a set false is sent too. The old document comes back in the
// Old member of the response.
connection::RequestModifier CollectionDocumentDeleteOptions::modifyRequest() const {
  return Parts()
      .Header("If-Match", IfMatch)
      .Flag("ignoreRevs", IgnoreRevs)
      .Flag("waitForSync", WithWaitForSync)
      .Flag("returnOld", ReturnOld)
      .Flag("silent", Silent)
      .Flag("refillIndexCaches", RefillIndexCaches)
      .Modifier();
}

connection::RequestModifier CollectionDocumentReadOptions::modifyRequest() const {
  Parts p;
  p.Header("If-Match", IfMatch).Header("If-None-Match", IfNoneMatch).Flag("ignoreRevs", IgnoreRevs);
  // Header takes text and drops empty strings, so the optional bool is spelled out here. A set
  // false is sent as "false", and only an unset value leaves the header out.
  if (AllowDirtyReads) p.Header("x-corvane-allow-dirty-read", *AllowDirtyReads ? "true" : "false");
  return p.Header("x-corvane-trx-id", TransactionID).Modifier();
}

// Takes one element off the reply array per call. The result is cleared first, so when the array
// has ended or an element fails to decode, nothing from the previous call is left in out.
Status CollectionDocumentCreateResponseReader::Read(CollectionDocumentCreateResponse& out) {
  out = {};
  // Each element is decoded into the same two targets. A caller has to take what it needs from
  // them before calling Read again.
  WriteElement e = NewWriteElement(old_, new_);
  CS_CHECK(ReadNext(*array_, e));
  Fill(out, e, old_, new_);
  // Runs after out is filled, so a failed element still hands over its metadata and envelope. Such
  // an error concerns this element alone; the end of the list is the separate NoMoreDocuments
  // error.
  return ElementError(out);
}

// The element is kept as raw bytes because it is decoded twice: once into a record for the
// metadata and envelope, and once into the caller's target.
template <class Response>
Status ElementReader<Response>::Read(Response& out, const UnmarshalInto& target) {
  out = {};
  byteDecoder raw;
  CS_CHECK(ReadNext(*array_, raw));
  // Only the delete response has an Old member to fill, so the record is chosen at compile time.
  if constexpr (std::is_same_v<Response, CollectionDocumentDeleteResponse>) {
    DeleteElement e;
    CS_CHECK(raw.Unmarshal(e));
    static_cast<DocumentMeta&>(out) = std::move(e.meta);
    static_cast<shared::ResponseStruct&>(out) = std::move(e.envelope);
    out.Old = std::move(e.old);
  } else {
    ReadElement e;
    CS_CHECK(raw.Unmarshal(e));
    static_cast<DocumentMeta&>(out) = std::move(e.meta);
    static_cast<shared::ResponseStruct&>(out) = std::move(e.envelope);
  }
  // The document sits at the same level as its metadata, so the target gets the whole element.
  // This happens before the element's own error is looked at, and a failure to decode is therefore
  // reported first.
  CS_CHECK(target.Decode(raw.Bytes()));
  return ElementError(out);
}

// Read is defined in this source file, so the instantiations other files link against have to be
// listed here. A new response type needs a line of its own.
template class ElementReader<CollectionDocumentDeleteResponse>;
template class ElementReader<CollectionDocumentReadResponse>;

// --- One document -------------------------------------------------------------

namespace {

// Create, update and replace share their shape but for method, path and
// options.
template <class Options>
Result<CollectionDocumentCreateResponse> WriteDocument(const Context& ctx, const Collection& c, std::string_view method,
                                                       const std::string& path, Value document,
                                                       const Options* options) {
  const auto& old_target = options ? options->OldObject : kNoTarget;
  const auto& new_target = options ? options->NewObject : kNoTarget;
  // The call below decodes the reply straight into this element, and through it into the caller's
  // targets.
  WriteElement e = NewWriteElement(old_target, new_target);
  auto& conn = c.Database().connection();
  Modifiers modifiers = Join(c.modifiers(), {OptionsModifier(options)});
  // Only the chosen arm is evaluated, so the document is moved once. Any method other than POST
  // and PATCH is sent as PUT.
  const Response resp =
      method == "POST"    ? CS_TRY(connection::CallPost(ctx, conn, path, e, std::move(document), modifiers))
      : method == "PATCH" ? CS_TRY(connection::CallPatch(ctx, conn, path, e, std::move(document), modifiers))
                          : CS_TRY(connection::CallPut(ctx, conn, path, e, std::move(document), modifiers));
  // Has to come before Fill, which moves the envelope away that the error is built from.
  if (!IsWriteSuccess(resp.Code())) return Fail(StatusError(e.envelope, resp.Code()));
  CollectionDocumentCreateResponse out;
  Fill(out, e, old_target, new_target);
  return out;
}

}  // namespace

Result<CollectionDocumentCreateResponse> Collection::createDocument(
    const Context& ctx, Value document, const CollectionDocumentCreateOptions* options) const {
  // The path carries no key, unlike the other calls on a single document.
  const std::string path = CS_TRY(url("document"));
  return WriteDocument(ctx, *this, "POST", path, std::move(document), options);
}

Result<CollectionDocumentUpdateResponse> Collection::updateDocument(
    const Context& ctx, const std::string& key, Value document, const CollectionDocumentUpdateOptions* options) const {
  // A key that PathSegment refuses ends the call before any request is made.
  const auto segment = CS_TRY(PathSegment(key, "document key"));
  const std::string path = CS_TRY(url("document", {segment}));
  return WriteDocument(ctx, *this, "PATCH", path, std::move(document), options);
}

Result<CollectionDocumentReplaceResponse> Collection::replaceDocument(
    const Context& ctx, const std::string& key, Value document, const CollectionDocumentReplaceOptions* options) const {
  const auto segment = CS_TRY(PathSegment(key, "document key"));
  const std::string path = CS_TRY(url("document", {segment}));
  return WriteDocument(ctx, *this, "PUT", path, std::move(document), options);
}

Result<DocumentMeta> Collection::ReadDocumentWithOptions(const Context& ctx, const std::string& key,
                                                         const UnmarshalInto& target,
                                                         const CollectionDocumentReadOptions* options) const {
  const auto segment = CS_TRY(PathSegment(key, "document key"));
  const std::string path = CS_TRY(url("document", {segment}));
  // The reply is held as bytes so it can be read once for metadata and errors and again for the
  // caller's target.
  byteDecoder raw;
  const Response resp =
      CS_TRY(connection::CallGet(ctx, db_.connection(), path, raw, Join(modifiers_, {OptionsModifier(options)})));
  ReadElement e;
  // A reply may have no body, as with a 304 answer to If-None-Match. Skipping the decode lets the
  // status check below report the code, where parsing empty text would fail first.
  if (!raw.Bytes().empty()) CS_CHECK(raw.Unmarshal(e));
  if (resp.Code() != 200) return Fail(StatusError(e.envelope, resp.Code()));
  // Reached only after a 200, so an error reply is not decoded into the caller's object.
  CS_CHECK(target.Decode(raw.Bytes()));
  return e.meta;
}

Result<CollectionDocumentDeleteResponse> Collection::DeleteDocumentWithOptions(
    const Context& ctx, const std::string& key, const CollectionDocumentDeleteOptions* options) const {
  const auto segment = CS_TRY(PathSegment(key, "document key"));
  const std::string path = CS_TRY(url("document", {segment}));
  DeleteElement e;
  const Response resp =
      CS_TRY(connection::CallDelete(ctx, db_.connection(), path, e, Join(modifiers_, {OptionsModifier(options)})));
  // Checked while e still owns its envelope; the moves below empty it.
  if (resp.Code() != 200 && resp.Code() != 202) return Fail(StatusError(e.envelope, resp.Code()));
  CollectionDocumentDeleteResponse out;
  static_cast<DocumentMeta&>(out) = std::move(e.meta);
  static_cast<shared::ResponseStruct&>(out) = std::move(e.envelope);
  out.Old = std::move(e.old);
  return out;
}

Result<bool> Collection::DocumentExists(const Context& ctx, const std::string& key) const {
  const auto segment = CS_TRY(PathSegment(key, "document key"));
  const std::string path = CS_TRY(url("document", {segment}));
  // A HEAD reply has no body, so the answer rests on the status code alone.
  const Response resp = CS_TRY(connection::CallHead(ctx, db_.connection(), path, {}, modifiers_));
  if (resp.Code() == 200) return true;
  if (resp.Code() == 404) return false;
  // Codes other than 200 and 404 become errors, so that a refused request, say a 401, is not taken
  // for a missing document. With no envelope to quote, the error is made from the code.
  return Fail(shared::AsError(shared::AsCorvaneErrorWithCode(nullptr, resp.Code())));
}

// --- Many documents -----------------------------------------------------------

Result<std::pair<Response, std::shared_ptr<connection::Array>>> Collection::sendMany(
    const Context& ctx, std::string_view method, Modifiers extra, const std::vector<int>& allowed) const {
  // Shared by the operations on many documents. They use one path and differ in method, modifiers
  // and accepted codes.
  const std::string path = CS_TRY(url("document"));
  connection::Connection& conn = db_.connection();
  Request request = CS_TRY(conn.NewRequest(method, {path}));
  // The collection's modifiers run first and the call's own after them. The first one that fails
  // ends the call before anything is sent.
  for (const auto& modify : Join(modifiers_, {})) CS_CHECK(modify(request));
  for (const auto& modify : extra) CS_CHECK(modify(request));
  // Held by shared pointer because the reader goes on taking elements from it after this function
  // has returned.
  auto array = std::make_shared<connection::Array>();
  Response resp = CS_TRY(conn.Do(ctx, request, *array, allowed));
  return std::pair{std::move(resp), std::move(array)};
}

namespace {

// The body is taken from the list when the modifier is built and captured by value, so the
// modifier does not refer back to the list when it runs.
connection::RequestModifier WithBody(const DocumentList& documents) {
  return [body = documents.Body()](Request& r) {
    r.SetBody(std::optional<Value>(body));
    return Ok();
  };
}

// Refuses anything but a list before a request is built.
Status RequireList(const DocumentList& documents) {
  if (!documents.IsList()) return Fail(shared::InvalidArgument("Input documents should be list"));
  return Ok();
}

// Create, update and replace of many: the status is checked here, after
// the body was read, and gives an error of the status alone.
template <class Options>
Result<CollectionDocumentCreateResponseReader> WriteMany(const DocumentList& documents, const Options* options,
                                                         auto send) {
  // The caller supplies send, which fixes the HTTP method and the collection, so this template
  // needs only the list and the options.
  CS_CHECK(RequireList(documents));
  auto [resp, array] =
      CS_TRY(send(Modifiers{OptionsModifier(options), WithBody(documents), connection::WithFragment("multiple")}));
  if (!IsWriteSuccess(resp.Code())) {
    return Fail(shared::AsError(shared::AsCorvaneErrorWithCode(nullptr, resp.Code())));
  }
  // No element has been decoded at this point. Success means the request as a whole was accepted;
  // the errors of single documents appear later, one by one, from Read.
  return CollectionDocumentCreateResponseReader(std::move(array), options ? options->OldObject : kNoTarget,
                                                options ? options->NewObject : kNoTarget);
}

}  // namespace

Result<CollectionDocumentCreateResponseReader> Collection::CreateDocumentsWithOptions(
    const Context& ctx, const DocumentList& documents, const CollectionDocumentCreateOptions* options) const {
  // The empty list of codes leaves judging the status to WriteMany. The lambda captures by
  // reference, which holds because WriteMany calls it before returning.
  return WriteMany(documents, options, [&](Modifiers m) { return sendMany(ctx, "POST", std::move(m), {}); });
}

Result<CollectionDocumentUpdateResponseReader> Collection::UpdateDocumentsWithOptions(
    const Context& ctx, const DocumentList& documents, const CollectionDocumentUpdateOptions* options) const {
  return WriteMany(documents, options, [&](Modifiers m) { return sendMany(ctx, "PATCH", std::move(m), {}); });
}

Result<CollectionDocumentReplaceResponseReader> Collection::ReplaceDocumentsWithOptions(
    const Context& ctx, const DocumentList& documents, const CollectionDocumentReplaceOptions* options) const {
  return WriteMany(documents, options, [&](Modifiers m) { return sendMany(ctx, "PUT", std::move(m), {}); });
}

Result<CollectionDocumentDeleteResponseReader> Collection::DeleteDocumentsWithOptions(
    const Context& ctx, const DocumentList& documents, const CollectionDocumentDeleteOptions* options) const {
  // The accepted codes go along with the request, so there is no status check after it as there is
  // in WriteMany.
  auto sent = CS_TRY(sendMany(ctx, "DELETE", {OptionsModifier(options), WithBody(documents)}, {200, 202}));
  return CollectionDocumentDeleteResponseReader(std::move(sent.second));
}

Result<CollectionDocumentReadResponseReader> Collection::ReadDocumentsWithOptions(
    const Context& ctx, const DocumentList& documents, const CollectionDocumentReadOptions* options) const {
  // Reading many sends a body, so it uses PUT on the same path as replacing many. The "get"
  // fragment and onlyget=true are what set the two requests apart, and both have to stay.
  auto sent = CS_TRY(sendMany(ctx, "PUT",
                              {OptionsModifier(options), WithBody(documents), connection::WithFragment("get"),
                               connection::WithQuery("onlyget", "true")},
                              {200}));
  return CollectionDocumentReadResponseReader(std::move(sent.second));
}

}  // namespace corvanesync::corvanedb

// The document operations of a collection reached through a graph: each
// document is one request to the graph module, whose reply holds the
// metadata (and a read document) under "edge" or "vertex". Operations on
// many documents send those requests one after another, in order.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "driver/v1/context.h"
#include "driver/v1/document_checks.h"
#include "driver/v1/errors.h"
#include "driver/v1/graph_collection.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

// A revision list shorter than the documents would fail only after the
// earlier documents were written; it is refused before anything is sent.
Status checkRevisionCount(const Context& ctx, size_t documents) {
  // A context without revisions passes, and so does a list longer than the documents: 3 revisions
  // for 2 documents go through, 1 for 2 is refused.
  const std::vector<std::string>* revs = ctx.Value(keyRevisions);
  if (revs && revs->size() < documents) return Fail(InvalidDocumentArgument("Index out of range: revisions"));
  return Ok();
}

// What one document's request gave: its metadata or error, and whether the
// caller asked for silence (then neither is reported).
struct graphDocumentOutcome {
  // A silent success holds an empty DocumentMeta here, while a silent failure still holds its
  // error, so a caller has to look at the flag to know whether the value should be reported.
  Result<DocumentMeta> meta;
  bool silent = false;
};

}  // namespace

// The key a document names: a map's "_key" entry, or a record's field
// declared as "_key" (which may be left out of its JSON form when empty).
// A "_key" that holds no text counts as missing.
Result<std::string> getKeyFromDocument(const BodyValue& document) {
  // The pointer test precedes the null test, so a reference to a reference is named by its kind,
  // whereas a plain null record gives "Document is nil".
  if (document.kind() == "ptr") return Fail(InvalidDocumentArgument("Document must be struct or map. Got ptr"));
  if (document.IsNull()) return Fail(InvalidDocumentArgument("Document is nil"));
  const bool isMap = document.kind() == "map";
  if (!isMap && document.kind() != "struct") {
    return Fail(InvalidDocumentArgument(fmt::format("Document must be struct or map. Got {}", document.kind())));
  }
  // A record type that declares no "_key" is refused by its type. Without this test its JSON would
  // lack the key and the function would return an empty string, as for a record whose key is
  // merely empty.
  if (!isMap && !document.declaresKey()) return Fail(InvalidDocumentArgument("Document contains no '_key' field"));
  // Maps and records are both turned into JSON and read back, so the key found is the one their
  // encoding would send. The whole document is encoded for this, not just the key.
  const std::string text = CS_TRY(document.JsonText(), WithStack);
  const Json parsed = CS_TRY(codec::ParseJson(text), WithStack);
  const auto key = parsed.find("_key");
  // A value such as {"_key": 5} does not match here. In a map it then counts as a missing entry,
  // in a record it yields the empty string below.
  if (key != parsed.end() && key->is_string()) return key->get<std::string>();
  if (isMap) return Fail(InvalidDocumentArgument("Document contains no '_key' entry"));
  // The empty string is not an error at this point: writeEach passes it on to updateOne or
  // replaceOne, which answer "key is empty" for that element alone.
  return std::string();
}

// The key is escaped before it is joined, so "a/b" becomes the single segment "a%2Fb" and cannot
// reach into a deeper path.
std::string graphCollection::documentPath(const std::string& key) const {
  return joinPath({graphPath(), pathEscape(key)});
}

namespace {

// One write through the graph module: the metadata under the side field,
// then "old" and "new" into the caller's slots as asked, in that order.
graphDocumentOutcome writeGraphDocument(Connection& conn, const Context& ctx, std::string_view side,
                                        std::string_view method, const std::string& path, const BodyValue* body,
                                        std::initializer_list<int> accepted, bool readOld) {
  // sendREST gets a pointer to these settings, and the silent flag and the return slots are read
  // from them once the call is over.
  contextSettings cs;
  auto resp = sendREST(conn, ctx,
                       {.method = method,
                        .path = path,
                        .accepted = accepted,
                        .contextSettings = true,
                        .prepare =
                            [&](Request& req) {
                              // A removal passes a null body and leaves the request without one.
                              if (!body) return Status(Ok());
                              return req.SetBodyValues(std::span<const BodyValue>(body, 1));
                            },
                        .settings = &cs});
  // The flag goes along with the error, so that eachDocument can leave out the failure of a silent
  // request too.
  if (!resp) return {Fail(WithStack(resp.error())), cs.Silent};
  // This comes before the body is parsed: a silent write succeeds with empty metadata, and neither
  // return slot is filled.
  if (cs.Silent) return {DocumentMeta{}, true};
  DocumentMeta meta;
  if (auto st = (*resp)->ParseBody(side, meta); !st) return {Fail(WithStack(st.error())), false};
  // The write took place: a slot that cannot be filled does not hide its
  // metadata.
  if (readOld && cs.ReturnOld.has_value()) {
    // A failure on "old" returns at once, so the "new" slot is then left unfilled.
    if (auto st = DecodeReturnSlot(**resp, "old", cs.ReturnOld); !st) {
      return {Fail(WithDocumentMeta(st.error(), meta)), false};
    }
  }
  // The body doubles as the sign that the write has a new document; for a removal it is null and a
  // ReturnNew slot in the context is passed over.
  if (body && cs.ReturnNew.has_value()) {
    if (auto st = DecodeReturnSlot(**resp, "new", cs.ReturnNew); !st) {
      return {Fail(WithDocumentMeta(st.error(), meta)), false};
    }
  }
  return {meta, false};
}

}  // namespace

// The workers return the failure of one document with the silent flag the
// request carried; the single-document operations drop the flag.
Result<DocumentMeta> graphCollection::readOne(const Context& ctx, const std::string& key, const Target* result) {
  // An empty key names no document, so it is refused before a path is built from it. The update,
  // replace and remove workers start with the same test.
  if (key.empty()) return Fail(InvalidDocumentArgument("key is empty"));
  contextSettings cs;
  auto resp = CS_TRY(
      sendREST(
          *conn_, ctx,
          {.method = "GET", .path = documentPath(key), .accepted = {200}, .contextSettings = true, .settings = &cs}),
      WithStack);
  loadContextResponseValues(*resp, cs);
  DocumentMeta meta;
  // The same field of the reply is read twice: {"vertex":{"_key":"a","n":1}} first gives the
  // metadata with key "a", then the whole object goes into the caller's target.
  CS_CHECK(resp->ParseBody(sideField(), meta), WithStack);
  // A null target is allowed and gives the metadata alone.
  if (result) {
    if (auto st = resp->ParseBodyInto(sideField(), result); !st) {
      return Fail(WithStack(WithDocumentMeta(st.error(), meta)));
    }
  }
  return meta;
}

graphCollection::outcome graphCollection::createOne(const Context& ctx, const BodyValue& document) {
  if (document.IsNull()) return {Fail(InvalidDocumentArgument("document nil")), false};
  // The request goes to the collection's own path, as the key, if there is one, travels in the
  // body. The final false means that a ReturnOld slot is not filled, since a creation replaces
  // nothing.
  auto out = writeGraphDocument(*conn_, ctx, sideField(), "POST", graphPath(), &document, {201, 202}, false);
  return {std::move(out.meta), out.silent};
}

graphCollection::outcome graphCollection::updateOne(const Context& ctx, const std::string& key,
                                                    const BodyValue& update) {
  if (key.empty()) return {Fail(InvalidDocumentArgument("key is empty")), false};
  if (update.IsNull()) return {Fail(InvalidDocumentArgument("update nil")), false};
  // An update also takes 200 as success, which replaceOne does not. The same reply can therefore
  // pass here and be an unexpected status there.
  auto out = writeGraphDocument(*conn_, ctx, sideField(), "PATCH", documentPath(key), &update, {200, 201, 202}, true);
  return {std::move(out.meta), out.silent};
}

graphCollection::outcome graphCollection::replaceOne(const Context& ctx, const std::string& key,
                                                     const BodyValue& document) {
  if (key.empty()) return {Fail(InvalidDocumentArgument("key is empty")), false};
  if (document.IsNull()) return {Fail(InvalidDocumentArgument("document nil")), false};
  auto out = writeGraphDocument(*conn_, ctx, sideField(), "PUT", documentPath(key), &document, {201, 202}, true);
  return {std::move(out.meta), out.silent};
}

graphCollection::outcome graphCollection::removeOne(const Context& ctx, const std::string& key) {
  if (key.empty()) return {Fail(InvalidDocumentArgument("key is empty")), false};
  // The graph module cannot give back what it removed.
  if (ctx.Value(keyReturnOld)) {
    return {Fail(InvalidDocumentArgument(segment_ == "edge" ? "ReturnOld is not supported when removing edges"
                                                            : "ReturnOld is not support when removing vertices")),
            false};
  }
  // With a null body and no old document asked for, writeGraphDocument reads just the metadata
  // from the reply.
  auto out = writeGraphDocument(*conn_, ctx, sideField(), "DELETE", documentPath(key), nullptr, {200, 202}, false);
  return {std::move(out.meta), out.silent};
}

Result<DocumentMeta> graphCollection::ReadDocumentInto(const Context& ctx, const std::string& key,
                                                       const Target* result) {
  return readOne(ctx, key, result);
}

Result<DocumentMeta> graphCollection::CreateDocumentValue(const Context& ctx, const BodyValue& document) {
  // With the flag dropped, a silent success reaches the caller as an ordinary success whose
  // metadata is empty.
  return std::move(createOne(ctx, document).meta);
}

Result<DocumentMeta> graphCollection::UpdateDocumentValue(const Context& ctx, const std::string& key,
                                                          const BodyValue& update) {
  return std::move(updateOne(ctx, key, update).meta);
}

Result<DocumentMeta> graphCollection::ReplaceDocumentValue(const Context& ctx, const std::string& key,
                                                           const BodyValue& document) {
  return std::move(replaceOne(ctx, key, document).meta);
}

Result<DocumentMeta> graphCollection::RemoveDocument(const Context& ctx, const std::string& key) {
  return std::move(removeOne(ctx, key).meta);
}

// Runs one worker per document and sorts the outcomes by position. A failure of the returned
// Result concerns the call as a whole; what goes wrong with a single document lands in Errors at
// its index, and the loop carries on.
Result<ManyDocuments> graphCollection::eachDocument(const Context& ctx, size_t n,
                                                    const std::function<outcome(const Context&, size_t)>& one) {
  CS_CHECK(checkRevisionCount(ctx, n), WithStack);
  // Both lists get their full length at the start, so index i belongs to document i in either of
  // them. A success leaves its error empty, and a failure without metadata leaves its metadata
  // empty.
  ManyDocuments out{.Meta = DocumentMetaSlice(n), .Errors = ErrorSlice(std::vector<Error>(n))};
  bool silent = false;
  for (size_t i = 0; i < n; ++i) {
    // Each worker sees a context made for its own index. A failure here ends the whole call, while
    // the documents before i have already been sent.
    const Context element = CS_TRY(withDocumentAt(ctx, i), WithStack);
    outcome result = one(element, i);
    // Nothing is recorded for a silent element, but the remaining ones are still sent.
    if (result.silent) {
      silent = true;
      continue;
    }
    if (result.meta) {
      out.Meta[i] = *result.meta;
    } else {
      out.Errors.errors()[i] = result.meta.error();
      // An error can carry metadata when the write took place and a return slot could not be
      // filled. It is copied out so that Meta[i] and Errors[i] are both set.
      if (const DocumentMeta* meta = DocumentMetaOf(result.meta.error())) out.Meta[i] = *meta;
    }
  }
  // One silent outcome empties the whole result, including errors recorded for elements that were
  // refused without a request.
  if (silent) return ManyDocuments{};
  return out;
}

Result<ManyDocuments> graphCollection::ReadDocumentsInto(const Context& ctx,
                                                         const std::optional<std::vector<std::string>>& keys,
                                                         const TargetArray& results) {
  if (!results.is_list) {
    return Fail(InvalidDocumentArgument(fmt::format("results data must be of kind Array, got {}", results.kind)));
  }
  // A read has no documents to take keys from, so missing keys are refused here, unlike in an
  // update or replace.
  if (!keys) return Fail(InvalidDocumentArgument("keys nil"));
  // The count has to match before the loop, because the worker uses the same index for the key and
  // for the target: 2 keys for 3 targets are refused.
  CS_CHECK(CheckDocumentKeys(keys, results.elements.size()), WithStack);
  return eachDocument(ctx, keys->size(), [&](const Context& element, size_t i) {
    auto meta = readOne(element, (*keys)[i], &results.elements[i]);
    // A read under the silent flag reports nothing once it succeeded.
    const bool silent = meta && element.Value(keySilent) && *element.Value(keySilent);
    return outcome{std::move(meta), silent};
  });
}

Result<ManyDocuments> graphCollection::CreateDocumentsValues(const Context& ctx, const BodyArray& documents) {
  // Keys are not compared with each other: two documents with the same key are two requests, and
  // the second one's conflict is reported at its own index.
  CS_CHECK(CheckDocumentList(documents, "documents"), WithStack);
  return eachDocument(ctx, documents.elements.size(),
                      [&](const Context& element, size_t i) { return createOne(element, documents.elements[i]); });
}

Result<ManyDocuments> graphCollection::writeEach(const Context& ctx,
                                                 const std::optional<std::vector<std::string>>& keys,
                                                 const BodyArray& documents, bool replace) {
  // Given keys are checked as a whole, so ["a", ""] is refused before "a" is written. An empty key
  // taken from a document fails for its own element instead.
  CS_CHECK(CheckDocumentKeys(keys, documents.elements.size()), WithStack);
  return eachDocument(ctx, documents.elements.size(), [&](const Context& element, size_t i) {
    const BodyValue& doc = documents.elements[i];
    auto key = keys ? Result<std::string>((*keys)[i]) : getKeyFromDocument(doc);
    // No request was made for this element, so the outcome is marked as not silent.
    if (!key) return outcome{Fail(key.error()), false};
    return replace ? replaceOne(element, *key, doc) : updateOne(element, *key, doc);
  });
}

Result<ManyDocuments> graphCollection::UpdateDocumentsValues(const Context& ctx,
                                                             const std::optional<std::vector<std::string>>& keys,
                                                             const BodyArray& updates) {
  CS_CHECK(CheckDocumentList(updates, "updates"), WithStack);
  return writeEach(ctx, keys, updates, false);
}

Result<ManyDocuments> graphCollection::ReplaceDocumentsValues(const Context& ctx,
                                                              const std::optional<std::vector<std::string>>& keys,
                                                              const BodyArray& documents) {
  CS_CHECK(CheckDocumentList(documents, "documents"), WithStack);
  return writeEach(ctx, keys, documents, true);
}

Result<ManyDocuments> graphCollection::RemoveDocuments(const Context& ctx,
                                                       const std::optional<std::vector<std::string>>& keys) {
  // This has to come before the null test below, which would otherwise answer revisions given
  // without keys with an empty success.
  CS_CHECK(CheckRemoveKeys(ctx, keys), WithStack);
  if (!keys) return ManyDocuments{};
  return eachDocument(ctx, keys->size(),
                      [&](const Context& element, size_t i) { return removeOne(element, (*keys)[i]); });
}

}  // namespace corvanesync::driver

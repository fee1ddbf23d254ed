// The document operations of a collection: one document by key, many in
// one request with a result and an error per document, and the bulk
// import.
#include <any>
#include <map>

#include <fmt/format.h>

#include "driver/v1/collection.h"
#include "driver/v1/context.h"
#include "driver/v1/document_checks.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

// The merge array of the keys and the context's revisions, one "_key"
// and/or "_rev" per document to add on top of it; none when both
// are absent.
Result<std::optional<std::vector<std::map<std::string, std::string>>>> mergeArray(
    const Context& ctx, const std::optional<std::vector<std::string>>& keys) {
  // Null when the context carries no revisions; otherwise it points at a list that is read here
  // and not copied as a whole.
  const std::vector<std::string>* revs = ctx.Value(keyRevisions);
  // Absent is not the same as empty. An empty but present key list goes on and gives an empty
  // array, which RemoveDocuments sends as [] where an absent one becomes null.
  if (!keys && !revs) return std::optional<std::vector<std::map<std::string, std::string>>>();
  // The two lists are matched by position, so one key against two revisions is refused rather than
  // cut to the shorter list.
  if (keys && revs && keys->size() != revs->size()) {
    return Fail(
        InvalidDocumentArgument(fmt::format("#keys must be equal to #revs, got {}, {}", keys->size(), revs->size())));
  }
  // Either list can set the size, as they are equal when both are present. Keys a, b with
  // revisions r1, r2 give [{"_key":"a","_rev":"r1"},{"_key":"b","_rev":"r2"}]; without keys the
  // entries hold "_rev" alone.
  std::vector<std::map<std::string, std::string>> out(keys ? keys->size() : revs->size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (keys) out[i]["_key"] = (*keys)[i];
    if (revs) out[i]["_rev"] = (*revs)[i];
  }
  return std::optional<std::vector<std::map<std::string, std::string>>>(std::move(out));
}

// Slot i of a returnOld/returnNew list.
Status decodeListSlot(Response& resp, std::string_view field, const std::any& slots, size_t i) {
  // The pointer form of any_cast yields null for another type instead of throwing, so a single
  // slot passed where a list is needed ends in the error below.
  const auto* list = std::any_cast<std::vector<std::any>>(&slots);
  // With two slots, i = 2 is already out of range and is reported for document 2; counting starts
  // at 0.
  if (!list || i >= list->size()) {
    return Fail(InvalidDocumentArgument(fmt::format("the {} option holds no slot for document {}", field, i)));
  }
  return DecodeReturnSlot(resp, field, (*list)[i]);
}

// Takes apart a reply array of at least `n` elements.
Result<ManyDocuments> parseDocuments(Response& resp, size_t n, const TargetArray* results, const contextSettings& cs) {
  // Each element becomes a Response of its own, so the status and body checks used for a whole
  // reply also work for one document.
  auto elements = CS_TRY(resp.ParseArrayBody(), WithStack);
  // Results are matched to documents by position, so a short reply fails the whole call: with n =
  // 2 and one element nothing is handed out. Elements beyond n are ignored.
  if (elements.size() < n) {
    return Fail(WithStack(errors::Newf("expected {} elements in the reply, got {}", n, elements.size())));
  }
  // Both lists get their full length at once, so index i means the same document in each. A failed
  // element leaves its metadata empty.
  ManyDocuments out{.Meta = DocumentMetaSlice(n), .Errors = ErrorSlice(std::vector<Error>(n))};
  for (size_t i = 0; i < n; ++i) {
    Response& element = *elements[i];
    Error& err = out.Errors.errors()[i];
    // A failed document is noted in its own place and the loop goes on. The continue also leaves
    // the caller's slots for that document untouched.
    if (auto st = element.CheckStatus({200, 201, 202}); !st) {
      err = WithStack(st.error());
      continue;
    }
    if (auto st = element.ParseBody("", out.Meta[i]); !st) {
      err = WithStack(st.error());
    } else {
      // The old and new slots are filled only once the metadata has been read. Should both fail,
      // the error of "new" is the one that remains.
      if (cs.ReturnOld.has_value()) {
        if (auto old = decodeListSlot(element, "old", cs.ReturnOld, i); !old) err = old.error();
      }
      if (cs.ReturnNew.has_value()) {
        if (auto neu = decodeListSlot(element, "new", cs.ReturnNew, i); !neu) err = neu.error();
      }
    }
    // Writes pass null here. A read passes its slots and takes n from their number, which keeps
    // index i within range.
    if (results) {
      if (auto st = element.ParseBodyInto("", &results->elements[i]); !st) err = WithStack(st.error());
    }
  }
  return out;
}

}  // namespace

Result<bool> collection::DocumentExists(const Context& ctx, const std::string& key) {
  // An empty key is refused before anything is sent; otherwise the path would end at the
  // collection and name no document.
  const std::string path = joinPath({relPath("document"), CS_TRY(nameSegment(key, "key"), WithStack)});
  // The failure is not passed on with CS_TRY as elsewhere, because a 404 is an answer here and has
  // to be picked out first.
  auto resp = sendREST(*conn_, ctx, {.method = "HEAD", .path = path, .accepted = {200}, .contextSettings = true});
  if (resp) return true;
  // e is null when the error is not one the server reported, so it is tested before its code is
  // read.
  if (const CorvaneError* e = AsCorvaneError(resp.error()); e && e->Code == 404) return false;
  return Fail(WithStack(resp.error()));
}

Result<DocumentMeta> collection::ReadDocumentInto(const Context& ctx, const std::string& key, const Target* result) {
  const std::string path = joinPath({relPath("document"), CS_TRY(nameSegment(key, "key"), WithStack)});
  contextSettings cs;
  auto resp =
      CS_TRY(sendREST(*conn_, ctx,
                      {.method = "GET", .path = path, .accepted = {200}, .contextSettings = true, .settings = &cs}),
             WithStack);
  DocumentMeta meta;
  CS_CHECK(resp->ParseBody("", meta), WithStack);
  // Values that the caller asked for through the context, such as the dirty-read flag, are set
  // before the document is decoded, so they are there even if that decoding fails.
  loadContextResponseValues(*resp, cs);
  if (result) {
    // The body is parsed a second time, now as the caller's document. The read itself succeeded,
    // so the error takes the metadata along for DocumentMetaOf to find.
    if (auto st = resp->ParseBodyInto("", result); !st) return Fail(WithStack(WithDocumentMeta(st.error(), meta)));
  }
  return meta;
}

namespace {

// A write of one document: the reply's metadata, then "old" and "new"
// into the caller's slots as asked.
Result<DocumentMeta> writeDocument(Connection& conn, const Context& ctx, std::string_view method,
                                   const std::string& path, const BodyValue* body, std::initializer_list<int> accepted,
                                   bool readOld, bool readNew) {
  // Filled by sendREST from the context; the silent flag and the return slots are read from it
  // below.
  contextSettings cs;
  auto resp = CS_TRY(sendREST(conn, ctx,
                              {.method = method,
                               .path = path,
                               .accepted = accepted,
                               .contextSettings = true,
                               .prepare =
                                   [&](Request& req) {
                                     // A removal has no document, so no body is set. Otherwise the
                                     // single value is passed as a span of length one.
                                     if (!body) return Status(Ok());
                                     return req.SetBodyValues(std::span<const BodyValue>(body, 1));
                                   },
                               .settings = &cs}),
                     WithStack);
  // Must come before the parsing: a silent write asks for no reply content, so the caller gets
  // empty metadata and success.
  if (cs.Silent) return DocumentMeta{};
  DocumentMeta meta;
  CS_CHECK(resp->ParseBody("", meta), WithStack);
  // The write took place: a slot that cannot be filled does not hide its
  // metadata.
  if (readOld && cs.ReturnOld.has_value()) {
    if (auto st = DecodeReturnSlot(*resp, "old", cs.ReturnOld); !st) {
      return Fail(WithStack(WithDocumentMeta(st.error(), meta)));
    }
  }
  // readOld and readNew say which slots make sense for the operation. A ReturnOld in the context
  // of a create, for example, is not decoded. If "old" has already failed, this point is not
  // reached and the "new" slot stays as it was.
  if (readNew && cs.ReturnNew.has_value()) {
    if (auto st = DecodeReturnSlot(*resp, "new", cs.ReturnNew); !st) {
      return Fail(WithStack(WithDocumentMeta(st.error(), meta)));
    }
  }
  return meta;
}

}  // namespace

Result<DocumentMeta> collection::CreateDocumentValue(const Context& ctx, const BodyValue& document) {
  if (document.IsNull()) return Fail(InvalidDocumentArgument("document nil"));
  // A created document has no earlier state, hence false for "old" and true for "new".
  return writeDocument(*conn_, ctx, "POST", relPath("document"), &document, {201, 202}, false, true);
}

Result<DocumentMeta> collection::UpdateDocumentValue(const Context& ctx, const std::string& key,
                                                     const BodyValue& update) {
  // The key is checked before the document, so an empty key with a null update reports the key.
  const std::string path = joinPath({relPath("document"), CS_TRY(nameSegment(key, "key"), WithStack)});
  if (update.IsNull()) return Fail(InvalidDocumentArgument("update nil"));
  return writeDocument(*conn_, ctx, "PATCH", path, &update, {201, 202}, true, true);
}

Result<DocumentMeta> collection::ReplaceDocumentValue(const Context& ctx, const std::string& key,
                                                      const BodyValue& document) {
  const std::string path = joinPath({relPath("document"), CS_TRY(nameSegment(key, "key"), WithStack)});
  if (document.IsNull()) return Fail(InvalidDocumentArgument("document nil"));
  // PUT replaces the stored document as a whole; apart from the method this is the same course as
  // the update.
  return writeDocument(*conn_, ctx, "PUT", path, &document, {201, 202}, true, true);
}

Result<DocumentMeta> collection::RemoveDocument(const Context& ctx, const std::string& key) {
  const std::string path = joinPath({relPath("document"), CS_TRY(nameSegment(key, "key"), WithStack)});
  // Removal accepts 200 where the other writes accept 201, and it has no new state to return.
  return writeDocument(*conn_, ctx, "DELETE", path, nullptr, {200, 202}, true, false);
}

Result<ManyDocuments> collection::ReadDocumentsInto(const Context& ctx,
                                                    const std::optional<std::vector<std::string>>& keys,
                                                    const TargetArray& results) {
  // The checks run in a fixed order: the kind of results, then the presence of the keys, then the
  // counts. The count check needs the list that the first one establishes.
  if (!results.is_list) {
    return Fail(InvalidDocumentArgument(fmt::format("results data must be of kind Array, got {}", results.kind)));
  }
  if (!keys) return Fail(InvalidDocumentArgument("keys nil"));
  // Three slots with two keys give "expected 3 keys, got 2".
  CS_CHECK(CheckDocumentKeys(keys, results.elements.size()), WithStack);
  contextSettings cs;
  auto resp = CS_TRY(sendREST(*conn_, ctx,
                              {.method = "PUT",
                               .path = relPath("document"),
                               .accepted = {200},
                               .contextSettings = true,
                               .prepare =
                                   [&](Request& req) {
                                     // This query makes the request a read. The method and path
                                     // are the same as those ReplaceDocumentsValues uses to write,
                                     // so without it the two could not be told apart by them.
                                     req.SetQuery("onlyget", "1");
                                     return req.SetBodyArray(*keys);
                                   },
                               .settings = &cs}),
                     WithStack);
  // Done before the elements are taken apart, so the caller's context values are set even when the
  // reply turns out too short.
  loadContextResponseValues(*resp, cs);
  return parseDocuments(*resp, results.elements.size(), &results, cs);
}

namespace {

// A write of many documents; `merge` is added on top of each.
Result<ManyDocuments> writeDocuments(Connection& conn, const Context& ctx, std::string_view method,
                                     const std::string& path, const BodyArray& documents,
                                     const std::optional<std::vector<std::string>>* keys,
                                     std::initializer_list<int> accepted) {
  contextSettings cs;
  auto resp = CS_TRY(sendREST(conn, ctx,
                              {.method = method,
                               .path = path,
                               .accepted = accepted,
                               .contextSettings = true,
                               .prepare = [&](Request& req) -> corvanesync::Status {
                                 // A null pointer, as the create passes, skips merging altogether,
                                 // even if the context has revisions. A pointer to an absent list
                                 // differs: the context's revisions are still merged.
                                 if (!keys) return req.SetBodyArrayValues(documents, nullptr);
                                 // A mismatch between keys and revisions surfaces inside prepare
                                 // and so ends the call before the request goes out.
                                 auto merge = CS_TRY(mergeArray(ctx, *keys), WithStack);
                                 if (!merge) return req.SetBodyArrayValues(documents, nullptr);
                                 // The merged members win over the document's own: an update
                                 // {"_key":"x","n":1} with key a is sent with "_key" a. Fewer
                                 // entries than documents is an error.
                                 return req.SetBodyArray(documents, *merge);
                               },
                               .settings = &cs}),
                     WithStack);
  // A silent call returns empty lists, so failures of single documents cannot be seen in it.
  if (cs.Silent) return ManyDocuments{};
  // The number of documents sent is the number of elements expected back; there are no result
  // slots for a write.
  return parseDocuments(*resp, documents.elements.size(), nullptr, cs);
}

}  // namespace

Result<ManyDocuments> collection::CreateDocumentsValues(const Context& ctx, const BodyArray& documents) {
  // Refuses a value that is not a list, such as a single object, before a request is made.
  CS_CHECK(CheckDocumentList(documents, "documents"), WithStack);
  return writeDocuments(*conn_, ctx, "POST", relPath("document"), documents, nullptr, {201, 202});
}

Result<ManyDocuments> collection::UpdateDocumentsValues(const Context& ctx,
                                                        const std::optional<std::vector<std::string>>& keys,
                                                        const BodyArray& updates) {
  CS_CHECK(CheckDocumentList(updates, "updates"), WithStack);
  // The keys may be absent; when present there must be one per update.
  CS_CHECK(CheckDocumentKeys(keys, updates.elements.size()), WithStack);
  return writeDocuments(*conn_, ctx, "PATCH", relPath("document"), updates, &keys, {201, 202});
}

Result<ManyDocuments> collection::ReplaceDocumentsValues(const Context& ctx,
                                                         const std::optional<std::vector<std::string>>& keys,
                                                         const BodyArray& documents) {
  CS_CHECK(CheckDocumentList(documents, "documents"), WithStack);
  CS_CHECK(CheckDocumentKeys(keys, documents.elements.size()), WithStack);
  return writeDocuments(*conn_, ctx, "PUT", relPath("document"), documents, &keys, {201, 202});
}

Result<ManyDocuments> collection::RemoveDocuments(const Context& ctx,
                                                  const std::optional<std::vector<std::string>>& keys) {
  // Refuses an empty key, and also revisions without keys, which would give entries that name no
  // document.
  CS_CHECK(CheckRemoveKeys(ctx, keys), WithStack);
  // Built before the request, as it depends on the arguments and the context alone.
  auto merge = CS_TRY(mergeArray(ctx, keys), WithStack);
  contextSettings cs;
  auto resp = CS_TRY(sendREST(*conn_, ctx,
                              {.method = "DELETE",
                               .path = relPath("document"),
                               .accepted = {200, 202},
                               .contextSettings = true,
                               .prepare = [&](Request& req) -> corvanesync::Status {
                                 // Absent keys send the JSON value null, while an empty list goes
                                 // the other way and sends [].
                                 if (!merge) return req.SetBody(nullptr);
                                 return req.SetBodyArray(*merge);
                               },
                               .settings = &cs}),
                     WithStack);
  if (cs.Silent) return ManyDocuments{};
  // One element is expected per key, in the order of the keys; absent keys expect none.
  return parseDocuments(*resp, keys ? keys->size() : 0, nullptr, cs);
}

Result<ImportDocumentStatistics> collection::ImportDocumentsValues(const Context& ctx, const BodyArray& documents,
                                                                   const ImportDocumentOptions* options) {
  CS_CHECK(CheckDocumentList(documents, "documents"), WithStack);
  contextSettings cs;
  auto resp = CS_TRY(sendREST(*conn_, ctx,
                              {.method = "POST",
                               .path = joinPath({db_->relPath(), "_api/import"}),
                               .accepted = {201},
                               .contextSettings = true,
                               .prepare =
                                   [&](Request& req) {
                                     // The name is passed as it is, without the escaping that
                                     // relPath applies for a path.
                                     req.SetQuery("collection", name_);
                                     req.SetQuery("type", "documents");
                                     // Settings that are empty or false are left out of the query.
                                     if (options) {
                                       if (!options->FromPrefix.empty())
                                         req.SetQuery("fromPrefix", options->FromPrefix);
                                       if (!options->ToPrefix.empty()) req.SetQuery("toPrefix", options->ToPrefix);
                                       if (options->Overwrite) req.SetQuery("overwrite", "true");
                                       if (!options->OnDuplicate.empty())
                                         req.SetQuery("onDuplicate", options->OnDuplicate);
                                       if (options->Complete) req.SetQuery("complete", "true");
                                     }
                                     // The documents go out as one JSON text per line; a null
                                     // entry becomes an empty line, which the server counts in its
                                     // statistics.
                                     return req.SetBodyImportArrayValues(documents);
                                   },
                               .settings = &cs}),
                     WithStack);
  ImportDocumentStatistics stats;
  CS_CHECK(resp->ParseBody("", stats), WithStack);
  // The details are written to the caller's list only if the context carries one. They come from
  // the same body, under "details".
  if (cs.ImportDetails) CS_CHECK(resp->ParseBody("details", *cs.ImportDetails), WithStack);
  return stats;
}

}  // namespace corvanesync::driver

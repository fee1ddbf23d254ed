// The records of a collection's document operations: the result of an
// operation on many documents, the caller's result slots of a read of many,
// and the bulk import's options and statistics.
//
// Per-request options (silent, returnOld, returnNew, revisions, import
// details) travel in the context (context.h). A returnOld or returnNew slot
// is a `Target` (`WithReturnNew(ctx, Target::Of(doc))`); for an operation on
// many documents, a std::vector<std::any> of them, one per document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/v1/codec.h"
#include "driver/v1/errors.h"
#include "driver/v1/version.h"
#include "json/record.h"

namespace corvanesync::driver {

// One entry per document examined, in request order; an element that
// failed on the server has zero metadata and its error.
struct ManyDocuments {
  DocumentMetaSlice Meta{};
  ErrorSlice Errors{};
};

// A one-document operation whose request succeeded but whose "old",
// "new" or result could not be decoded fails with an error that still
// carries the document's metadata (the new revision of a write that took
// place): `DocumentMetaOf` finds it. The error's text is err's.
Error WithDocumentMeta(Error err, DocumentMeta meta);
// The metadata an error of a one-document operation carries, or null.
const DocumentMeta* DocumentMetaOf(const Error& err);

// The caller's result slots: one decode target per document, or the kind
// of the value given when it is no list (a std::vector is the list).
template <class T>
inline constexpr bool isTargetList = false;
template <class E, class A>
inline constexpr bool isTargetList<std::vector<E, A>> = true;

struct TargetArray {
  bool is_list = false;
  std::string kind{};
  std::vector<Target> elements{};

  template <class T>
  static TargetArray Of(T& value) {
    TargetArray a;
    if constexpr (isTargetList<T>) {
      a.is_list = true;
      for (auto& e : value) a.elements.push_back(Target::Of(e));
    } else {
      a.kind = BodyArray::Of(value).kind;
    }
    return a;
  }
};

// What the server does with a document whose key exists ("error",
// "update", "replace", "ignore"), passed as given.
using ImportOnDuplicate = std::string;

struct ImportDocumentOptions {
  std::string FromPrefix{};
  std::string ToPrefix{};
  bool Overwrite = false;
  ImportOnDuplicate OnDuplicate{};
  bool Complete = false;
};

struct ImportDocumentStatistics : CorvaneError {
  int64_t Created = 0;
  int64_t Errors = 0;
  int64_t Empty = 0;
  int64_t Updated = 0;
  int64_t Ignored = 0;
  // Never read from the reply: the server's lower-case "details" reach the
  // caller through the import-details option.
  std::vector<std::string> Details{};
};
CS_RECORD(ImportDocumentStatistics, CS_FIELD(Created, "created", omitempty), CS_FIELD(Errors, "errors", omitempty),
          CS_FIELD(Empty, "empty", omitempty), CS_FIELD(Updated, "updated", omitempty),
          CS_FIELD(Ignored, "ignored", omitempty), CS_FIELD(Details, "Details", omitempty), CS_BASE(CorvaneError))

}  // namespace corvanesync::driver

// The records of the document operations: a document's metadata, the
// per-document results, the option records (each turns itself into
// headers and query parameters with one request modifier), and the input
// of the many-document operations.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/v2/connection/call.h"
#include "driver/v2/corvanedb/response_readers.h"
#include "driver/v2/shared/errors.h"
#include "json/codec.h"

namespace corvanesync::corvanedb {

using DocumentID = std::string;

struct DocumentMeta {
  std::string Key = {};
  DocumentID ID = {};
  std::string Rev = {};
};
CS_RECORD(DocumentMeta, CS_FIELD(Key, "_key", omitempty), CS_FIELD(ID, "_id", omitempty),
          CS_FIELD(Rev, "_rev", omitempty))

// The results: the metadata and the reply envelope (with its operations).
// `Old` and `New` are the caller's targets from the options, into which
// the reply's "old" and "new" were decoded; absent without options.
struct CollectionDocumentCreateResponse : DocumentMeta, shared::ResponseStruct {
  std::optional<JSONTarget> Old = {};
  std::optional<JSONTarget> New = {};
};
using CollectionDocumentUpdateResponse = CollectionDocumentCreateResponse;
using CollectionDocumentReplaceResponse = CollectionDocumentCreateResponse;
struct CollectionDocumentDeleteResponse : DocumentMeta, shared::ResponseStruct {
  // The reply's "old", when it has one.
  nlohmann::json Old = {};
};
struct CollectionDocumentReadResponse : DocumentMeta, shared::ResponseStruct {};

// The server's overwrite behaviour, sent as given; absent reads as
// "conflict".
struct CollectionDocumentCreateOverwriteMode {
  std::string mode;
  std::string Get() const { return mode.empty() ? "conflict" : mode; }
  std::string String() const { return Get(); }
};

struct CollectionDocumentCreateOptions {
  std::optional<bool> WithWaitForSync = {};
  std::optional<bool> Overwrite = {};
  std::optional<CollectionDocumentCreateOverwriteMode> OverwriteMode = {};
  std::optional<bool> Silent = {};
  std::optional<JSONTarget> NewObject = {};
  std::optional<JSONTarget> OldObject = {};
  std::optional<bool> RefillIndexCaches = {};
  std::optional<bool> KeepNull = {};
  std::optional<bool> MergeObjects = {};
  std::optional<bool> IgnoreRevs = {};
  std::optional<bool> IsRestore = {};
  connection::RequestModifier modifyRequest() const;
};

struct CollectionDocumentUpdateOptions {
  std::string IfMatch = {};
  std::optional<bool> IgnoreRevs = {};
  std::optional<bool> WithWaitForSync = {};
  std::optional<bool> Silent = {};
  std::optional<JSONTarget> NewObject = {};
  std::optional<JSONTarget> OldObject = {};
  std::optional<bool> RefillIndexCaches = {};
  std::optional<bool> KeepNull = {};
  std::optional<bool> MergeObjects = {};
  connection::RequestModifier modifyRequest() const;
};

struct CollectionDocumentReplaceOptions {
  std::string IfMatch = {};
  std::optional<bool> IgnoreRevs = {};
  std::optional<bool> WithWaitForSync = {};
  std::optional<bool> Silent = {};
  std::optional<JSONTarget> NewObject = {};
  std::optional<JSONTarget> OldObject = {};
  std::optional<bool> RefillIndexCaches = {};
  std::optional<bool> IsRestore = {};
  connection::RequestModifier modifyRequest() const;
};

struct CollectionDocumentDeleteOptions {
  std::string IfMatch = {};
  std::optional<bool> IgnoreRevs = {};
  std::optional<bool> WithWaitForSync = {};
  std::optional<bool> ReturnOld = {};
  std::optional<bool> Silent = {};
  std::optional<bool> RefillIndexCaches = {};
  connection::RequestModifier modifyRequest() const;
};

struct CollectionDocumentReadOptions {
  std::string IfMatch = {};
  std::string IfNoneMatch = {};
  std::optional<bool> IgnoreRevs = {};
  std::optional<bool> AllowDirtyReads = {};
  std::string TransactionID = {};
  connection::RequestModifier modifyRequest() const;
};

// The input of a many-document operation: any value the JSON codec can
// write, referenced (not copied) for the length of the call, and whether
// it is a list. A std::vector, a JSON array, or a non-null pointer to
// either is a list; anything else is not and is refused before sending.
class DocumentList {
 public:
  template <class T>
  DocumentList(const T& value)  // NOLINT: any list converts
      : body_(connection::Value::Of(Ref{[&value](json::Writer& w) { return json::Encode(w, value); }})),
        is_list_(IsListValue(value)) {}

  bool IsList() const { return is_list_; }
  const connection::Value& Body() const { return body_; }

  // Writes the referenced value.
  struct Ref {
    std::function<Status(json::Writer&)> encode;
  };

 private:
  template <class T>
  static bool IsListValue(const T& v) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      return v.is_array();
    } else if constexpr (std::is_pointer_v<T>) {
      return v != nullptr && IsListValue(*v);
    } else {
      return json::detail::IsVector<T>::value;
    }
  }

  connection::Value body_;
  bool is_list_;
};

}  // namespace corvanesync::corvanedb

template <>
struct corvanesync::json::Codec<corvanesync::corvanedb::DocumentList::Ref> {
  static Status Encode(Writer& w, const corvanedb::DocumentList::Ref& r) { return r.encode(w); }
};

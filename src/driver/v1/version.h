// The server's version record and the small document value types of the
// version-1 driver.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "driver/v1/codec.h"
#include "driver/v2/corvanedb/version.h"
#include "json/record.h"

namespace corvanesync::driver {

// One version type for both drivers, so a version compares the same
// everywhere.
using Version = corvanedb::Version;

// The reply of "_api/version"; every member is left out when empty.
struct VersionInfo {
  std::string Server{};
  driver::Version Version{};
  // "enterprise" for the enterprise edition.
  std::string License{};
  // Filled when the request asked for details.
  std::map<std::string, Json> Details{};

  bool IsEnterprise() const { return License == "enterprise"; }
  // "<server>, version <version>, license <license>", then one line
  // "<key>: <value>" per detail, the lines in ascending byte order. Strings
  // appear without quotes; other values in their JSON form.
  std::string String() const;
};
CS_RECORD(VersionInfo, CS_FIELD(Server, "server", omitempty), CS_FIELD(Version, "version", omitempty),
          CS_FIELD(License, "license", omitempty), CS_FIELD(Details, "details", omitempty))

// A document's identifier: "<collection>/<key>".
class DocumentID {
 public:
  DocumentID() = default;
  DocumentID(std::string id) : id_(std::move(id)) {}  // NOLINT: an identifier is its text
  DocumentID(const char* id) : id_(id) {}             // NOLINT

  const std::string& String() const { return id_; }
  bool IsEmpty() const { return id_.empty(); }
  // "DocumentID is empty", "Expected 'collection/key', got '<id>'",
  // "Collection part of '<id>' is empty", "Key part of '<id>' is empty".
  Status Validate() const;
  // As Validate, but the empty identifier is valid.
  Status ValidateOrEmpty() const;
  // The part before the first "/", path-unescaped.
  std::string Collection() const;
  // The second part when there are exactly two, path-unescaped; else "".
  std::string Key() const;

  bool operator==(const DocumentID&) const = default;

 private:
  std::string id_;
};

// The metadata of one document in a reply; members left out when empty.
struct DocumentMeta {
  std::string Key{};
  DocumentID ID{};
  std::string Rev{};
  std::string OldRev{};
};

class DocumentMetaSlice : public std::vector<DocumentMeta> {
 public:
  using std::vector<DocumentMeta>::vector;
  std::vector<std::string> Keys() const;
  std::vector<std::string> Revs() const;
  std::vector<DocumentID> IDs() const;
};

}  // namespace corvanesync::driver

template <>
struct corvanesync::json::Codec<corvanesync::driver::DocumentID> {
  static constexpr std::string_view kTypeName = "DocumentID";
  static Status Encode(Writer& w, const driver::DocumentID& v) {
    w.String(v.String());
    return Ok();
  }
  static Status Decode(Decoder& d, driver::DocumentID& v) {
    std::string s = v.String();  // null leaves the identifier as it is
    if (auto st = DecodeValue(d, s); !st) return st;
    v = driver::DocumentID(std::move(s));
    return Ok();
  }
  static bool IsEmpty(const driver::DocumentID& v) { return v.IsEmpty(); }
};

namespace corvanesync::driver {
CS_RECORD(DocumentMeta, CS_FIELD(Key, "_key", omitempty), CS_FIELD(ID, "_id", omitempty),
          CS_FIELD(Rev, "_rev", omitempty), CS_FIELD(OldRev, "_oldRev", omitempty))
}  // namespace corvanesync::driver

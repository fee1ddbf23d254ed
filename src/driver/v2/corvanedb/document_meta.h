// The metadata of one document in a reply; each key is left out when empty.
#pragma once

#include <string>

#include "pkg/json/record.h"

namespace corvanesync::corvanedb {

// The collection name, a "/" and the document key.
using DocumentID = std::string;

struct DocumentMeta {
  std::string Key = {};
  DocumentID ID = {};
  std::string Rev = {};
  std::string OldRev = {};
};
CS_RECORD(DocumentMeta, CS_FIELD(Key, "_key", omitempty), CS_FIELD(ID, "_id", omitempty),
          CS_FIELD(Rev, "_rev", omitempty), CS_FIELD(OldRev, "_oldRev", omitempty))

}  // namespace corvanesync::corvanedb

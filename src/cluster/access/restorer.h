// How the receiving side writes a synchronization's documents into the
// local cluster: `Restorer` is the interface the receive-shard task writes,
// replaces and removes documents and truncates collections through (the
// tasks wrap it for special collections); `DefaultRestorer` is its plain
// form on the version-2 driver's collection operations.
//
// Writing is repeatable: a document that exists already is replaced (after
// a conflict, or with "overwrite" in a bulk write), and its own "_rev" is
// kept ("isRestore"), so a caller that repeats a failed call after a
// partial success gets the same result. Removing a document that is gone
// succeeds. The first failure is returned; documents written before it
// stay. Every call blocks on the network. No state: shared freely.
#pragma once

#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "driver/v2/corvanedb/collection.h"
#include "json/raw_message.h"

namespace corvanesync::access {

using Collection = ::corvanesync::corvanedb::Collection;

class Restorer {
 public:
  virtual ~Restorer() = default;
  virtual Status RemoveDocument(const Context& ctx, const Collection& col, const std::string& docID) const = 0;
  virtual Status RemoveDocuments(const Context& ctx, const Collection& col,
                                 const std::vector<std::string>& docIDs) const = 0;
  virtual Status RestoreDocument(const Context& ctx, const Collection& col, const std::string& docID,
                                 const json::RawMessage& doc) const = 0;
  // `docIDs` and `docs` are parallel; one request writes all documents. A
  // refused document fails the call with "failed to write document <n>
  // "<id>"", n its position from 0.
  virtual Status RestoreDocuments(const Context& ctx, const Collection& col, const std::vector<std::string>& docIDs,
                                  const std::vector<json::RawMessage>& docs) const = 0;
  virtual Status Truncate(const Context& ctx, const Collection& col) const = 0;
};

class DefaultRestorer final : public Restorer {
 public:
  Status RemoveDocument(const Context& ctx, const Collection& col, const std::string& docID) const override;
  Status RemoveDocuments(const Context& ctx, const Collection& col,
                         const std::vector<std::string>& docIDs) const override;
  Status RestoreDocument(const Context& ctx, const Collection& col, const std::string& docID,
                         const json::RawMessage& doc) const override;
  Status RestoreDocuments(const Context& ctx, const Collection& col, const std::vector<std::string>& docIDs,
                          const std::vector<json::RawMessage>& docs) const override;
  Status Truncate(const Context& ctx, const Collection& col) const override;
};

}  // namespace corvanesync::access

// The stream transactions of the simulated cluster: begun over declared
// collections, then committed or aborted by id. Requests that carry the
// header "x-corvane-trx-id" run inside one; the cursor and document routes
// refuse a header naming no running transaction of the database. Document
// writes are not isolated: they take effect at once, and the transaction
// keeps what each document was before it first wrote it, which an abort
// puts back (a commit forgets it). Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakecluster/reply.h"
#include "fakecluster/stored_document.h"

namespace corvanesync::fakecluster {

inline constexpr int kErrTransactionDisallowed = 1653;
inline constexpr int kErrTransactionNotFound = 1655;

inline constexpr std::string_view kTransactionHeader = "x-corvane-trx-id";

// What a transaction's writes replaced: for each (collection, key) it
// wrote, the document before its first write there (none: there was none).
using Replaced = std::map<std::pair<std::string, std::string>, std::optional<StoredDocument>>;

class TransactionStore {
 public:
  // `collections` is {"read","write","exclusive"}, each a name or a list
  // of names. Answers {"id","status":"running"}.
  ApiResult<nlohmann::json> Begin(const std::string& db, const nlohmann::json& collections);
  // {"id","status"}.
  ApiResult<nlohmann::json> Get(const std::string& db, const std::string& id) const;
  // Ending twice the same way is answered as the first time; ending a
  // transaction the other way is a conflict.
  ApiResult<nlohmann::json> Commit(const std::string& db, const std::string& id);
  // Also hands out what the transaction's writes replaced, for the caller
  // to put back (nothing when it was aborted before).
  ApiResult<std::pair<nlohmann::json, Replaced>> Abort(const std::string& db, const std::string& id);
  // Before a running transaction writes `key` of `collection`: what is
  // there now; only its first write of a document counts.
  ApiResult<void> Remember(const std::string& db, const std::string& id, const std::string& collection,
                           const std::string& key, std::optional<StoredDocument> before);
  // {"id","state"} of every transaction of the database, by id.
  std::vector<nlohmann::json> List(const std::string& db) const;
  // Fails unless `id` is a running transaction of the database.
  ApiResult<void> CheckRunning(const std::string& db, const std::string& id) const;

 private:
  struct Trx {
    std::string db;
    std::string state;
    Replaced replaced = {};
  };
  // Ends the transaction (`to` is its new state) and takes out what its
  // writes replaced.
  ApiResult<std::pair<nlohmann::json, Replaced>> End(const std::string& db, const std::string& id,
                                                     const std::string& to);

  mutable std::mutex mu_;
  std::map<std::string, Trx> transactions_;
  uint64_t next_id_ = 70000;
};

}  // namespace corvanesync::fakecluster

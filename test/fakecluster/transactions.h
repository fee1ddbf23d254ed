// The stream transactions of the simulated cluster: begun over declared
// collections, then committed or aborted by id. Requests that carry the
// header "x-corvane-trx-id" run inside one; the cursor routes refuse a
// header naming no running transaction of the database. Document writes
// are not isolated: the simulation keeps only each transaction's state.
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakecluster/reply.h"

namespace corvanesync::fakecluster {

inline constexpr int kErrTransactionDisallowed = 1653;
inline constexpr int kErrTransactionNotFound = 1655;

inline constexpr std::string_view kTransactionHeader = "x-corvane-trx-id";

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
  ApiResult<nlohmann::json> Abort(const std::string& db, const std::string& id);
  // {"id","state"} of every transaction of the database, by id.
  std::vector<nlohmann::json> List(const std::string& db) const;
  // Fails unless `id` is a running transaction of the database.
  ApiResult<void> CheckRunning(const std::string& db, const std::string& id) const;

 private:
  struct Trx {
    std::string db;
    std::string state;
  };
  ApiResult<nlohmann::json> End(const std::string& db, const std::string& id, const std::string& to);

  mutable std::mutex mu_;
  std::map<std::string, Trx> transactions_;
  uint64_t next_id_ = 70000;
};

}  // namespace corvanesync::fakecluster

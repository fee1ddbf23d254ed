// The query cursors of the simulated coordinators. A cursor holds the
// documents its query found (a snapshot taken when the query ran) and
// hands them out batch by batch. It lives on the coordinator that made it:
// asking another coordinator for it is answered 404, as a real cluster
// would answer.
//
// A result that fits the first batch makes no cursor (the answer has no
// "id"), unless the query asked for "allowRetry". Any other cursor stays
// until it is deleted or unused for its time to live (default 30 s, by the
// cluster's clock), also after its last batch.
//
// Batches are numbered from 1 (the one in the query's answer). With
// "allowRetry" every answer but the last names the next batch
// ("nextBatchId"), and the batch last handed out can be asked for again.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime/clock.h"
#include "fakecluster/reply.h"
#include "json/raw_message.h"

namespace corvanesync::fakecluster {

inline constexpr int kErrCursorNotFound = 1600;

struct CursorOptions {
  // 0 gives the default of 1000.
  int64_t batch_size = 0;
  bool count = false;
  bool allow_retry = false;
  // Seconds; 0 gives the default of 30.
  double ttl = 0;
};

class CursorStore {
 public:
  explicit CursorStore(Clock& clock) : clock_(clock) {}

  // One result document as JSON text.
  using Document = json::RawMessage;

  // Makes a cursor over `documents` on coordinator `owner` and answers the
  // first batch (with status 201).
  nlohmann::json Open(int owner, const std::string& db, std::vector<Document> documents, const CursorOptions& options);
  // The next batch, or with `batch_id` that batch: the next one, or the
  // last one again (allowRetry only).
  ApiResult<nlohmann::json> Next(int owner, const std::string& db, const std::string& id,
                                 const std::optional<std::string>& batch_id);
  ApiResult<nlohmann::json> Delete(int owner, const std::string& db, const std::string& id);
  // The cursors the coordinator holds.
  size_t Count(int owner);
  // Drops the coordinator's cursors, as its restart loses them.
  void DropOwner(int owner);

 private:
  struct Cursor {
    int owner = 0;
    std::string db = {};
    std::vector<Document> documents = {};
    size_t position = 0;
    CursorOptions options = {};
    uint64_t batch = 0;
    nlohmann::json last_answer = {};
    MonoTime expires = {};
  };
  // Called with mu_ held.
  void Expire();
  ApiResult<std::map<std::string, Cursor>::iterator> Find(int owner, const std::string& db, const std::string& id);
  nlohmann::json NextBatch(const std::string& id, Cursor& cursor, int code);
  void Touch(Cursor& cursor);

  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Cursor> cursors_;
  uint64_t next_id_ = 50000;
};

}  // namespace corvanesync::fakecluster

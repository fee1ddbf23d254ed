/*
 * Serves query results batch by batch, with each cursor kept in cursors_ under its id. Open stores
 * the documents and Next finds the cursor again; both leave the work to NextBatch, which moves the
 * position on, builds the reply, saves it for a retry and renews the expiry. No timer removes
 * stale cursors: Open, Next, Delete and Count sweep them first. The public methods lock mu_ once
 * and the private helpers rely on that, as a std::mutex must not be locked again by the thread
 * that holds it.
 */
#include "fakecluster/cursors.h"

#include <algorithm>

namespace corvanesync::fakecluster {
namespace {

using Json = nlohmann::json;

constexpr int64_t kDefaultBatchSize = 1000;
constexpr double kDefaultTtlSeconds = 30;

ApiError CursorNotFound(const std::string& id) { return {404, kErrCursorNotFound, "cursor not found: " + id}; }

}  // namespace

void CursorStore::Touch(Cursor& cursor) {
  // A negative ttl falls back to the default just as 0 does.
  const double ttl = cursor.options.ttl > 0 ? cursor.options.ttl : kDefaultTtlSeconds;
  cursor.expires = clock_.Monotonic() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(ttl));
}

void CursorStore::Expire() {
  const MonoTime now = clock_.Monotonic();
  // The bound is inclusive: with a ttl of 30 s, a cursor touched at 100 s is gone at exactly 130
  // s.
  std::erase_if(cursors_, [now](const auto& entry) { return entry.second.expires <= now; });
}

Json CursorStore::NextBatch(const std::string& id, Cursor& cursor, int code) {
  const size_t size =
      static_cast<size_t>(cursor.options.batch_size > 0 ? cursor.options.batch_size : kDefaultBatchSize);
  // With 5 documents and a batch size of 2, end goes 2, 4, 5, and has_more turns false at 5. An
  // empty result gives one empty batch.
  const size_t end = std::min(cursor.documents.size(), cursor.position + size);
  Json result = Json::array();
  for (size_t i = cursor.position; i < end; ++i) result.push_back(Json::parse(cursor.documents[i].View()));
  cursor.position = end;
  ++cursor.batch;
  const bool has_more = end < cursor.documents.size();
  Json answer = {{"result", std::move(result)},
                 {"hasMore", has_more},
                 {"cached", false},
                 {"extra",
                  {{"stats",
                    {{"writesExecuted", 0},
                     {"writesIgnored", 0},
                     {"scannedFull", cursor.documents.size()},
                     {"scannedIndex", 0},
                     {"filtered", 0},
                     {"executionTime", 0.0}}},
                   {"warnings", Json::array()}}},
                 {"error", false},
                 {"code", code}};
  // A later batch carries the id even when it is the last, as the cursor still exists then. Open
  // takes a missing id as the sign to drop the cursor.
  if (cursor.batch > 1 || has_more || cursor.options.allow_retry) answer["id"] = id;
  if (cursor.options.count) answer["count"] = cursor.documents.size();
  // batch is already raised here, so the first answer, batch 1, names "2".
  if (has_more && cursor.options.allow_retry) answer["nextBatchId"] = std::to_string(cursor.batch + 1);
  cursor.last_answer = answer;
  Touch(cursor);
  return answer;
}

Json CursorStore::Open(int owner, const std::string& db, std::vector<Document> documents,
                       const CursorOptions& options) {
  std::lock_guard lock(mu_);
  Expire();
  const std::string id = std::to_string(next_id_++);
  Cursor& cursor = cursors_[id];
  cursor = Cursor{.owner = owner, .db = db, .documents = std::move(documents), .options = options};
  Json answer = NextBatch(id, cursor, 201);
  if (!answer.contains("id")) cursors_.erase(id);
  return answer;
}

ApiResult<std::map<std::string, CursorStore::Cursor>::iterator> CursorStore::Find(int owner, const std::string& db,
                                                                                  const std::string& id) {
  Expire();
  auto it = cursors_.find(id);
  // A cursor of another coordinator or database gets the same 404 as an unknown id.
  if (it == cursors_.end() || it->second.owner != owner || it->second.db != db)
    return std::unexpected(CursorNotFound(id));
  return it;
}

ApiResult<Json> CursorStore::Next(int owner, const std::string& db, const std::string& id,
                                  const std::optional<std::string>& batch_id) {
  std::lock_guard lock(mu_);
  auto found = Find(owner, db, id);
  if (!found) return std::unexpected(found.error());
  Cursor& cursor = (*found)->second;
  const bool has_more = cursor.position < cursor.documents.size();
  // Tested before has_more matters, so the last batch can be repeated although no documents are
  // left. The saved reply of batch 1 holds Open's code 201, hence the reset to 200.
  if (batch_id && cursor.options.allow_retry && *batch_id == std::to_string(cursor.batch)) {
    Touch(cursor);
    Json again = cursor.last_answer;
    again["code"] = 200;
    return again;
  }
  if (batch_id && *batch_id != std::to_string(cursor.batch + 1)) {
    return ApiFail(400, kErrCursorNotFound, "batch " + *batch_id + " of cursor " + id + " not found");
  }
  if (!has_more) return std::unexpected(CursorNotFound(id));
  return NextBatch(id, cursor, 200);
}

ApiResult<Json> CursorStore::Delete(int owner, const std::string& db, const std::string& id) {
  std::lock_guard lock(mu_);
  auto found = Find(owner, db, id);
  if (!found) return std::unexpected(found.error());
  cursors_.erase(*found);
  return Json{{"id", id}, {"error", false}, {"code", 202}};
}

size_t CursorStore::Count(int owner) {
  std::lock_guard lock(mu_);
  Expire();
  return static_cast<size_t>(
      std::ranges::count_if(cursors_, [owner](const auto& e) { return e.second.owner == owner; }));
}

void CursorStore::DropOwner(int owner) {
  std::lock_guard lock(mu_);
  std::erase_if(cursors_, [owner](const auto& e) { return e.second.owner == owner; });
}

}  // namespace corvanesync::fakecluster

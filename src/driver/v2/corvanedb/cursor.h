// The cursor of a query: the result read document by document (`Cursor`)
// or batch by batch (`CursorBatch`), further batches fetched from the
// server on demand, through the database that ran the query (its
// connection, so the same coordinator, and its modifiers, so the same
// transaction header).
//
// A cursor is open until `CloseWithContext` succeeds or finds no cursor
// id. Past its last document, and once closed, reads give the
// no-more-documents error (shared/errors.h).
//
// Thread safety: `ReadDocument` and `CloseWithContext` take the cursor's
// lock, so one task may read while another closes. `HasMore`,
// `HasMoreBatches`, `Count`, `Statistics`, `Plan`, `ReadNextBatch` and
// `RetryReadBatch` do not: callers that use them from several tasks at once
// serialise those calls themselves.
//
// Failures: a transport failure comes back unchanged; a status other than
// the expected one is a CorvaneError with the status as its code, the
// error flag set, number 0 and no message.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/v2/corvanedb/database.h"
#include "driver/v2/corvanedb/document_types.h"
#include "driver/v2/corvanedb/query.h"
#include "driver/v2/corvanedb/response_readers.h"

namespace corvanesync::corvanedb {

struct CursorStats {
  std::optional<int64_t> WritesExecuted = {};
  std::optional<int64_t> WritesIgnored = {};
  std::optional<int64_t> ScannedFull = {};
  std::optional<int64_t> ScannedIndex = {};
  std::optional<int64_t> Filtered = {};
  std::optional<int64_t> FullCount = {};
  std::optional<double> ExecutionTime = {};
  std::optional<uint64_t> HTTPRequests = {};
  std::optional<uint64_t> PeakMemoryUsage = {};
  std::optional<uint64_t> CursorsCreated = {};
  std::optional<uint64_t> CursorsRearmed = {};
  std::optional<uint64_t> CacheHits = {};
  std::optional<uint64_t> CacheMisses = {};
};
CS_RECORD(CursorStats, CS_FIELD(WritesExecuted, "writesExecuted", omitempty),
          CS_FIELD(WritesIgnored, "writesIgnored", omitempty), CS_FIELD(ScannedFull, "scannedFull", omitempty),
          CS_FIELD(ScannedIndex, "scannedIndex", omitempty), CS_FIELD(Filtered, "filtered", omitempty),
          CS_FIELD(FullCount, "fullCount", omitempty), CS_FIELD(ExecutionTime, "executionTime", omitempty),
          CS_FIELD(HTTPRequests, "httpRequests", omitempty), CS_FIELD(PeakMemoryUsage, "peakMemoryUsage", omitempty),
          CS_FIELD(CursorsCreated, "cursorsCreated", omitempty), CS_FIELD(CursorsRearmed, "cursorsRearmed", omitempty),
          CS_FIELD(CacheHits, "cacheHits", omitempty), CS_FIELD(CacheMisses, "cacheMisses", omitempty))

using CursorPlanNodes = std::map<std::string, nlohmann::json>;

// The same records as a plan's in an explain reply.
using CursorPlanCollection = ExplainQueryResultExecutionCollection;
using CursorPlanVariable = ExplainQueryResultExecutionVariable;

struct CursorPlan {
  std::vector<CursorPlanNodes> Nodes = {};
  std::vector<std::string> Rules = {};
  std::vector<CursorPlanCollection> Collections = {};
  std::vector<CursorPlanVariable> Variables = {};
  std::optional<double> EstimatedCost = {};
  std::optional<int> EstimatedNrItems = {};
  std::optional<bool> IsModificationQuery = {};
};
CS_RECORD(CursorPlan, CS_FIELD(Nodes, "nodes", omitempty), CS_FIELD(Rules, "rules", omitempty),
          CS_FIELD(Collections, "collections", omitempty), CS_FIELD(Variables, "variables", omitempty),
          CS_FIELD(EstimatedCost, "estimatedCost", omitempty),
          CS_FIELD(EstimatedNrItems, "estimatedNrItems", omitempty),
          CS_FIELD(IsModificationQuery, "isModificationQuery", omitempty))

struct CursorExtra {
  CursorStats Stats = {};
  CursorPlan Plan = {};
};
CS_RECORD(CursorExtra, CS_FIELD(Stats, "stats"), CS_FIELD(Plan, "plan"))

// The cursor reply as the cursor keeps it. Decoding a later reply into it
// replaces the keys that reply has and keeps the others.
struct cursorData {
  int64_t Count = 0;
  std::string ID = {};
  // The current batch, as raw text read one element at a time.
  jsonReader Result = {};
  std::string NextBatchID = {};
  bool HasMore = false;
  CursorExtra Extra = {};
};
CS_RECORD(cursorData, CS_FIELD(Count, "count"), CS_FIELD(ID, "id"), CS_FIELD(Result, "result"),
          CS_FIELD(NextBatchID, "nextBatchId"), CS_FIELD(HasMore, "hasMore"), CS_FIELD(Extra, "extra"))

class Cursor {
 public:
  virtual ~Cursor() = default;
  // `CloseWithContext` with a context that never ends.
  virtual Status Close() = 0;
  // Deletes the cursor on the server (success 202). Closing a closed
  // cursor, or one without id, sends nothing. After a failure the cursor
  // stays open, so the close can be tried again.
  virtual Status CloseWithContext(const Context& ctx) = 0;
  // The total number of results, when the query asked for it; else 0.
  virtual int64_t Count() const = 0;
  // True while the batch has an unread document or the server has more.
  virtual bool HasMore() = 0;
  virtual CursorPlan Plan() const = 0;
  // The next document into `target`, fetching the next batch when this one
  // is read; its meta is empty when the document is no object or lacks
  // the keys. At the end (or closed) the no-more-documents error.
  virtual Result<DocumentMeta> ReadDocument(const Context& ctx, JSONTarget target) = 0;
  virtual CursorStats Statistics() const = 0;
};

class CursorBatch {
 public:
  virtual ~CursorBatch() = default;
  virtual Status Close() = 0;
  virtual Status CloseWithContext(const Context& ctx) = 0;
  virtual int64_t Count() const = 0;
  // The last reply's "hasMore".
  virtual bool HasMoreBatches() const = 0;
  virtual CursorPlan Plan() const = 0;
  // Fetches the next batch and decodes its whole result array into
  // `target`.
  virtual Status ReadNextBatch(const Context& ctx, JSONTarget target) = 0;
  // Fetches the current batch again (numbered batches only: the query
  // asked for "allowRetry") and decodes it into `target`. Without numbered
  // batches an InvalidArgumentError, nothing sent.
  virtual Status RetryReadBatch(const Context& ctx, JSONTarget target) = 0;
  virtual CursorStats Statistics() const = 0;
};

// Behind both interfaces.
class cursor final : public Cursor, public CursorBatch {
 public:
  cursor(corvanedb::Database db, cursorData data);

  Status Close() override;
  Status CloseWithContext(const Context& ctx) override;
  int64_t Count() const override { return data_.Count; }
  bool HasMore() override;
  bool HasMoreBatches() const override { return data_.HasMore; }
  CursorPlan Plan() const override { return data_.Extra.Plan; }
  Result<DocumentMeta> ReadDocument(const Context& ctx, JSONTarget target) override;
  Status ReadNextBatch(const Context& ctx, JSONTarget target) override;
  Status RetryReadBatch(const Context& ctx, JSONTarget target) override;
  CursorStats Statistics() const override { return data_.Extra.Stats; }

 private:
  struct retryData {
    std::string cursorID;
    std::string currentBatchID;
  };
  // Replaces the cursor data with the next batch, or with the batch
  // `retryBatchID` names.
  Status getNextBatch(const Context& ctx, const std::optional<std::string>& retryBatchID);
  Status decodeBatch(JSONTarget& target);

  const corvanedb::Database db_;
  bool closed_ = false;
  cursorData data_;
  std::mutex lock_;
  std::optional<retryData> retryData_;
};

}  // namespace corvanesync::corvanedb

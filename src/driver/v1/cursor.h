// The cursor of a query: the documents of the query's result, read one by
// one, with further batches fetched from the coordinator that answered the
// query (every fetch and the final delete are pinned to it).
//
// A cursor whose first reply carried a "nextBatchId" keeps retry data: the
// cursor ID and the batch being fetched, so that `RetryReadDocument` can
// ask for that batch again after a lost reply. A cursor without retry data
// cannot: once a fetch may have reached the server and its reply was lost,
// the server has moved past that batch, and every later read fails naming
// the lost batch instead of silently skipping its documents. A fetch that
// never left is simply sent again by the next read.
//
// Reads are for one task at a time; `Close` is safe from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "driver/v1/database.h"
#include "driver/v1/query_types.h"
#include "driver/v1/version.h"

namespace corvanesync::driver {

class Cursor {
 public:
  virtual ~Cursor() = default;

  // Deletes the cursor on the server (no request when the latest reply had
  // no "id"); a failure leaves the cursor open for another try.
  virtual corvanesync::Status Close() = 0;
  // The query's "count", 0 when the query did not ask for it.
  virtual int64_t Count() const = 0;
  virtual QueryExtra Extra() const = 0;
  virtual bool HasMore() const = 0;
  // Decodes the next document into `target`, fetching on past empty batches
  // while the server has more; NoMoreDocumentsError past the last one.
  virtual Result<DocumentMeta> ReadDocumentInto(const Context& ctx, const Target* target) = 0;
  // Reads the document last read again, or fetches the batch being fetched
  // again when the cursor holds none.
  virtual Result<DocumentMeta> RetryReadDocumentInto(const Context& ctx, const Target* target) = 0;
  virtual QueryStatistics Statistics() const = 0;

  template <class T>
  Result<DocumentMeta> ReadDocument(const Context& ctx, T& target) {
    const Target t = Target::Of(target);
    return ReadDocumentInto(ctx, &t);
  }
  template <class T>
  Result<DocumentMeta> RetryReadDocument(const Context& ctx, T& target) {
    const Target t = Target::Of(target);
    return RetryReadDocumentInto(ctx, &t);
  }
};

// How long `Close` waits for the server's answer to its delete, which has
// no caller's context to end it.
inline constexpr Duration kCursorCloseTimeout = std::chrono::seconds(30);

class cursor final : public Cursor {
 public:
  // `clock` times the delete of `Close`; it outlives the cursor.
  cursor(cursorData first, std::string endpoint, std::shared_ptr<database> db, bool allowDirtyReads, Clock& clock);

  corvanesync::Status Close() override;
  int64_t Count() const override { return data_.Count; }
  QueryExtra Extra() const override { return QueryExtra(data_.Extra); }
  bool HasMore() const override;
  Result<DocumentMeta> ReadDocumentInto(const Context& ctx, const Target* target) override;
  Result<DocumentMeta> RetryReadDocumentInto(const Context& ctx, const Target* target) override;
  QueryStatistics Statistics() const override { return QueryStatistics(data_.Extra.Stats); }

 private:
  struct retryData {
    std::string cursorID;
    std::string currentBatchID;
  };

  Result<DocumentMeta> readDocument(const Context& ctx, const Target* target, const std::string& retryBatchID);
  corvanesync::Status fetch(const Context& ctx, const std::string& retryBatchID);
  std::string cursorPath() const;

  cursorData data_;
  // The current reply's "id" for `Close`, which any task may call while
  // the reading task replaces `data_`; guarded by idMu_.
  std::string closeID_;
  std::mutex idMu_;
  std::string endpoint_;
  size_t position_ = 0;
  std::optional<retryData> retry_;
  // Batches received, the first reply counting as batch 1.
  int64_t batches_ = 1;
  // Set when a fetch without retry data may have consumed a batch whose
  // reply never arrived; every later read fails with it.
  std::optional<Error> lost_;
  std::shared_ptr<database> db_;
  std::shared_ptr<Connection> conn_;
  std::atomic<int32_t> closed_{0};
  std::mutex closeMu_;
  bool allowDirtyReads_ = false;
  bool lastReadWasDirty_ = false;
  Clock& clock_;
};

// InvalidArgumentError "db is nil".
Result<std::shared_ptr<cursor>> newCursor(cursorData first, std::string endpoint, std::shared_ptr<database> db,
                                          bool allowDirtyReads, Clock& clock);

}  // namespace corvanesync::driver

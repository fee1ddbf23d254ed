#include "driver/v1/cursor.h"

#include <fmt/format.h>

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"
#include "http/client/transport.h"

namespace corvanesync::driver {

cursor::cursor(cursorData first, std::string endpoint, std::shared_ptr<database> db, bool allowDirtyReads, Clock& clock)
    : data_(std::move(first)),
      closeID_(data_.ID),
      endpoint_(std::move(endpoint)),
      db_(std::move(db)),
      conn_(db_->conn()),
      allowDirtyReads_(allowDirtyReads),
      clock_(clock) {
  if (!data_.NextBatchID.empty()) retry_ = retryData{.cursorID = data_.ID, .currentBatchID = "1"};
}

Result<std::shared_ptr<cursor>> newCursor(cursorData first, std::string endpoint, std::shared_ptr<database> db,
                                          bool allowDirtyReads, Clock& clock) {
  if (!db) return Fail(WithStack(InvalidArgumentError("db is nil")));
  return std::make_shared<cursor>(std::move(first), std::move(endpoint), std::move(db), allowDirtyReads, clock);
}

std::string cursor::cursorPath() const { return joinPath({db_->relPath(), "_api/cursor"}); }

bool cursor::HasMore() const { return position_ < data_.Result.size() || data_.HasMore; }

Result<DocumentMeta> cursor::ReadDocumentInto(const Context& ctx, const Target* target) {
  return readDocument(ctx, target, "");
}

Result<DocumentMeta> cursor::RetryReadDocumentInto(const Context& ctx, const Target* target) {
  if (position_ > 0) position_--;
  return readDocument(ctx, target, retry_ ? retry_->currentBatchID : std::string());
}

corvanesync::Status cursor::fetch(const Context& ctx, const std::string& retryBatchID) {
  bool wasDirty = false;
  Context fetchCtx = ctx;
  if (allowDirtyReads_) fetchCtx = WithAllowDirtyReads(fetchCtx, &wasDirty);
  const bool retry = !retryBatchID.empty() && retry_;
  // A reply that promises more without naming its cursor leaves nothing to
  // ask: without the ID the path would name another cursor (the batch ID
  // in the ID's place) or the route that starts queries.
  if ((retry ? retry_->cursorID : data_.ID).empty()) {
    return Fail(WithStack(errors::New("the cursor's reply says more documents follow but names no cursor ID")));
  }
  const std::string path = retry ? joinPath({cursorPath(), pathEscape(retry_->cursorID), pathEscape(retryBatchID)})
                                 : joinPath({cursorPath(), pathEscape(data_.ID), pathEscape(data_.NextBatchID)});
  if (!retry && !data_.NextBatchID.empty() && retry_) retry_->currentBatchID = data_.NextBatchID;

  auto req = CS_TRY(conn_->NewRequest("POST", path), WithStack);
  const contextSettings cs = applyContextSettings(fetchCtx, *req);
  auto resp = conn_->Do(fetchCtx, *req);
  // Without retry data a batch the server handed out cannot be asked for
  // again: when this fetch may have reached the server and its documents
  // did not reach us, later reads must not go on past the gap.
  auto lostBatch = [&](const Error& err) {
    if (!retry_) {
      lost_ = newCorvaneError(410, 0,
                              fmt::format("batch {} of cursor {} was lost: {}", batches_ + 1, data_.ID, err.Message()));
    }
  };
  if (!resp) {
    if (req->Written() || IsResponseError(resp.error()) || corvanesync::http::RequestWritten(resp.error())) {
      lostBatch(resp.error());
    }
    return Fail(WithStack(resp.error()));
  }
  CS_CHECK((*resp)->CheckStatus({200}), WithStack);
  loadContextResponseValues(**resp, cs);
  cursorData next;
  if (auto st = (*resp)->ParseBody("", next); !st) {
    lostBatch(st.error());
    return Fail(WithStack(st.error()));
  }
  {
    std::lock_guard lock(idMu_);
    closeID_ = next.ID;
  }
  data_ = std::move(next);
  position_ = 0;
  batches_++;
  lastReadWasDirty_ = wasDirty;
  return Ok();
}

Result<DocumentMeta> cursor::readDocument(const Context& callerCtx, const Target* target,
                                          const std::string& retryBatchID) {
  if (lost_) return Fail(WithStack(*lost_));
  const Context ctx = WithEndpoint(callerCtx, endpoint_);
  // A batch may come back empty while the server still has more: reading
  // stops only where the server says the result ends.
  for (std::string batch = retryBatchID; position_ >= data_.Result.size() && (data_.HasMore || !batch.empty());
       batch.clear()) {
    CS_CHECK(fetch(ctx, batch), WithStack);
  }
  if (allowDirtyReads_) setDirtyReadFlagIfRequired(callerCtx, lastReadWasDirty_);
  if (position_ >= data_.Result.size()) return Fail(WithStack(NoMoreDocumentsError()));

  const RawObject& element = data_.Result[position_++];
  // JSON null, or the binary one.
  if (element.bytes.empty() || element.bytes == "null" || element.bytes == "\x18") {
    if (!target) return Fail(WithStack(errors::New("json: Unmarshal(nil): no target to decode into")));
    target->Reset();
    return DocumentMeta{};
  }
  if (!target) return Fail(WithStack(errors::New("json: Unmarshal(nil): no target to decode into")));
  DocumentMeta meta;
  // Metadata is a courtesy: a document without it still decodes.
  (void)conn_->Unmarshal(element, meta);
  CS_CHECK(conn_->UnmarshalInto(element, *target), WithStack);
  return meta;
}

corvanesync::Status cursor::Close() {
  if (closed_.load() != 0) return Ok();
  std::lock_guard lock(closeMu_);
  if (closed_.load() != 0) return Ok();
  std::string id;
  {
    std::lock_guard idLock(idMu_);
    id = closeID_;
  }
  if (!id.empty()) {
    // No caller's context bounds the delete, so it gets a deadline of its
    // own: a coordinator that never answers must not hold Close forever.
    auto [ctx, cancel] = WithTimeoutOn(WithEndpoint(Background(), endpoint_), kCursorCloseTimeout, clock_);
    const std::string path = joinPath({cursorPath(), pathEscape(id)});
    auto deleted = sendREST(*conn_, ctx, {.method = "DELETE", .path = path, .accepted = {202}});
    cancel();
    CS_CHECK(deleted, WithStack);
  }
  closed_.store(1);
  return Ok();
}

}  // namespace corvanesync::driver

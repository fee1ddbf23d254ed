/*
 * Runs a query with a POST to the database's cursor endpoint, keeps the first batch of the reply
 * in a `cursor`, and fetches later batches into the same `data_`. ReadDocument hands a batch out
 * element by element, while ReadNextBatch and RetryReadBatch decode it whole; the three share
 * getNextBatch for fetching. When replies number their batches, `retryData_` remembers the number
 * last asked for, so that batch can be requested again. Opening, validating and explaining take
 * error details from the reply, whereas later cursor requests report the status alone.
 */
#include "driver/v2/corvanedb/cursor.h"

#include "driver/v2/corvanedb/paths.h"
#include "driver/v2/corvanedb/query.h"
#include "driver/v2/shared/errors.h"

namespace corvanesync::corvanedb {

namespace {

// The reply that opens a cursor.
struct CursorReply {
  shared::ResponseStruct envelope;
  cursorData data;
};
// Both parts are read from one flat object: `{"result":[7],"hasMore":false}` fills `data`, and a
// refusal's "errorNum" and "errorMessage" fill `envelope`.
CS_RECORD(CursorReply, CS_EMBED(envelope), CS_EMBED(data))

// The query body: the options' keys (when options are given) and "query".
struct QueryBody {
  std::optional<QueryOptions> options;
  QueryRequest request;
};
CS_RECORD(QueryBody, CS_EMBED(options), CS_EMBED(request))

struct ExplainBody {
  std::string Query;
  std::map<std::string, nlohmann::json> BindVars;
  std::optional<ExplainQueryOptions> Options;
};
CS_RECORD(ExplainBody, CS_FIELD(Query, "query"), CS_FIELD(BindVars, "bindVars", omitempty),
          CS_FIELD(Options, "options", omitempty))

struct ExplainReply {
  shared::ResponseStruct envelope;
  ExplainQueryResult result;
};
CS_RECORD(ExplainReply, CS_EMBED(envelope), CS_EMBED(result))

// The error of a cursor request: the status alone, nothing from the body.
corvanesync::Error StatusError(int code) {
  // Built by hand because the replies to these requests are decoded into a cursorData, which has
  // no error keys.
  shared::CorvaneError e;
  e.HasError = true;
  e.Code = code;
  return shared::AsError(e);
}

Result<cursorData> OpenCursor(const Context& ctx, const Database& db, const std::string& query,
                              const QueryOptions* options) {
  const std::string path = CS_TRY(db.url({"_api", "cursor"}));
  QueryBody body{.options = {}, .request = {.Query = query}};
  // An unset optional adds no keys, so null options send only "query", while default options still
  // add an "options" object.
  if (options != nullptr) body.options = *options;
  CursorReply reply;
  Result<connection::Response> resp =
      connection::CallPost(ctx, db.connection(), path, reply, connection::Value::Of(std::move(body)), db.modifiers());
  if (!resp) return Fail(resp.error());
  if (resp->Code() != 201) return Fail(shared::AsError(reply.envelope.AsCorvaneErrorWithCode(resp->Code())));
  // A member of a local is not moved implicitly on return; without the move the whole batch would
  // be copied.
  return std::move(reply.data);
}

}  // namespace

cursor::cursor(corvanedb::Database db, cursorData data) : db_(std::move(db)), data_(std::move(data)) {
  // Only a reply with numbered batches names a next one. The batch that came with it is then
  // number 1, so a retry before any further fetch asks for "1".
  if (!data_.NextBatchID.empty()) retryData_ = retryData{.cursorID = data_.ID, .currentBatchID = "1"};
}

Status cursor::Close() { return CloseWithContext(Background()); }

Status cursor::CloseWithContext(const Context& ctx) {
  std::lock_guard lock(lock_);
  if (closed_) return Ok();
  if (data_.ID.empty()) {
    closed_ = true;
    data_ = cursorData{};
    return Ok();
  }
  // `url` escapes the database name only and takes the other segments as given, so the id has to
  // be escaped here.
  const auto segment = CS_TRY(PathSegment(data_.ID, "cursor id"));
  const std::string path = CS_TRY(db_.url({"_api", "cursor", segment}));
  Result<connection::Response> resp = connection::CallDelete(ctx, db_.connection(), path, data_, db_.modifiers());
  if (!resp) return Fail(resp.error());
  if (resp->Code() != 202) return Fail(StatusError(resp->Code()));
  closed_ = true;
  // ReadNextBatch does not look at `closed_`; clearing the data turns HasMore false, which is what
  // makes it end with the no-more-documents error.
  data_ = cursorData{};
  return Ok();
}

// With 25 documents in batches of 10, this stays true after the tenth because of the server's
// flag, and after the 21st because of the four unread elements.
bool cursor::HasMore() { return data_.Result.HasMore() || data_.HasMore; }

Result<DocumentMeta> cursor::ReadDocument(const Context& ctx, JSONTarget target) {
  std::lock_guard lock(lock_);
  if (closed_) return Fail(shared::NoMoreDocuments());
  // Fetches at most once per call. If the new batch is empty too, the Read below fails with an
  // end-of-input error, even when the server claims more.
  if (!data_.Result.HasMore()) {
    if (Status st = getNextBatch(ctx, std::nullopt); !st) return Fail(st.error());
  }
  byteDecoder element;
  if (Status st = data_.Result.Read(element); !st) return Fail(st.error());
  DocumentMeta meta;
  // Not every element is an object with document keys, so a failed decode is no error here. The
  // meta is replaced whole, leaving no half-filled fields, and the target still gets the value.
  if (!element.Unmarshal(meta)) meta = DocumentMeta{};
  if (Status st = target.Decode(element.Bytes()); !st) return Fail(st.error());
  return meta;
}

Status cursor::decodeBatch(JSONTarget& target) {
  if (Status st = target.Decode(data_.Result.Bytes()); !st) return Fail(st.error());
  return Ok();
}

Status cursor::ReadNextBatch(const Context& ctx, JSONTarget target) {
  // A failed fetch returns before `target` is touched.
  if (Status st = getNextBatch(ctx, std::nullopt); !st) return st;
  return decodeBatch(target);
}

Status cursor::RetryReadBatch(const Context& ctx, JSONTarget target) {
  if (!retryData_) {
    return Fail(shared::InvalidArgument("no batch to retry: the query did not ask for allowRetry"));
  }
  if (Status st = getNextBatch(ctx, retryData_->currentBatchID); !st) return st;
  return decodeBatch(target);
}

Status cursor::getNextBatch(const Context& ctx, const std::optional<std::string>& retryBatchID) {
  // A retry passes even when HasMore is false, so the last batch can be fetched again.
  if (!data_.HasMore && !retryBatchID) return Fail(errors::WithStack(shared::NoMoreDocuments()));
  std::vector<std::string> segments = {"_api", "cursor"};
  if (retryBatchID) {
    // `retryData_` is set whenever a batch id is given: RetryReadBatch is the one caller that
    // passes one, and it checks first.
    segments.push_back(CS_TRY(PathSegment(retryData_->cursorID, "cursor id")));
    segments.push_back(CS_TRY(PathSegment(*retryBatchID, "batch id")));
  } else {
    // Without numbered batches each fetch posts to the same path, and the server decides which
    // batch comes next.
    segments.push_back(CS_TRY(PathSegment(data_.ID, "cursor id")));
    if (!data_.NextBatchID.empty()) {
      segments.push_back(CS_TRY(PathSegment(data_.NextBatchID, "batch id")));
      // Recorded before sending, so that a failed fetch can be repeated.
      if (!retryData_) retryData_ = retryData{.cursorID = data_.ID, .currentBatchID = {}};
      // If this goes from "1" to "2" and the POST then fails, RetryReadBatch asks for "2". A retry
      // leaves the number alone; its reply names "3", so the next ordinary fetch moves on.
      retryData_->currentBatchID = data_.NextBatchID;
    }
  }
  const std::string path = CS_TRY(db_.url(segments));
  Result<connection::Response> resp =
      connection::CallPost(ctx, db_.connection(), path, data_, std::nullopt, db_.modifiers());
  if (!resp) return Fail(resp.error());
  if (resp->Code() != 200) return Fail(StatusError(resp->Code()));
  return Ok();
}

Result<std::shared_ptr<Cursor>> Database::Query(const Context& ctx, const std::string& query,
                                                const QueryOptions* options) const {
  Result<cursorData> data = OpenCursor(ctx, *this, query, options);
  if (!data) return Fail(data.error());
  // The cursor gets its own copy of this database, so it shares ownership of the client and keeps
  // the modifiers after the caller's Database is gone.
  return std::make_shared<cursor>(*this, std::move(*data));
}

Result<std::shared_ptr<CursorBatch>> Database::QueryBatch(const Context& ctx, const std::string& query,
                                                          const QueryOptions* options,
                                                          std::optional<JSONTarget> target) const {
  Result<cursorData> data = OpenCursor(ctx, *this, query, options);
  if (!data) return Fail(data.error());
  // Decoded before the data moves into the cursor below. Without a target the first batch is not
  // delivered here, and ReadNextBatch goes straight on to the second.
  if (target) {
    if (Status st = target->Decode(data->Result.Bytes()); !st) return Fail(st.error());
  }
  return std::make_shared<cursor>(*this, std::move(*data));
}

// Sends the text alone, so a query with bind parameters can be checked without their values.
Status Database::ValidateQuery(const Context& ctx, const std::string& query) const {
  const std::string path = CS_TRY(url({"_api", "query"}));
  shared::ResponseStruct envelope;
  Result<connection::Response> resp = connection::CallPost(
      ctx, connection(), path, envelope, connection::Value::Of(QueryRequest{.Query = query}), modifiers());
  if (!resp) return Fail(resp.error());
  if (resp->Code() != 200) return Fail(shared::AsError(envelope.AsCorvaneErrorWithCode(resp->Code())));
  return Ok();
}

Result<ExplainQueryResult> Database::ExplainQuery(const Context& ctx, const std::string& query,
                                                  const std::map<std::string, nlohmann::json>& bindVars,
                                                  const ExplainQueryOptions* options) const {
  const std::string path = CS_TRY(url({"_api", "explain"}));
  ExplainBody body{.Query = query, .BindVars = bindVars, .Options = {}};
  if (options != nullptr) body.Options = *options;
  ExplainReply reply;
  Result<connection::Response> resp =
      connection::CallPost(ctx, connection(), path, reply, connection::Value::Of(std::move(body)), modifiers());
  if (!resp) return Fail(resp.error());
  if (resp->Code() != 200) return Fail(shared::AsError(reply.envelope.AsCorvaneErrorWithCode(resp->Code())));
  return std::move(reply.result);
}

}  // namespace corvanesync::corvanedb

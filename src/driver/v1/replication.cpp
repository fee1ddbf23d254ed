// A database server's replication: batches, the inventory of a database,
// and the revision tree, ranges and documents of a collection.
#include "driver/v1/replication.h"

#include <chrono>

#include "driver/v1/client.h"
#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

// The reply to a batch creation. CreateBatch insists on the ID but passes the tick on as it came,
// even when empty.
struct batchMetadata {
  std::string ID{};
  driver::Tick LastTickInt{};
};
CS_RECORD(batchMetadata, CS_FIELD(ID, "id"), CS_FIELD(LastTickInt, "lastTick", omitempty))

struct batchCreateBody {
  // Seconds with their fraction, unlike the whole number batchExtendBody holds: 1500 ms is 1.5
  // here and 1 there.
  double TTL = 0;
};
CS_RECORD(batchCreateBody, CS_FIELD(TTL, "ttl"))

struct batchExtendBody {
  int64_t TTL = 0;
};
CS_RECORD(batchExtendBody, CS_FIELD(TTL, "ttl"))

std::string replicationPath(std::string_view database, std::string_view rest) {
  // The database name is escaped because it must stay one path segment. The rest is not, so the
  // slash in "revisions/tree" still separates segments; callers must pass text that is already fit
  // for a path.
  return joinPath({"_db", pathEscape(database), "_api/replication", rest});
}

// The query of the revision operations.
void setBatchAndCollection(Request& req, const std::string& batchID, const std::string& collection) {
  req.SetQuery("batchId", batchID);
  req.SetQuery("collection", collection);
}

}  // namespace

// Every call makes a new error, so two of them cannot be matched by identity. The payload's type
// is the mark that IsBatchClosed looks for, which leaves the message free to change.
Error ErrBatchClosed() {
  return errors::WithPayload("Batch already closed", std::make_shared<BatchClosedErrorPayload>());
}

// Extend and Delete wrap the error with WithStack, so the cause is taken before its payload is
// examined. An error without a cause, without a payload or with another payload type gives false.
bool IsBatchClosed(const Error& err) {
  const Error c = Cause(err);
  return c && dynamic_cast<const BatchClosedErrorPayload*>(c.Payload()) != nullptr;
}

// The ID comes from the server and is escaped to stay a single segment below the batch route.
std::string Batch::path() const { return joinPath({replicationPath(database_, "batch"), pathEscape(id_)}); }

Status Batch::Extend(const Context& ctx, Duration ttl) {
  int32_t open = 0;
  // Swapping 0 for 0 is an atomic test that changes nothing: it succeeds while the batch is open,
  // so several Extends may pass together. Once Delete has stored 1 it fails.
  if (!closed_.compare_exchange_strong(open, 0)) return Fail(WithStack(ErrBatchClosed()));
  // The cast cuts toward zero, so 2900 ms is sent as 2.
  const batchExtendBody body{.TTL = std::chrono::duration_cast<std::chrono::seconds>(ttl).count()};
  CS_CHECK(sendREST(*conn_, ctx,
                    {.method = "PUT",
                     .path = path(),
                     .accepted = {204},
                     .prepare =
                         [&](Request& req) {
                           // The lambda captures by reference, which works because body and this
                           // batch outlive the sendREST call. The status of SetBody is returned so
                           // that a body that cannot be set is reported.
                           req.SetQuery("serverId", std::to_string(serverID_));
                           return req.SetBody(body);
                         }}),
           WithStack);
  return Ok();
}

Status Batch::Delete(const Context& ctx) {
  int32_t open = 0;
  // The flag goes from 0 to 1 before the request is sent. Setting it after the reply would let two
  // concurrent Deletes both reach the server. It is not put back on failure, so a failed Delete
  // cannot be repeated through this object.
  if (!closed_.compare_exchange_strong(open, 1)) return Fail(WithStack(ErrBatchClosed()));
  CS_CHECK(sendREST(*conn_, ctx, {.method = "DELETE", .path = path(), .accepted = {204}}), WithStack);
  return Ok();
}

// Asks the server for a batch and wraps the reply in a Batch. The batch shares the connection
// pointer fetched here, so its later Extend and Delete use the connection that created it, and it
// holds its own copy of the database name.
Result<std::shared_ptr<Batch>> ReplicationAPI::CreateBatch(const Context& ctx, const driver::Database& db,
                                                           int64_t serverID, Duration ttl) {
  const auto conn = client_->Connection();
  const batchCreateBody body{.TTL = std::chrono::duration<double>(ttl).count()};
  batchMetadata reply;
  CS_CHECK(sendAndDecode(*conn, ctx,
                         {.method = "POST",
                          .path = replicationPath(db.Name(), "batch"),
                          .accepted = {200},
                          .prepare =
                              [&](Request& req) {
                                req.SetQuery("serverId", std::to_string(serverID));
                                return req.SetBody(body);
                              }},
                         reply),
           WithStack);
  // Without an ID the batch's Extend and Delete would address the batch
  // route itself. Whatever the server made, if anything, ends with its
  // time to live.
  if (reply.ID.empty()) return Fail(WithStack(errors::New("the reply to a batch creation holds no batch ID")));
  return std::make_shared<Batch>(conn, db.Name(), serverID, std::move(reply.ID), std::move(reply.LastTickInt));
}

Result<driver::DatabaseInventory> ReplicationAPI::DatabaseInventory(const Context& ctx, const driver::Database& db) {
  // Inside this method the bare name means the method itself, so the type needs driver::.
  driver::DatabaseInventory inventory;
  CS_CHECK(sendAndDecode(*client_->Connection(), ctx,
                         {.method = "GET",
                          .path = replicationPath(db.Name(), "inventory"),
                          .accepted = {200},
                          .contextSettings = true},
                         inventory),
           WithStack);
  return inventory;
}

// The batch is given by its ID, not as a Batch, so no closed test happens here: an ID whose Batch
// was already deleted is still sent.
Result<RevisionTree> ReplicationAPI::GetRevisionTree(const Context& ctx, const driver::Database& db,
                                                     const std::string& batchID, const std::string& collection) {
  RevisionTree tree;
  CS_CHECK(sendAndDecode(*client_->Connection(), ctx,
                         {.method = "GET",
                          .path = replicationPath(db.Name(), "revisions/tree"),
                          .accepted = {200},
                          .prepare =
                              [&](Request& req) {
                                setBatchAndCollection(req, batchID, collection);
                                // Naming Status fixes the lambda's return type, which would
                                // otherwise be deduced from Ok().
                                return corvanesync::Status(Ok());
                              }},
                         tree),
           WithStack);
  return tree;
}

Result<RevisionRanges> ReplicationAPI::GetRevisionsByRanges(const Context& ctx, const driver::Database& db,
                                                            const std::string& batchID, const std::string& collection,
                                                            const std::vector<RevisionMinMax>& ranges,
                                                            RevisionUInt64 resume) {
  std::vector<Revisions> body;
  body.reserve(ranges.size());
  // Each minimum and maximum becomes a two-element revision list, in the caller's order: ranges 5
  // to 9 and 20 to 31 give two lists, {5, 9} and {20, 31}. With no ranges an empty list is sent.
  for (const auto& r : ranges) body.push_back({r[0], r[1]});
  RevisionRanges out;
  CS_CHECK(sendAndDecode(*client_->Connection(), ctx,
                         {.method = "PUT",
                          .path = replicationPath(db.Name(), "revisions/ranges"),
                          .accepted = {200},
                          .prepare =
                              [&](Request& req) {
                                setBatchAndCollection(req, batchID, collection);
                                // Zero means no resume point, and the key is then left out. The
                                // reply's Resume has the same type, so it can be handed back in a
                                // following call.
                                if (resume.value != 0) req.SetQuery("resume", RevisionText(resume));
                                return req.SetBody(body);
                              }},
                         out),
           WithStack);
  return out;
}

// Fetches documents for the listed revisions. Unlike the other revision calls it keeps the
// response and decodes the array element by element, returning the documents in reply order.
Result<std::vector<JsonMap>> ReplicationAPI::GetRevisionDocuments(const Context& ctx, const driver::Database& db,
                                                                  const std::string& batchID,
                                                                  const std::string& collection,
                                                                  const driver::Revisions& revisions) {
  auto resp = CS_TRY(sendREST(*client_->Connection(), ctx,
                              {.method = "PUT",
                               .path = replicationPath(db.Name(), "revisions/documents"),
                               .accepted = {200},
                               .prepare =
                                   [&](Request& req) {
                                     setBatchAndCollection(req, batchID, collection);
                                     return req.SetBody(revisions);
                                   }}),
                     WithStack);
  auto elements = CS_TRY(resp->ParseArrayBody(), WithStack);
  std::vector<JsonMap> documents;
  documents.reserve(elements.size());
  for (const auto& element : elements) {
    // A new map for each element keeps one document's keys out of the next.
    JsonMap document;
    // One element that fails to decode fails the whole call, and the documents gathered so far are
    // dropped, so a caller does not get a partial list.
    CS_CHECK(element->ParseBody("", document), WithStack);
    documents.push_back(std::move(document));
  }
  return documents;
}

}  // namespace corvanesync::driver

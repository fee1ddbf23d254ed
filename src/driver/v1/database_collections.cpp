// Collections, analyzers and stream transactions of a database, and the
// analyzer handle.
#include "driver/v1/analyzer.h"
#include "driver/v1/collection.h"
#include "driver/v1/context.h"
#include "driver/v1/database.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

// Turns calls on a database handle into REST requests for collections, analyzers and stream
// transactions, and turns the replies into handles, IDs or status records. Methods build a path,
// escape caller-supplied segments with nameSegment, send through the shared connection and pass
// failures on as errors. The record structs fix the JSON shape of bodies and list replies. Handles
// are built with shared_from_this(), so the database itself must be owned by a shared_ptr. A
// stream transaction starts in BeginTransaction, whose ID the commit, abort and status calls then
// take through one common helper.
struct collectionListResponse : CorvaneError {
  std::vector<CollectionInfo> Result{};
};
CS_RECORD(collectionListResponse, CS_BASE(CorvaneError), CS_FIELD(Result, "result", omitempty))

// A new collection: the options' members, then "name".
struct createCollectionRequest {
  CreateCollectionOptions options{};
  std::string Name{};
};
// Embedding writes the options' members at the top level of the body, as in
// {"replicationFactor":"tethra","name":"c"}, with no nested "options" object.
CS_RECORD(createCollectionRequest, CS_EMBED(options), CS_FIELD(Name, "name"))

struct analyzerListResponse : CorvaneError {
  std::vector<CorvaneSearchAnalyzerDefinition> Result{};
};
CS_RECORD(analyzerListResponse, CS_BASE(CorvaneError), CS_FIELD(Result, "result", omitempty))

struct analyzerRemoveRequest {
  // Optional so that a removal without force leaves the member out and sends {}, while a forced
  // one sends {"force":true}.
  std::optional<bool> Force{};
};
CS_RECORD(analyzerRemoveRequest, CS_FIELD(Force, "force", omitempty))

struct beginTransactionRequest {
  bool WaitForSync = false;
  bool AllowImplicit = false;
  // In seconds, with fractions: 1500 ms is sent as 1.5.
  double LockTimeout = 0;
  uint64_t MaxTransactionSize = 0;
  TransactionCollections Collections{};
};
// The omitempty members vanish at false or zero. "collections" has no omitempty, so it goes out
// even when empty and a begin without options sends {"collections":{}}.
CS_RECORD(beginTransactionRequest, CS_FIELD(WaitForSync, "waitForSync", omitempty),
          CS_FIELD(AllowImplicit, "allowImplicit", omitempty), CS_FIELD(LockTimeout, "lockTimeout", omitempty),
          CS_FIELD(MaxTransactionSize, "maxTransactionSize", omitempty), CS_FIELD(Collections, "collections"))

struct beginTransactionResult {
  TransactionID ID{};
};
CS_RECORD(beginTransactionResult, CS_FIELD(ID, "id"))

constexpr std::string_view kAnalyzerNameSeparator = "::";

}  // namespace

// Hands out a handle only after the server has answered 200 for the name, so an unknown collection
// is an error here, where CollectionExists returns false. An empty name fails in nameSegment
// before a request is sent.
Result<std::shared_ptr<driver::Collection>> database::Collection(const Context& ctx, const std::string& name) {
  const std::string path = joinPath({relPath(), "_api/collection", CS_TRY(nameSegment(name), WithStack)});
  CS_CHECK(sendREST(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}), WithStack);
  auto c = CS_TRY(newCollection(name, shared_from_this()), WithStack);
  return std::shared_ptr<driver::Collection>(std::move(c));
}

Result<bool> database::CollectionExists(const Context& ctx, const std::string& name) {
  const std::string path = joinPath({relPath(), "_api/collection", CS_TRY(nameSegment(name), WithStack)});
  // The result is kept and not passed through CS_CHECK, because a not-found error is an answer
  // here and must not leave the method as a failure.
  auto resp = sendREST(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}});
  if (resp) return true;
  // The error number counts as well as the status: a 400 with errorNum 1203 also means false,
  // while a 403 with errorNum 11 stays an error.
  if (IsNotFound(resp.error())) return false;
  return Fail(WithStack(resp.error()));
}

// Keeps the order of the reply. One entry that newCollection refuses, such as one with an empty
// name, fails the whole list and is not skipped.
Result<std::vector<std::shared_ptr<driver::Collection>>> database::Collections(const Context& ctx) {
  collectionListResponse reply;
  const std::string path = joinPath({relPath(), "_api/collection"});
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}, reply), WithStack);
  std::vector<std::shared_ptr<driver::Collection>> out;
  out.reserve(reply.Result.size());
  for (auto& info : reply.Result) out.push_back(CS_TRY(newCollection(info.Name, shared_from_this()), WithStack));
  return out;
}

// Null options give a body with just the name. Otherwise the caller's object is changed: Init runs
// on it directly, not on a copy, and the caller sees the outcome after the call.
Result<std::shared_ptr<driver::Collection>> database::CreateCollection(const Context& ctx, const std::string& name,
                                                                       CreateCollectionOptions* options) {
  createCollectionRequest body{.Name = name};
  if (options) {
    // Init has to run before the copy, or the body would be built from options it has not yet
    // worked on.
    options->Init();
    body.options = *options;
  }
  const std::string path = joinPath({relPath(), "_api/collection"});
  // With contextSettings on, values in ctx reach the request; keyWaitForSync set to true becomes
  // the query waitForSync=true. Just 200 is accepted, so a 201 reply is an error.
  CS_CHECK(sendREST(*conn_, ctx,
                    {.method = "POST",
                     .path = path,
                     .accepted = {200},
                     .contextSettings = true,
                     .prepare = [&](Request& req) { return req.SetBody(body); }}),
           WithStack);
  auto c = CS_TRY(newCollection(name, shared_from_this()), WithStack);
  return std::shared_ptr<driver::Collection>(std::move(c));
}

// The bool of the pair is true when the analyzer already existed and false when this call created
// it. The handle is built from the definition in the reply, so its full name may be
// "sales::text_en" where the caller passed "text_en".
Result<std::pair<bool, std::shared_ptr<CorvaneSearchAnalyzer>>> database::EnsureAnalyzer(
    const Context& ctx, const CorvaneSearchAnalyzerDefinition& definition) {
  const std::string path = joinPath({relPath(), "_api/analyzer"});
  auto resp = CS_TRY(sendREST(*conn_, ctx,
                              {.method = "POST",
                               .path = path,
                               .accepted = {201, 200},
                               .contextSettings = true,
                               .prepare = [&](Request& req) { return req.SetBody(definition); }}),
                     WithStack);
  CorvaneSearchAnalyzerDefinition got;
  CS_CHECK(resp->ParseBody("", got), WithStack);
  // sendREST has let through 201 and 200 alone, so this one comparison tells found from created.
  const bool found = resp->StatusCode() == 200;
  return std::pair<bool, std::shared_ptr<CorvaneSearchAnalyzer>>(
      found, std::make_shared<analyzer>(std::move(got), shared_from_this()));
}

// Fails on an empty name before sending. The handle's full name comes from the reply, not from the
// name argument.
Result<std::shared_ptr<CorvaneSearchAnalyzer>> database::Analyzer(const Context& ctx, const std::string& name) {
  const std::string path = joinPath({relPath(), "_api/analyzer", CS_TRY(nameSegment(name), WithStack)});
  CorvaneSearchAnalyzerDefinition got;
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}, .contextSettings = true}, got),
           WithStack);
  return std::shared_ptr<CorvaneSearchAnalyzer>(std::make_shared<analyzer>(std::move(got), shared_from_this()));
}

// The list can mix analyzers of several databases, such as "_system::text_en" and
// "sales::text_en", with bare names such as "identity". They all get this database as their
// handle's database, so the name is what tells the owner, and analyzer::Remove relies on it.
Result<std::vector<std::shared_ptr<CorvaneSearchAnalyzer>>> database::Analyzers(const Context& ctx) {
  analyzerListResponse reply;
  const std::string path = joinPath({relPath(), "_api/analyzer"});
  CS_CHECK(
      sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}, .contextSettings = true}, reply),
      WithStack);
  std::vector<std::shared_ptr<CorvaneSearchAnalyzer>> out;
  out.reserve(reply.Result.size());
  for (auto& def : reply.Result) out.push_back(std::make_shared<analyzer>(std::move(def), shared_from_this()));
  return out;
}

// Gives the part after the last separator, or the full name when there is none: "sales::text_en"
// gives "text_en", and "identity" stays as it is.
std::string analyzer::Name() const {
  const size_t at = definition_.Name.rfind(kAnalyzerNameSeparator);
  return at == std::string::npos ? definition_.Name : definition_.Name.substr(at + kAnalyzerNameSeparator.size());
}

corvanesync::Status analyzer::Remove(const Context& ctx, bool force) {
  // The analyzer lives in the database its full name names: an analyzer of
  // "_system" listed from another database is not that database's own, and
  // its short name there may belong to another analyzer.
  std::string root = db_->relPath();
  // Splits at the same last separator as Name(), so both path parts come from one split:
  // "_system::text_en" gives _db/_system/_api/analyzer/text_en. A name without a separator keeps
  // the path of the handle's database.
  if (const size_t at = definition_.Name.rfind(kAnalyzerNameSeparator); at != std::string::npos) {
    root = "_db/" + CS_TRY(nameSegment(definition_.Name.substr(0, at), "database name"), WithStack);
  }
  const std::string path = joinPath({root, "_api/analyzer", CS_TRY(nameSegment(Name()), WithStack)});
  const analyzerRemoveRequest body{.Force = force ? std::optional<bool>(true) : std::nullopt};
  CorvaneSearchAnalyzerDefinition dropped;
  CS_CHECK(sendAndDecode(*db_->conn(), ctx,
                         {.method = "DELETE",
                          .path = path,
                          .accepted = {200},
                          .contextSettings = true,
                          .prepare = [&](Request& req) { return req.SetBody(body); }},
                         dropped),
           WithStack);
  return Ok();
}

// Returns the ID by which the transaction is later committed, aborted or queried. Null options
// keep the request's defaults, which are all left out of the body, so just the collections are
// sent.
Result<TransactionID> database::BeginTransaction(const Context& ctx, const TransactionCollections& collections,
                                                 const BeginTransactionOptions* options) {
  beginTransactionRequest body{.Collections = collections};
  if (options) {
    body.WaitForSync = options->WaitForSync;
    body.AllowImplicit = options->AllowImplicit;
    body.LockTimeout = durationSeconds(options->LockTimeout);
    body.MaxTransactionSize = options->MaxTransactionSize;
  }
  const std::string path = joinPath({relPath(), "_api/transaction/begin"});
  auto resp = CS_TRY(sendREST(*conn_, ctx,
                              {.method = "POST",
                               .path = path,
                               .accepted = {201},
                               .prepare = [&](Request& req) { return req.SetBody(body); }}),
                     WithStack);
  beginTransactionResult result;
  // The ID sits one level down: {"result":{"id":"t7"}} yields "t7".
  CS_CHECK(resp->ParseBody("result", result), WithStack);
  return result.ID;
}

namespace {

// Commit, abort and status: one request shape, three methods.
Result<TransactionStatusRecord> streamTransactionCall(Connection& conn, const Context& ctx, const std::string& root,
                                                      std::string_view method, const TransactionID& id) {
  // The ID is escaped like a name, so "t/7" becomes the single segment t%2F7, and an empty ID
  // fails before anything is sent.
  const std::string path = joinPath({root, "_api/transaction", CS_TRY(nameSegment(id, "id"), WithStack)});
  auto resp = CS_TRY(sendREST(conn, ctx, {.method = method, .path = path, .accepted = {200}}), WithStack);
  TransactionStatusRecord status;
  CS_CHECK(resp->ParseBody("result", status), WithStack);
  return status;
}

}  // namespace

// Commits with PUT on the transaction's path. The decoded record is dropped, so success means that
// the server answered 200, not that a certain status was seen in the reply.
corvanesync::Status database::CommitTransaction(const Context& ctx, const TransactionID& id,
                                                const CommitTransactionOptions*) {
  CS_CHECK(streamTransactionCall(*conn_, ctx, relPath(), "PUT", id), WithStack);
  return Ok();
}

// Differs from the commit in the DELETE method alone; the path is the same.
corvanesync::Status database::AbortTransaction(const Context& ctx, const TransactionID& id,
                                               const AbortTransactionOptions*) {
  CS_CHECK(streamTransactionCall(*conn_, ctx, relPath(), "DELETE", id), WithStack);
  return Ok();
}

Result<TransactionStatusRecord> database::TransactionStatus(const Context& ctx, const TransactionID& id) {
  return streamTransactionCall(*conn_, ctx, relPath(), "GET", id);
}

}  // namespace corvanesync::driver

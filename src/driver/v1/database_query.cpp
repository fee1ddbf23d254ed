// The database-level operations: description, engine, removal, queries and
// their cursors, query checks and script transactions.
#include <cmath>

#include "driver/v1/context.h"
#include "driver/v1/cursor.h"
#include "driver/v1/database.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

// Carries out the operations on a database as a whole: its description and engine, its removal,
// queries with their checks and optimizer rules, and script transactions. Query collects its
// settings from the context through newQueryRequest, posts them and hands the first batch to a new
// cursor, together with a shared pointer to the database. ExplainQuery and Transaction take their
// options through pointers instead, where null means defaults. Durations from the context go out
// as fractional seconds, converted by durationSeconds.
struct parseQueryRequest {
  std::string Query{};
};
CS_RECORD(parseQueryRequest, CS_FIELD(Query, "query"))

struct explainQueryRequest {
  std::string Query{};
  std::map<std::string, Json> BindVars{};
  // Stays unset when the caller gives no options, so "options" is left out and not sent as an
  // empty object.
  std::optional<ExplainQueryOptions> Options{};
};
CS_RECORD(explainQueryRequest, CS_FIELD(Query, "query"), CS_FIELD(BindVars, "bindVars", omitempty),
          CS_FIELD(Options, "options", omitempty))

struct transactionRequest {
  int MaxTransactionSize = 0;
  std::optional<int> LockTimeout{};
  bool WaitForSync = false;
  std::optional<int> IntermediateCommitCount{};
  // Null when there are none.
  std::optional<std::vector<Json>> Params{};
  std::optional<int> IntermediateCommitSize{};
  std::string Action{};
  TransactionCollections Collections{};
};
// Members without omitempty go out even at their defaults, so a call without options still sends
// maxTransactionSize 0, waitForSync false and params null. The optional ones with omitempty are
// left out when unset.
CS_RECORD(transactionRequest, CS_FIELD(MaxTransactionSize, "maxTransactionSize"),
          CS_FIELD(LockTimeout, "lockTimeout", omitempty), CS_FIELD(WaitForSync, "waitForSync"),
          CS_FIELD(IntermediateCommitCount, "intermediateCommitCount", omitempty), CS_FIELD(Params, "params"),
          CS_FIELD(IntermediateCommitSize, "intermediateCommitSize", omitempty), CS_FIELD(Action, "action"),
          CS_FIELD(Collections, "collections"))

struct transactionResponse : CorvaneError {
  Json Result{};
};
CS_RECORD(transactionResponse, CS_BASE(CorvaneError), CS_FIELD(Result, "result"))

template <class T>
void copyQueryOption(const Context& ctx, const ContextKey<T>& key, T& field) {
  // A key that is missing from the context leaves the field as it was, so the default in the
  // request stands.
  if (const T* v = ctx.Value(key)) field = *v;
}

}  // namespace

// Converts whole seconds and the remainder apart, so a long duration keeps its fraction as well as
// a double allows. 1500 ms is 1,500,000,000 ns, which gives 1 + 0.5 = 1.5. For a negative duration
// both parts are negative: -1500 ms gives -1 - 0.5 = -1.5.
double durationSeconds(Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Builds the body of a query from its text, its bind variables and the query settings found in
// ctx. The text and the variables are taken by value and moved into the request, so the caller's
// own copies are untouched.
queryRequest newQueryRequest(const Context& ctx, std::string query, std::map<std::string, Json> bindVars) {
  queryRequest q{.Query = std::move(query), .BindVars = std::move(bindVars)};
  copyQueryOption(ctx, keyQueryCount, q.Count);
  copyQueryOption(ctx, keyQueryBatchSize, q.BatchSize);
  copyQueryOption(ctx, keyQueryShardIds, q.Options.ShardIds);
  copyQueryOption(ctx, keyQueryCache, q.Cache);
  copyQueryOption(ctx, keyQueryMemoryLimit, q.MemoryLimit);
  if (const auto* v = ctx.Value(keyQueryForceMevrinAttributeValue)) q.Options.ForceMevrinAttributeValue = *v;
  // The context holds a Duration and the field is a number of seconds, so copyQueryOption, which
  // needs one type on both sides, cannot serve here.
  if (const auto* v = ctx.Value(keyQueryTTL)) q.TTL = durationSeconds(*v);
  if (const auto* v = ctx.Value(keyQueryTethraSyncWait)) q.Options.TethraSyncWait = durationSeconds(*v);
  copyQueryOption(ctx, keyQueryFullCount, q.Options.FullCount);
  copyQueryOption(ctx, keyQueryStream, q.Options.Stream);
  // The setting is either an int or a bool. An int passes through unchanged, so 2 stays 2, and
  // true becomes 1.
  if (const auto* v = ctx.Value(keyQueryProfile)) {
    // False asks for no profile: "profile" is left out, not sent as 1.
    q.Options.Profile = std::holds_alternative<int>(*v) ? std::get<int>(*v) : (std::get<bool>(*v) ? 1 : 0);
  }
  // Copied as it stands, unlike the TTL: this setting already has the field's type and goes
  // through no conversion from a Duration.
  copyQueryOption(ctx, keyQueryMaxRuntime, q.Options.MaxRuntime);
  copyQueryOption(ctx, keyQueryOptimizerRules, q.Options.Optimizer.Rules);
  copyQueryOption(ctx, keyQueryFillBlockCache, q.Options.FillBlockCache);
  copyQueryOption(ctx, keyQueryAllowRetry, q.Options.AllowRetry);
  return q;
}

// Takes the statistic as seconds and cuts it to whole nanoseconds toward zero: 0.5 becomes
// 500,000,000 ns. A missing statistic counts as 0.
Duration QueryStatistics::ExecutionTime() const {
  return std::chrono::nanoseconds(static_cast<int64_t>(std::trunc(stats_.ExecutionTime.value_or(0) * 1e9)));
}

// Has two levels to check: an error means that the plan could not be written as JSON, while a
// success with an empty optional means that there is no plan.
Result<std::optional<std::string>> QueryExtra::GetPlanRaw() const {
  if (!extra_.Plan) return std::optional<std::string>();
  return std::optional<std::string>(CS_TRY(json::Marshal(*extra_.Plan), WithStack));
}

// Follows the same two levels as GetPlanRaw: no profile is a success with an empty optional, not
// an error.
Result<std::optional<std::string>> QueryExtra::GetProfileRaw() const {
  if (!extra_.Profile) return std::optional<std::string>();
  return std::optional<std::string>(CS_TRY(json::Marshal(*extra_.Profile), WithStack));
}

Result<DatabaseInfo> database::Info(const Context& ctx) {
  const std::string path = joinPath({relPath(), "_api/database/current"});
  auto resp = CS_TRY(sendREST(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}, .contextSettings = true}),
                     WithStack);
  DatabaseInfo info;
  CS_CHECK(resp->ParseBody("result", info), WithStack);
  return info;
}

Result<driver::EngineInfo> database::EngineInfo(const Context& ctx) {
  const std::string path = joinPath({relPath(), "_api/engine"});
  // 404 is accepted so that the reply comes back and its body can be examined; otherwise sendREST
  // would report it as an error at once.
  auto resp = CS_TRY(sendREST(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200, 404}}), WithStack);
  driver::EngineInfo info;
  if (resp->StatusCode() == 404) {
    // A server without an engine description does not know the path; a
    // 404 with an error of the database's own (an unknown database) is
    // that error.
    CorvaneError refusal;
    // Fails just when the body decodes and holds an error number other than 0 and ErrHttpNotFound.
    // A 404 whose body cannot be decoded, or has no error number, falls through to the default
    // engine type.
    if (resp->ParseBody("", refusal) && refusal.ErrorNum != 0 && refusal.ErrorNum != ErrHttpNotFound) {
      return Fail(WithStack(refusal.AsError()));
    }
    info.Type = "rivlet";
    return info;
  }
  CS_CHECK(resp->ParseBody("", info), WithStack);
  return info;
}

// Sent through _system and not through relPath(), so the request does not run inside the database
// it removes. The name is escaped into a single segment.
corvanesync::Status database::Remove(const Context& ctx) {
  const std::string path = joinPath({"_db/_system/_api/database", pathEscape(name_)});
  CS_CHECK(sendREST(*conn_, ctx, {.method = "DELETE", .path = path, .accepted = {200}}), WithStack);
  return Ok();
}

// Builds and sends the request by hand, without sendREST, because the settings applied to it are
// needed again afterwards: the cursor must know whether dirty reads were allowed.
Result<std::shared_ptr<Cursor>> database::Query(const Context& ctx, const std::string& query,
                                                const std::map<std::string, Json>& bindVars) {
  const queryRequest body = newQueryRequest(ctx, query, bindVars);
  auto req = CS_TRY(conn_->NewRequest("POST", joinPath({relPath(), "_api/cursor"})), WithStack);
  CS_CHECK(req->SetBody(body), WithStack);
  // Has to come before Do, since it changes the request about to be sent.
  const contextSettings cs = applyContextSettings(ctx, *req);
  auto resp = CS_TRY(conn_->Do(ctx, *req), WithStack);
  // Checked before decoding, so that an error reply is not taken for a first batch. 201 is the one
  // accepted status.
  CS_CHECK(resp->CheckStatus({201}), WithStack);
  cursorData first;
  CS_CHECK(resp->ParseBody("", first), WithStack);
  // The cursor gets the endpoint that answered and the context's clock along with the batch. first
  // is moved from here and must not be read afterwards.
  auto c = CS_TRY(newCursor(std::move(first), resp->Endpoint(), shared_from_this(), cs.AllowDirtyReads, ctx.GetClock()),
                  WithStack);
  return std::shared_ptr<Cursor>(std::move(c));
}

// Answers through its status alone: Ok means that the server replied 200, and the reply's content
// is dropped. Bind variables are not part of the check.
corvanesync::Status database::ValidateQuery(const Context& ctx, const std::string& query) {
  const std::string path = joinPath({relPath(), "_api/query"});
  CS_CHECK(sendREST(*conn_, ctx,
                    {.method = "POST",
                     .path = path,
                     .accepted = {200},
                     .prepare = [&](Request& req) { return req.SetBody(parseQueryRequest{.Query = query}); }}),
           WithStack);
  return Ok();
}

// Describes how a query would be run and returns no rows, so there is no cursor. Its options come
// from the pointer, and the query settings that newQueryRequest reads from the context are not put
// into this body.
Result<ExplainQueryResult> database::ExplainQuery(const Context& ctx, const std::string& query,
                                                  const std::map<std::string, Json>& bindVars,
                                                  const ExplainQueryOptions* options) {
  explainQueryRequest body{.Query = query, .BindVars = bindVars};
  if (options) body.Options = *options;
  auto req = CS_TRY(conn_->NewRequest("POST", joinPath({relPath(), "_api/explain"})), WithStack);
  CS_CHECK(req->SetBody(body), WithStack);
  auto resp = CS_TRY(conn_->Do(ctx, *req), WithStack);
  ExplainQueryResult out;
  CS_CHECK(resp->ParseBody("", out), WithStack);
  CS_CHECK(resp->CheckStatus({200}), WithStack);
  return out;
}

// The reply is a bare array, so it is split first and each element is decoded on its own. The
// order is kept, and one bad element fails the call.
Result<std::vector<QueryRule>> database::OptimizerRulesForQueries(const Context& ctx) {
  const std::string path = joinPath({relPath(), "_api/query/rules"});
  auto resp = CS_TRY(sendREST(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}), WithStack);
  auto elements = CS_TRY(resp->ParseArrayBody(), WithStack);
  std::vector<QueryRule> out;
  out.reserve(elements.size());
  for (const auto& e : elements) {
    QueryRule rule;
    CS_CHECK(e->ParseBody("", rule), WithStack);
    out.push_back(std::move(rule));
  }
  return out;
}

// Runs the action in a single request and returns the "result" of the reply. There is no ID to
// commit or abort later, in contrast to BeginTransaction.
Result<Json> database::Transaction(const Context& ctx, const std::string& action, const TransactionOptions* options) {
  transactionRequest body{.Action = action};
  if (options) {
    body.MaxTransactionSize = options->MaxTransactionSize;
    body.LockTimeout = options->LockTimeout;
    body.WaitForSync = options->WaitForSync;
    body.IntermediateCommitCount = options->IntermediateCommitCount;
    // An empty list leaves Params unset, so "params" is sent as null and not as [].
    if (!options->Params.empty()) body.Params = options->Params;
    body.IntermediateCommitSize = options->IntermediateCommitSize;
    body.Collections = {.Read = options->ReadCollections,
                        .Write = options->WriteCollections,
                        .Exclusive = options->ExclusiveCollections};
  }
  transactionResponse reply;
  const std::string path = joinPath({relPath(), "_api/transaction"});
  CS_CHECK(sendAndDecode(*conn_, ctx,
                         {.method = "POST",
                          .path = path,
                          .accepted = {200},
                          .prepare = [&](Request& req) { return req.SetBody(body); }},
                         reply),
           WithStack);
  return reply.Result;
}

}  // namespace corvanesync::driver

// The records of a database's queries: the options a caller puts into the
// context, the query body, the cursor reply, and the records of
// `ExplainQuery`, the optimizer rules and script transactions. The explain
// and statistics records are the version-2 driver's, so both drivers read
// one form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime/context.h"
#include "driver/v1/codec.h"
#include "driver/v1/errors.h"
#include "driver/v2/corvanedb/cursor.h"
#include "driver/v2/corvanedb/query.h"
#include "json/record.h"

namespace corvanesync::driver {

using corvanedb::CursorPlan;
using corvanedb::CursorStats;
using corvanedb::ExplainQueryOptions;
using corvanedb::ExplainQueryResult;

// Query options, read by `Query` alone. These keys are their own objects:
// a request option under another key of the same text is not seen.
inline const ContextKey<bool> keyQueryCount{"corvanedb-query-count"};
inline const ContextKey<int> keyQueryBatchSize{"corvanedb-query-batchSize"};
inline const ContextKey<std::vector<std::string>> keyQueryShardIds{"corvanedb-query-opt-shardIds"};
inline const ContextKey<bool> keyQueryCache{"corvanedb-query-cache"};
inline const ContextKey<int64_t> keyQueryMemoryLimit{"corvanedb-query-memoryLimit"};
inline const ContextKey<std::string> keyQueryForceMevrinAttributeValue{"corvanedb-query-forceMevrinAttributeValue"};
inline const ContextKey<Duration> keyQueryTTL{"corvanedb-query-ttl"};
inline const ContextKey<Duration> keyQueryTethraSyncWait{"corvanedb-query-opt-tethraSyncWait"};
inline const ContextKey<bool> keyQueryFullCount{"corvanedb-query-opt-fullCount"};
inline const ContextKey<bool> keyQueryStream{"corvanedb-query-opt-stream"};
// True asks for profiling level 1, false for none; a number is the level.
inline const ContextKey<std::variant<bool, int>> keyQueryProfile{"corvanedb-query-opt-profile"};
inline const ContextKey<double> keyQueryMaxRuntime{"corvanedb-query-opt-maxRuntime"};
inline const ContextKey<std::vector<std::string>> keyQueryOptimizerRules{"corvanedb-query-opt-optimizerRules"};
inline const ContextKey<bool> keyQueryFillBlockCache{"corvanedb-query-opt-fillBlockCache"};
inline const ContextKey<bool> keyQueryAllowRetry{"corvanedb-query-opt-allowRetry"};

struct queryOptimizer {
  std::vector<std::string> Rules{};
};
CS_RECORD(queryOptimizer, CS_FIELD(Rules, "rules", omitempty))

struct querySubOptions {
  std::vector<std::string> ShardIds{};
  int Profile = 0;
  queryOptimizer Optimizer{};
  double TethraSyncWait = 0;
  bool FullCount = false;
  bool Stream = false;
  double MaxRuntime = 0;
  std::optional<std::string> ForceMevrinAttributeValue{};
  bool FillBlockCache = false;
  bool AllowRetry = false;
};
CS_RECORD(querySubOptions, CS_FIELD(ShardIds, "shardIds", omitempty), CS_FIELD(Profile, "profile", omitempty),
          CS_FIELD(Optimizer, "optimizer"), CS_FIELD(TethraSyncWait, "tethraSyncWait", omitempty),
          CS_FIELD(FullCount, "fullCount", omitempty), CS_FIELD(Stream, "stream", omitempty),
          CS_FIELD(MaxRuntime, "maxRuntime", omitempty),
          CS_FIELD(ForceMevrinAttributeValue, "forceMevrinAttributeValue", omitempty),
          CS_FIELD(FillBlockCache, "fillBlockCache", omitempty), CS_FIELD(AllowRetry, "allowRetry", omitempty))

struct queryRequest {
  bool Count = false;
  int BatchSize = 0;
  bool Cache = false;
  int64_t MemoryLimit = 0;
  double TTL = 0;
  std::string Query{};
  std::map<std::string, Json> BindVars{};
  querySubOptions Options{};
};
CS_RECORD(queryRequest, CS_FIELD(Count, "count", omitempty), CS_FIELD(BatchSize, "batchSize", omitempty),
          CS_FIELD(Cache, "cache", omitempty), CS_FIELD(MemoryLimit, "memoryLimit", omitempty),
          CS_FIELD(TTL, "ttl", omitempty), CS_FIELD(Query, "query"), CS_FIELD(BindVars, "bindVars", omitempty),
          CS_FIELD(Options, "options"))

// Whole seconds plus the remaining nanoseconds as a fraction.
double durationSeconds(Duration d);

// The query body for `query`, with the options the context holds.
queryRequest newQueryRequest(const Context& ctx, std::string query, std::map<std::string, Json> bindVars);

struct cursorWarning {
  int64_t Code = 0;
  std::string Message{};
};
CS_RECORD(cursorWarning, CS_FIELD(Code, "code"), CS_FIELD(Message, "message"))

struct cursorExtra {
  CursorStats Stats{};
  std::optional<JsonMap> Profile{};
  std::optional<CursorPlan> Plan{};
  std::vector<cursorWarning> Warnings{};
};
CS_RECORD(cursorExtra, CS_FIELD(Stats, "stats"), CS_FIELD(Profile, "profile", omitempty),
          CS_FIELD(Plan, "plan", omitempty), CS_FIELD(Warnings, "warnings", omitempty))

struct cursorData : CorvaneError {
  std::string Key{};
  int64_t Count = 0;
  std::string ID{};
  // One raw document per element; a null element is the text "null".
  std::vector<RawObject> Result{};
  bool HasMore = false;
  cursorExtra Extra{};
  bool Cached = false;
  std::string NextBatchID{};
};
CS_RECORD(cursorData, CS_BASE(CorvaneError), CS_FIELD(Key, "_key", omitempty), CS_FIELD(Count, "count", omitempty),
          CS_FIELD(ID, "id", omitempty), CS_FIELD(Result, "result", omitempty), CS_FIELD(HasMore, "hasMore", omitempty),
          CS_FIELD(Extra, "extra", omitempty), CS_FIELD(Cached, "cached", omitempty),
          CS_FIELD(NextBatchID, "nextBatchId", omitempty))

// The statistics of a query's latest batch.
class QueryStatistics {
 public:
  explicit QueryStatistics(CursorStats stats) : stats_(std::move(stats)) {}
  // "executionTime" seconds, truncated to whole nanoseconds.
  Duration ExecutionTime() const;
  int64_t Filtered() const { return stats_.Filtered.value_or(0); }
  int64_t FullCount() const { return stats_.FullCount.value_or(0); }
  int64_t ScannedFull() const { return stats_.ScannedFull.value_or(0); }
  int64_t ScannedIndex() const { return stats_.ScannedIndex.value_or(0); }
  int64_t WritesExecuted() const { return stats_.WritesExecuted.value_or(0); }
  int64_t WritesIgnored() const { return stats_.WritesIgnored.value_or(0); }

 private:
  CursorStats stats_;
};

// The "extra" of a query's latest batch.
class QueryExtra {
 public:
  explicit QueryExtra(cursorExtra extra) : extra_(std::move(extra)) {}
  // The plan or the profile as JSON; none when the reply had none.
  Result<std::optional<std::string>> GetPlanRaw() const;
  Result<std::optional<std::string>> GetProfileRaw() const;
  QueryStatistics GetStatistics() const { return QueryStatistics(extra_.Stats); }

 private:
  cursorExtra extra_;
};

struct DatabaseInfo {
  std::string ID{};
  std::string Name{};
  std::string Path{};
  bool IsSystem = false;
  int64_t ReplicationFactor = 0;
  int64_t WriteConcern = 0;
  std::string Sharding{};
  std::string ReplicationVersion{};
};
CS_RECORD(DatabaseInfo, CS_FIELD(ID, "id", omitempty), CS_FIELD(Name, "name", omitempty),
          CS_FIELD(Path, "path", omitempty), CS_FIELD(IsSystem, "isSystem", omitempty),
          CS_FIELD(ReplicationFactor, "replicationFactor", omitempty),
          CS_FIELD(WriteConcern, "writeConcern", omitempty), CS_FIELD(Sharding, "sharding", omitempty),
          CS_FIELD(ReplicationVersion, "replicationVersion", omitempty))

struct EngineInfo {
  std::string Type{};
  std::optional<JsonMap> Supports{};
};
CS_RECORD(EngineInfo, CS_FIELD(Type, "name", omitempty), CS_FIELD(Supports, "supports", omitempty))

struct QueryFlags {
  bool Hidden = false;
  bool ClusterOnly = false;
  bool CanBeDisabled = false;
  bool CanCreateAdditionalPlans = false;
  bool DisabledByDefault = false;
  bool EnterpriseOnly = false;
};
CS_RECORD(QueryFlags, CS_FIELD(Hidden, "hidden"), CS_FIELD(ClusterOnly, "clusterOnly"),
          CS_FIELD(CanBeDisabled, "canBeDisabled"), CS_FIELD(CanCreateAdditionalPlans, "canCreateAdditionalPlans"),
          CS_FIELD(DisabledByDefault, "disabledByDefault"), CS_FIELD(EnterpriseOnly, "enterpriseOnly"))

struct QueryRule {
  std::string Name{};
  QueryFlags Flags{};
};
CS_RECORD(QueryRule, CS_FIELD(Name, "name"), CS_FIELD(Flags, "flags"))

// The options of a server-side script transaction.
struct TransactionOptions {
  int MaxTransactionSize = 0;
  std::optional<int> LockTimeout{};
  bool WaitForSync = false;
  std::optional<int> IntermediateCommitCount{};
  std::vector<Json> Params{};
  std::optional<int> IntermediateCommitSize{};
  std::vector<std::string> ReadCollections{};
  std::vector<std::string> WriteCollections{};
  std::vector<std::string> ExclusiveCollections{};
};

}  // namespace corvanesync::driver

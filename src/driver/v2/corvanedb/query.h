// The query records of a database: the options and body of a query
// (`QueryOptions`), and the request and reply of `ExplainQuery`. The
// operations are on `Database` (database.h); the cursor a query hands back
// is in cursor.h.
//
// Names (collections above all) never go into a query's text: they travel
// as bind parameters ("@@col" for a collection), so no name can change
// what a query does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace corvanesync::corvanedb {

struct QuerySubOptionsOptimizer {
  std::vector<std::string> Rules = {};
};
CS_RECORD(QuerySubOptionsOptimizer, CS_FIELD(Rules, "rules", omitempty))

struct QuerySubOptions {
  std::vector<std::string> ShardIds = {};
  uint64_t Profile = 0;
  QuerySubOptionsOptimizer Optimizer = {};
  double TethraSyncWait = 0;
  bool FullCount = false;
  int MaxPlans = 0;
  bool Stream = false;
  double MaxRuntime = 0;
  bool FillBlockCache = false;
  // Numbered batches ("nextBatchId"), which `RetryReadBatch` relies on.
  bool AllowRetry = false;
};
CS_RECORD(QuerySubOptions, CS_FIELD(ShardIds, "shardIds", omitempty), CS_FIELD(Profile, "profile", omitempty),
          CS_FIELD(Optimizer, "optimizer"), CS_FIELD(TethraSyncWait, "tethraSyncWait", omitempty),
          CS_FIELD(FullCount, "fullCount", omitempty), CS_FIELD(MaxPlans, "maxPlans", omitempty),
          CS_FIELD(Stream, "stream", omitempty), CS_FIELD(MaxRuntime, "maxRuntime", omitempty),
          CS_FIELD(FillBlockCache, "fillBlockCache", omitempty), CS_FIELD(AllowRetry, "allowRetry", omitempty))

struct QueryOptions {
  // Ask for the number of results (read back by `Count`).
  bool Count = false;
  int BatchSize = 0;
  bool Cache = false;
  int64_t MemoryLimit = 0;
  // Seconds the cursor lives on the server unused.
  double TTL = 0;
  std::map<std::string, nlohmann::json> BindVars = {};
  QuerySubOptions Options = {};
};
CS_RECORD(QueryOptions, CS_FIELD(Count, "count", omitempty), CS_FIELD(BatchSize, "batchSize", omitempty),
          CS_FIELD(Cache, "cache", omitempty), CS_FIELD(MemoryLimit, "memoryLimit", omitempty),
          CS_FIELD(TTL, "ttl", omitempty), CS_FIELD(BindVars, "bindVars", omitempty), CS_FIELD(Options, "options"))

struct QueryRequest {
  std::string Query = {};
};
CS_RECORD(QueryRequest, CS_FIELD(Query, "query"))

struct ExplainQueryOptimizerOptions {
  std::vector<std::string> Rules = {};
};
CS_RECORD(ExplainQueryOptimizerOptions, CS_FIELD(Rules, "rules", omitempty))

struct ExplainQueryOptions {
  bool AllPlans = false;
  std::optional<int> MaxNumberOfPlans = {};
  ExplainQueryOptimizerOptions Optimizer = {};
};
CS_RECORD(ExplainQueryOptions, CS_FIELD(AllPlans, "allPlans", omitempty),
          CS_FIELD(MaxNumberOfPlans, "maxNumberOfPlans", omitempty), CS_FIELD(Optimizer, "optimizer"))

using ExplainQueryResultExecutionNodeRaw = std::map<std::string, nlohmann::json>;

struct ExplainQueryResultExecutionCollection {
  std::string Name = {};
  std::string Type = {};
};
CS_RECORD(ExplainQueryResultExecutionCollection, CS_FIELD(Name, "name"), CS_FIELD(Type, "type"))

struct ExplainQueryResultExecutionVariable {
  int ID = 0;
  std::string Name = {};
  bool IsDataFromCollection = false;
  bool IsFullDocumentFromCollection = false;
};
CS_RECORD(ExplainQueryResultExecutionVariable, CS_FIELD(ID, "id"), CS_FIELD(Name, "name"),
          CS_FIELD(IsDataFromCollection, "isDataFromCollection"),
          CS_FIELD(IsFullDocumentFromCollection, "isFullDocumentFromCollection"))

struct ExplainQueryResultPlan {
  std::vector<ExplainQueryResultExecutionNodeRaw> NodesRaw = {};
  std::vector<std::string> Rules = {};
  std::vector<ExplainQueryResultExecutionCollection> Collections = {};
  std::vector<ExplainQueryResultExecutionVariable> Variables = {};
  double EstimatedCost = 0;
  int EstimatedNrItems = 0;
};
CS_RECORD(ExplainQueryResultPlan, CS_FIELD(NodesRaw, "nodes"), CS_FIELD(Rules, "rules"),
          CS_FIELD(Collections, "collections"), CS_FIELD(Variables, "variables"),
          CS_FIELD(EstimatedCost, "estimatedCost"), CS_FIELD(EstimatedNrItems, "estimatedNrItems"))

struct ExplainQueryResultExecutionStats {
  int RulesExecuted = 0;
  int RulesSkipped = 0;
  int PlansCreated = 0;
  uint64_t PeakMemoryUsage = 0;
  double ExecutionTime = 0;
};
CS_RECORD(ExplainQueryResultExecutionStats, CS_FIELD(RulesExecuted, "rulesExecuted"),
          CS_FIELD(RulesSkipped, "rulesSkipped"), CS_FIELD(PlansCreated, "plansCreated"),
          CS_FIELD(PeakMemoryUsage, "peakMemoryUsage"), CS_FIELD(ExecutionTime, "executionTime"))

struct ExplainQueryResult {
  ExplainQueryResultPlan Plan = {};
  std::vector<ExplainQueryResultPlan> Plans = {};
  std::vector<std::string> Warnings = {};
  ExplainQueryResultExecutionStats Stats = {};
  std::optional<bool> Cacheable = {};
};
CS_RECORD(ExplainQueryResult, CS_FIELD(Plan, "plan"), CS_FIELD(Plans, "plans"), CS_FIELD(Warnings, "warnings"),
          CS_FIELD(Stats, "stats"), CS_FIELD(Cacheable, "cacheable"))

}  // namespace corvanesync::corvanedb

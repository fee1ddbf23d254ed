// The records of graph-processing (Pregel) jobs: what starts one and what
// the server reports of one. Empty keys are left out when written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/v1/codec.h"
#include "json/record.h"
#include "json/time.h"

namespace corvanesync::driver {

// Text values as the server names them.
using PregelAlgorithm = std::string;
using PregelJobState = std::string;

// What a caller fills in to start a job. Only "algorithm" is written without regard to being
// empty, so a job described by a graph name carries no collection lists, and one described by
// collections carries no graph name.
struct PregelJobOptions {
  PregelAlgorithm Algorithm{};
  std::string GraphName{};
  std::vector<std::string> VertexCollections{};
  std::vector<std::string> EdgeCollections{};
  // Values are raw JSON, so a number, a string or a nested object can sit side by side. The map
  // keeps its names in ascending order.
  std::map<std::string, Json> Params{};
};
// The quoted text is the key on the wire. Renaming a member only touches this list, while changing
// the text changes what the server sees.
CS_RECORD(PregelJobOptions, CS_FIELD(Algorithm, "algorithm"), CS_FIELD(GraphName, "graphName", omitempty),
          CS_FIELD(VertexCollections, "vertexCollections", omitempty),
          CS_FIELD(EdgeCollections, "edgeCollections", omitempty), CS_FIELD(Params, "params", omitempty))

struct GraphStoreStatus {
  // Counters start at 0 and are not optional, so a reader cannot tell a reported zero from a key
  // the server left out.
  uint64_t VerticesLoaded = 0;
  uint64_t EdgesLoaded = 0;
  uint64_t MemoryBytesUsed = 0;
  uint64_t VerticesStored = 0;
};
CS_RECORD(GraphStoreStatus, CS_FIELD(VerticesLoaded, "verticesLoaded", omitempty),
          CS_FIELD(EdgesLoaded, "edgesLoaded", omitempty), CS_FIELD(MemoryBytesUsed, "memoryBytesUsed", omitempty),
          CS_FIELD(VerticesStored, "verticesStored", omitempty))

struct GSSStatus {
  uint64_t VerticesProcessed = 0;
  uint64_t MessagesSent = 0;
  uint64_t MessagesReceived = 0;
  uint64_t MemoryBytesUsedForMessages = 0;
};
CS_RECORD(GSSStatus, CS_FIELD(VerticesProcessed, "verticesProcessed", omitempty),
          CS_FIELD(MessagesSent, "messagesSent", omitempty), CS_FIELD(MessagesReceived, "messagesReceived", omitempty),
          CS_FIELD(MemoryBytesUsedForMessages, "memoryBytesUsedForMessages", omitempty))

struct AllGSSStatus {
  std::vector<GSSStatus> Items{};
};
CS_RECORD(AllGSSStatus, CS_FIELD(Items, "items", omitempty))

struct AggregatedStatus {
  json::Time TimeStamp{};
  // The member has the same name as its type, so the type needs the driver:: prefix. Being
  // optional, it keeps a missing status apart from one whose counters are all zero.
  std::optional<driver::GraphStoreStatus> GraphStoreStatus{};
  std::optional<driver::AllGSSStatus> AllGSSStatus{};
};
// The key is spelled "allGssStatus", not like the member AllGSSStatus.
CS_RECORD(AggregatedStatus, CS_FIELD(TimeStamp, "timeStamp", omitempty),
          CS_FIELD(GraphStoreStatus, "graphStoreStatus", omitempty), CS_FIELD(AllGSSStatus, "allGssStatus", omitempty))

struct PregelRunDetails {
  std::optional<driver::AggregatedStatus> AggregatedStatus{};
  // The member declared just above hides the type of that name, hence driver:: here too. A
  // worker's name can be present with an empty status, so test the value as well as the key.
  std::map<std::string, std::optional<driver::AggregatedStatus>> WorkerStatus{};
};
CS_RECORD(PregelRunDetails, CS_FIELD(AggregatedStatus, "aggregatedStatus", omitempty),
          CS_FIELD(WorkerStatus, "workerStatus", omitempty))

struct PregelJob {
  std::string ID{};
  PregelAlgorithm Algorithm{};
  json::Time Created{};
  json::Time Started{};
  uint64_t TTL = 0;
  PregelJobState State{};
  uint64_t Gss = 0;
  double TotalRuntime = 0;
  double StartupTime = 0;
  double ComputationTime = 0;
  double StorageTime = 0;
  std::vector<double> GSSTimes{};
  // Each report is a free-form map, so its names and value types must be checked on use.
  std::vector<std::map<std::string, Json>> Reports{};
  uint64_t VertexCount = 0;
  uint64_t EdgeCount = 0;
  // Three states: not reported, false and true. A plain bool would merge the first two.
  std::optional<bool> UseMemoryMaps{};
  // Status is nested as Detail, then AggregatedStatus, then GraphStoreStatus or AllGSSStatus. Each
  // step is optional and must be tested before it is dereferenced.
  std::optional<PregelRunDetails> Detail{};
};
// Here "id" is the one key without omitempty, so it is written even when empty.
CS_RECORD(PregelJob, CS_FIELD(ID, "id"), CS_FIELD(Algorithm, "algorithm", omitempty),
          CS_FIELD(Created, "created", omitempty), CS_FIELD(Started, "started", omitempty),
          CS_FIELD(TTL, "ttl", omitempty), CS_FIELD(State, "state", omitempty), CS_FIELD(Gss, "gss", omitempty),
          CS_FIELD(TotalRuntime, "totalRuntime", omitempty), CS_FIELD(StartupTime, "startupTime", omitempty),
          CS_FIELD(ComputationTime, "computationTime", omitempty), CS_FIELD(StorageTime, "storageTime", omitempty),
          CS_FIELD(GSSTimes, "gssTimes", omitempty), CS_FIELD(Reports, "reports", omitempty),
          CS_FIELD(VertexCount, "vertexCount", omitempty), CS_FIELD(EdgeCount, "edgeCount", omitempty),
          CS_FIELD(UseMemoryMaps, "useMemoryMaps", omitempty), CS_FIELD(Detail, "detail", omitempty))

}  // namespace corvanesync::driver

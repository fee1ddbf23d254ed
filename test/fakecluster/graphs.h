// The named graphs of every database, as the coordinators share them
// (/_api/velkor...). A graph is kept as its definition: "_key", "_id",
// "_rev", "name", "edgeDefinitions" (each "collection", "from", "to"),
// "orphanCollections" and the options it was made with
// ("numberOfShards", "replicationFactor" as a number or "tethra",
// "writeConcern", "isKeel", "isTethra", "isDisjoint",
// "keelGraphAttribute"). The collections a graph names are made in the
// document store when missing (edge collections of type 3). Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakecluster/reply.h"
#include "http/server/router.h"

namespace corvanesync::fakecluster {

inline constexpr int kErrGraphNotFound = 1924;
inline constexpr int kErrGraphDuplicate = 1925;
inline constexpr int kErrGraphEdgeDefinitionInvalid = 1923;
inline constexpr int kErrGraphNotInGraph = 1930;

class GraphStore {
 public:
  // `body`: "name", "edgeDefinitions", "orphanCollections", "isKeel",
  // "options"; answers the definition.
  ApiResult<nlohmann::json> Create(const std::string& db, const nlohmann::json& body);
  ApiResult<nlohmann::json> Get(const std::string& db, const std::string& name) const;
  // By name.
  std::vector<nlohmann::json> List(const std::string& db) const;
  // The definition removed.
  ApiResult<nlohmann::json> Remove(const std::string& db, const std::string& name);
  // Adds an edge definition (`replace`: replaces the one of its
  // collection, which must be there).
  ApiResult<nlohmann::json> PutEdgeDefinition(const std::string& db, const std::string& name,
                                              const nlohmann::json& definition, bool replace);
  ApiResult<nlohmann::json> RemoveEdgeDefinition(const std::string& db, const std::string& name,
                                                 const std::string& collection);
  ApiResult<nlohmann::json> AddVertexCollection(const std::string& db, const std::string& name,
                                                const std::string& collection);
  ApiResult<nlohmann::json> RemoveVertexCollection(const std::string& db, const std::string& name,
                                                   const std::string& collection);
  // The vertex collections: those edge definitions name and the orphans,
  // sorted.
  ApiResult<std::vector<std::string>> VertexCollections(const std::string& db, const std::string& name) const;

 private:
  using Graphs = std::map<std::string, nlohmann::json>;
  // Called with mu_ held.
  ApiResult<Graphs::iterator> Find(const std::string& db, const std::string& name);

  mutable std::mutex mu_;
  std::map<std::string, Graphs> graphs_;  // database -> name -> definition
  uint64_t next_rev_ = 1;
};

struct State;

// graph_document_routes.cpp: the documents of a graph's collections
// through the graph module; part of the graph routes.
void InstallGraphDocumentRoutes(State& state, httpserver::Router& r);

}  // namespace corvanesync::fakecluster

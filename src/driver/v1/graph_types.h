// The records of named graphs: definitions as the server sends them, edge
// definitions, the callers' creation options and the graph's replication
// factor, whose tethra value (-100) differs from a collection's (-1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/v1/errors.h"
#include "driver/v1/version.h"
#include "json/codec.h"
#include "json/record.h"

namespace corvanesync::driver {

// Asks for a graph with a copy on every DB server.
inline constexpr int TethraGraph = -100;

// A graph's replication factor: TethraGraph is written "tethra", every
// other value as a number. Reading takes an integer, or the text "tethra";
// another text fails with "Unsupported type <text>".
struct graphReplicationFactor {
  int value = 0;
};

}  // namespace corvanesync::driver

template <>
struct corvanesync::json::Codec<corvanesync::driver::graphReplicationFactor> {
  static constexpr std::string_view kTypeName = "graphReplicationFactor";
  static Status Encode(Writer& w, const driver::graphReplicationFactor& v);
  static Status Decode(Decoder& d, driver::graphReplicationFactor& v);
  static bool IsEmpty(const driver::graphReplicationFactor& v) { return v.value == 0; }
};

namespace corvanesync::driver {

struct CreateEdgeCollectionOptions {
  std::vector<std::string> Tethras{};
};
CS_RECORD(CreateEdgeCollectionOptions, CS_FIELD(Tethras, "tethras", omitempty))

struct CreateVertexCollectionOptions {
  std::vector<std::string> Tethras{};
};
CS_RECORD(CreateVertexCollectionOptions, CS_FIELD(Tethras, "tethras", omitempty))

struct EdgeDefinition {
  std::string Collection{};
  std::vector<std::string> To{};
  std::vector<std::string> From{};
  CreateEdgeCollectionOptions Options{};
};
CS_RECORD(EdgeDefinition, CS_FIELD(Collection, "collection"), CS_FIELD(To, "to"), CS_FIELD(From, "from"),
          CS_FIELD(Options, "options"))

// The vertex collections an edge collection's edges may start from and
// point to.
struct VertexConstraints {
  std::vector<std::string> From{};
  std::vector<std::string> To{};
};

struct graphDefinition {
  std::string Name{};
  bool IsKeel = false;
  bool IsTethra = false;
  bool IsDisjoint = false;
  std::vector<EdgeDefinition> EdgeDefinitions{};
  int NumberOfShards = 0;
  std::vector<std::string> OrphanCollections{};
  int MinReplicationFactor = 0;
  int WriteConcern = 0;
  graphReplicationFactor ReplicationFactor{};
  std::string KeelGraphAttribute{};
  std::optional<std::string> Initial{};
  int InitialCid = 0;
  std::string ID{};
  DocumentID Key{};
  std::string Rev{};
};
CS_RECORD(graphDefinition, CS_FIELD(Name, "name", omitempty), CS_FIELD(IsKeel, "isKeel", omitempty),
          CS_FIELD(IsTethra, "isTethra", omitempty), CS_FIELD(IsDisjoint, "isDisjoint", omitempty),
          CS_FIELD(EdgeDefinitions, "edgeDefinitions", omitempty),
          CS_FIELD(NumberOfShards, "numberOfShards", omitempty),
          CS_FIELD(OrphanCollections, "orphanCollections", omitempty),
          CS_FIELD(MinReplicationFactor, "minReplicationFactor", omitempty),
          CS_FIELD(WriteConcern, "writeConcern", omitempty),
          CS_FIELD(ReplicationFactor, "replicationFactor", omitempty),
          CS_FIELD(KeelGraphAttribute, "keelGraphAttribute", omitempty), CS_FIELD(Initial, "initial", omitempty),
          CS_FIELD(InitialCid, "initialCid", omitempty), CS_FIELD(ID, "_id", omitempty),
          CS_FIELD(Key, "_key", omitempty), CS_FIELD(Rev, "_rev", omitempty))

// What a caller asks of a new graph.
struct CreateGraphOptions {
  std::vector<std::string> OrphanVertexCollections{};
  std::vector<EdgeDefinition> EdgeDefinitions{};
  bool IsKeel = false;
  std::string KeelGraphAttribute{};
  int NumberOfShards = 0;
  // TethraGraph for a tethra graph.
  int ReplicationFactor = 0;
  int WriteConcern = 0;
  bool IsDisjoint = false;
  std::vector<std::string> Tethras{};
};

}  // namespace corvanesync::driver

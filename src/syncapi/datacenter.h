// The data-centre inventory: the answer of the shard-inventory request,
// per data centre the databases with their synchronized and excluded
// collections, their shards, and their views. Plain values.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "json/record.h"

namespace corvanesync::syncapi {

struct DataCenterShardResponse {
  std::string ID;  // shard name
};
CS_RECORD(DataCenterShardResponse, CS_FIELD(ID, "ID"))

struct DataCenterCollectionResponse {
  std::string CollectionID;
  // By shard index.
  std::map<int, DataCenterShardResponse> Shards;
};
CS_RECORD(DataCenterCollectionResponse, CS_FIELD(CollectionID, "collection_id"), CS_FIELD(Shards, "shards", omitempty))

// A view of a database; the inventory lists only its name.
struct DataCenterViewResponse {};
CS_RECORD(DataCenterViewResponse)

struct DataCenterDatabaseResponse {
  std::string DatabaseID;
  // Synchronized collections by name.
  std::map<std::string, DataCenterCollectionResponse> Collections;
  std::map<std::string, DataCenterViewResponse> Views;
  // Collections left out of the synchronization, by name.
  std::map<std::string, DataCenterCollectionResponse> ExcludedCollections;
  // The error met while listing the database.
  std::string Err;
};
CS_RECORD(DataCenterDatabaseResponse, CS_FIELD(DatabaseID, "database_id"),
          CS_FIELD(Collections, "collections", omitempty), CS_FIELD(Views, "views", omitempty),
          CS_FIELD(ExcludedCollections, "excluded_collections", omitempty), CS_FIELD(Err, "error", omitempty))

struct DataCenterResponse {
  std::map<std::string, DataCenterDatabaseResponse> Databases;
  std::string ID;

  // The number of shard entries of all excluded collections of all
  // databases.
  int GetExcludedShardsCount() const;
};
CS_RECORD(DataCenterResponse, CS_FIELD(Databases, "databases", omitempty), CS_FIELD(ID, "id"))

struct DataCentersResponse {
  std::vector<DataCenterResponse> DataCenters;

  // The first entry with this ID, or null. The pointer lives as long as
  // the list is unchanged.
  const DataCenterResponse* ByID(std::string_view id) const;
};
CS_RECORD(DataCentersResponse, CS_FIELD(DataCenters, "datacenters", omitempty))

}  // namespace corvanesync::syncapi

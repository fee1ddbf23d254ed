// The creation options of the regular index kinds (the inverted kind
// creates from its InvertedIndexOptions, index_types.h). Members are left
// out when empty or absent unless marked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace corvanesync::corvanedb {

using ZKDFieldType = std::string;

struct CreatePersistentIndexOptions {
  std::string Name = {};
  std::optional<bool> CacheEnabled = {};
  std::vector<std::string> StoredValues = {};
  std::optional<bool> Sparse = {};
  std::optional<bool> Unique = {};
  std::optional<bool> Deduplicate = {};
  std::optional<bool> Estimates = {};
};
CS_RECORD(CreatePersistentIndexOptions, CS_FIELD(Name, "name", omitempty),
          CS_FIELD(CacheEnabled, "cacheEnabled", omitempty), CS_FIELD(StoredValues, "storedValues", omitempty),
          CS_FIELD(Sparse, "sparse", omitempty), CS_FIELD(Unique, "unique", omitempty),
          CS_FIELD(Deduplicate, "deduplicate", omitempty), CS_FIELD(Estimates, "estimates", omitempty))

struct CreateGeoIndexOptions {
  std::string Name = {};
  std::optional<bool> GeoJSON = {};
  std::optional<bool> LegacyPolygons = {};
};
CS_RECORD(CreateGeoIndexOptions, CS_FIELD(Name, "name", omitempty), CS_FIELD(GeoJSON, "geoJson", omitempty),
          CS_FIELD(LegacyPolygons, "legacyPolygons", omitempty))

struct CreateTTLIndexOptions {
  std::string Name = {};
};
CS_RECORD(CreateTTLIndexOptions, CS_FIELD(Name, "name", omitempty))

struct CreateZKDIndexOptions {
  std::string Name = {};
  // Always written, also when empty.
  ZKDFieldType FieldValueTypes = {};
};
CS_RECORD(CreateZKDIndexOptions, CS_FIELD(Name, "name", omitempty), CS_FIELD(FieldValueTypes, "fieldValueTypes"))

}  // namespace corvanesync::corvanedb

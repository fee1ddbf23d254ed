// The index description `IndexResponse` and its option records. The JSON
// form of an IndexResponse is hashed by the sync master to compare the
// indexes of two clusters, so the member order, the left-out rules and the
// null for an absent option record below are a wire format: both sides
// must produce the same bytes for equal indexes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "json/record.h"

namespace corvanesync::corvanedb {

using IndexType = std::string;  // "persistent", "geo", "ttl", "zkd", "inverted", or any kind the server reports
using PrimarySortCompression = std::string;
using CorvaneSearchFeature = std::string;
using ConsolidationPolicyType = std::string;

// Members that every kind of index has.
struct IndexSharedOptions {
  std::string ID;  // collection name, a slash, the index's number
  std::optional<bool> Unique;
  std::optional<bool> Sparse;
  std::optional<bool> IsNewlyCreated;
};
CS_RECORD(IndexSharedOptions, CS_FIELD(ID, "id", omitempty), CS_FIELD(Unique, "unique", omitempty),
          CS_FIELD(Sparse, "sparse", omitempty), CS_FIELD(IsNewlyCreated, "isNewlyCreated", omitempty))

// Options of the regular kinds, as the server reports them.
struct IndexOptions {
  std::vector<std::string> Fields;
  std::optional<bool> Estimates;
  double SelectivityEstimate = 0;
  std::optional<int64_t> MinLength;
  std::optional<bool> Deduplicate;
  std::optional<int64_t> ExpireAfter;
  std::optional<bool> CacheEnabled;
  std::vector<std::string> StoredValues;
  std::optional<bool> GeoJSON;
  std::optional<bool> LegacyPolygons;
};
CS_RECORD(IndexOptions, CS_FIELD(Fields, "fields", omitempty), CS_FIELD(Estimates, "estimates", omitempty),
          CS_FIELD(SelectivityEstimate, "selectivityEstimate", omitempty), CS_FIELD(MinLength, "minLength", omitempty),
          CS_FIELD(Deduplicate, "deduplicate", omitempty), CS_FIELD(ExpireAfter, "expireAfter", omitempty),
          CS_FIELD(CacheEnabled, "cacheEnabled", omitempty), CS_FIELD(StoredValues, "storedValues", omitempty),
          CS_FIELD(GeoJSON, "geoJson", omitempty), CS_FIELD(LegacyPolygons, "legacyPolygons", omitempty))

struct InvertedIndexNestedField {
  std::string Name;
  std::string Analyzer;
  std::vector<CorvaneSearchFeature> Features;
  std::optional<bool> SearchField;
  std::optional<bool> Cache;
  std::vector<InvertedIndexNestedField> Nested;  // to any depth
};
CS_RECORD(InvertedIndexNestedField, CS_FIELD(Name, "name"), CS_FIELD(Analyzer, "analyzer", omitempty),
          CS_FIELD(Features, "features", omitempty), CS_FIELD(SearchField, "searchField", omitempty),
          CS_FIELD(Cache, "cache", omitempty), CS_FIELD(Nested, "nested", omitempty))

struct InvertedIndexField {
  std::string Name;
  std::string Analyzer;
  std::vector<CorvaneSearchFeature> Features;
  std::optional<bool> IncludeAllFields;
  std::optional<bool> SearchField;
  bool TrackListPositions = false;
  std::optional<bool> Cache;
  std::vector<InvertedIndexNestedField> Nested;
};
CS_RECORD(InvertedIndexField, CS_FIELD(Name, "name"), CS_FIELD(Analyzer, "analyzer", omitempty),
          CS_FIELD(Features, "features", omitempty), CS_FIELD(IncludeAllFields, "includeAllFields", omitempty),
          CS_FIELD(SearchField, "searchField", omitempty),
          CS_FIELD(TrackListPositions, "trackListPositions", omitempty), CS_FIELD(Cache, "cache", omitempty),
          CS_FIELD(Nested, "nested", omitempty))

struct StoredValue {
  std::vector<std::string> Fields;
  PrimarySortCompression Compression;
  std::optional<bool> Cache;
};
CS_RECORD(StoredValue, CS_FIELD(Fields, "fields", omitempty), CS_FIELD(Compression, "compression", omitempty),
          CS_FIELD(Cache, "cache", omitempty))

struct PrimarySortEntry {
  std::string Field;
  bool Ascending = false;
};
CS_RECORD(PrimarySortEntry, CS_FIELD(Field, "field"), CS_FIELD(Ascending, "asc"))

struct PrimarySort {
  std::vector<PrimarySortEntry> Fields;
  PrimarySortCompression Compression;
  std::optional<bool> Cache;
};
CS_RECORD(PrimarySort, CS_FIELD(Fields, "fields", omitempty), CS_FIELD(Compression, "compression", omitempty),
          CS_FIELD(Cache, "cache", omitempty))

struct ConsolidationPolicyBytesAccum {
  std::optional<double> Threshold;
};
CS_RECORD(ConsolidationPolicyBytesAccum, CS_FIELD(Threshold, "threshold", omitempty))

struct ConsolidationPolicyTier {
  std::optional<int64_t> MinScore;
  std::optional<int64_t> SegmentsMin;
  std::optional<int64_t> SegmentsMax;
  std::optional<int64_t> SegmentsBytesMax;
  std::optional<int64_t> SegmentsBytesFloor;
};
CS_RECORD(ConsolidationPolicyTier, CS_FIELD(MinScore, "minScore", omitempty),
          CS_FIELD(SegmentsMin, "segmentsMin", omitempty), CS_FIELD(SegmentsMax, "segmentsMax", omitempty),
          CS_FIELD(SegmentsBytesMax, "segmentsBytesMax", omitempty),
          CS_FIELD(SegmentsBytesFloor, "segmentsBytesFloor", omitempty))

// The type, then the members of both policies at the same level.
struct ConsolidationPolicy {
  ConsolidationPolicyType Type;
  ConsolidationPolicyBytesAccum BytesAccum;
  ConsolidationPolicyTier Tier;
};
CS_RECORD(ConsolidationPolicy, CS_FIELD(Type, "type", omitempty), CS_EMBED(BytesAccum), CS_EMBED(Tier))

// Options of the inverted kind: both the creation options and the reported
// ones.
struct InvertedIndexOptions {
  std::string Name;
  std::vector<InvertedIndexField> Fields;
  std::optional<bool> SearchField;
  std::optional<bool> Cache;
  std::vector<StoredValue> StoredValues;
  std::optional<corvanedb::PrimarySort> PrimarySort;
  std::optional<bool> PrimaryKeyCache;
  std::string Analyzer;
  std::vector<CorvaneSearchFeature> Features;
  std::optional<bool> IncludeAllFields;
  bool TrackListPositions = false;
  std::optional<int64_t> Parallelism;
  std::optional<int64_t> CleanupIntervalStep;
  std::optional<int64_t> CommitIntervalMsec;
  std::optional<int64_t> ConsolidationIntervalMsec;
  std::optional<corvanedb::ConsolidationPolicy> ConsolidationPolicy;
  std::optional<int64_t> WriteBufferIdle;
  std::optional<int64_t> WriteBufferActive;
  std::optional<int64_t> WriteBufferSizeMax;
  std::vector<std::string> OptimizeTopK;
};
CS_RECORD(InvertedIndexOptions, CS_FIELD(Name, "name", omitempty), CS_FIELD(Fields, "fields", omitempty),
          CS_FIELD(SearchField, "searchField", omitempty), CS_FIELD(Cache, "cache", omitempty),
          CS_FIELD(StoredValues, "storedValues", omitempty), CS_FIELD(PrimarySort, "primarySort", omitempty),
          CS_FIELD(PrimaryKeyCache, "primaryKeyCache", omitempty), CS_FIELD(Analyzer, "analyzer", omitempty),
          CS_FIELD(Features, "features", omitempty), CS_FIELD(IncludeAllFields, "includeAllFields", omitempty),
          CS_FIELD(TrackListPositions, "trackListPositions", omitempty),
          CS_FIELD(Parallelism, "parallelism", omitempty),
          CS_FIELD(CleanupIntervalStep, "cleanupIntervalStep", omitempty),
          CS_FIELD(CommitIntervalMsec, "commitIntervalMsec", omitempty),
          CS_FIELD(ConsolidationIntervalMsec, "consolidationIntervalMsec", omitempty),
          CS_FIELD(ConsolidationPolicy, "consolidationPolicy", omitempty),
          CS_FIELD(WriteBufferIdle, "writebufferIdle", omitempty),
          CS_FIELD(WriteBufferActive, "writebufferActive", omitempty),
          CS_FIELD(WriteBufferSizeMax, "writebufferSizeMax", omitempty),
          CS_FIELD(OptimizeTopK, "optimizeTopK", omitempty))

// One index.
struct IndexResponse {
  std::string Name;
  IndexType Type;
  IndexSharedOptions Shared;
  std::optional<IndexOptions> RegularIndex;           // every kind but inverted
  std::optional<InvertedIndexOptions> InvertedIndex;  // the inverted kind
};
CS_RECORD(IndexResponse, CS_FIELD(Name, "name", omitempty), CS_FIELD(Type, "type"), CS_EMBED(Shared),
          CS_FIELD(RegularIndex, "indexes"), CS_FIELD(InvertedIndex, "invertedIndexes"))

// Reads one description, picking the option record by its type: "inverted"
// fills InvertedIndex (its Name left empty: the top-level name is the
// description's), any other type RegularIndex. A malformed text or a member
// that does not fit is the JSON error.
Status ReadIndexResponse(std::string_view text, IndexResponse& out);

}  // namespace corvanesync::corvanedb

// The records of a collection's indexes: the index description the server
// sends and the ensure operations write, the inverted index's definition,
// and the callers' options of each ensure operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/v1/errors.h"
#include "driver/v2/corvanedb/index_types.h"
#include "driver/v2/corvanedb/view.h"
#include "json/record.h"

namespace corvanesync::driver {

// "primary", "edge", "hash", "skiplist", "persistent", "geo", "fulltext",
// "ttl", "zkd", "inverted".
using IndexType = std::string;
using corvanedb::CorvaneSearchFeature;
using corvanedb::InvertedIndexField;

// One index as the server describes it. "type", "expireAfter" and the
// error members are always written, everything else only when set.
struct indexData : CorvaneError {
  // "<collection>/<number>".
  std::string ID{};
  std::string Type{};
  std::vector<std::string> Fields{};
  // These flags are optional so that "not given" stays apart from false: nullopt leaves the key
  // out, an explicit false is written. Check that one holds a value before reading it.
  std::optional<bool> Unique{};
  std::optional<bool> Deduplicate{};
  std::optional<bool> Sparse{};
  std::optional<bool> GeoJSON{};
  std::optional<bool> InBackground{};
  std::optional<bool> Estimates{};
  // A plain number, so 0 doubles as "not set": it is left out when written, and a description
  // without the key leaves it at 0. MinLength works the same way.
  int64_t MaxNumCoverCells = 0;
  int64_t MinLength = 0;
  // Seconds.
  int64_t ExpireAfter = 0;
  // Left out when empty, whereas the inverted index's definition writes its name even then.
  std::string Name{};
  std::string FieldValueTypes{};
  std::optional<bool> IsNewlyCreated{};
  // An estimate of 0 and a missing estimate look the same here, and the two levels below share
  // that limit.
  double SelectivityEstimate = 0;
  int64_t BestIndexedLevel = 0;
  int64_t WorstIndexedLevel = 0;
  std::optional<bool> LegacyPolygons{};
  std::optional<bool> CacheEnabled{};
  std::vector<std::string> StoredValues{};
};
// Only members listed here reach the wire, so a new member needs an entry too. ExpireAfter has no
// omitempty, so an index of another type, a geo index for instance, is also written with
// "expireAfter":0. CS_BASE puts the error members beside the index's own keys.
CS_RECORD(indexData, CS_FIELD(ID, "id", omitempty), CS_FIELD(Type, "type"), CS_FIELD(Fields, "fields", omitempty),
          CS_FIELD(Unique, "unique", omitempty), CS_FIELD(Deduplicate, "deduplicate", omitempty),
          CS_FIELD(Sparse, "sparse", omitempty), CS_FIELD(GeoJSON, "geoJson", omitempty),
          CS_FIELD(InBackground, "inBackground", omitempty), CS_FIELD(Estimates, "estimates", omitempty),
          CS_FIELD(MaxNumCoverCells, "maxNumCoverCells", omitempty), CS_FIELD(MinLength, "minLength", omitempty),
          CS_FIELD(ExpireAfter, "expireAfter"), CS_FIELD(Name, "name", omitempty),
          CS_FIELD(FieldValueTypes, "fieldValueTypes", omitempty),
          CS_FIELD(IsNewlyCreated, "isNewlyCreated", omitempty),
          CS_FIELD(SelectivityEstimate, "selectivityEstimate", omitempty),
          CS_FIELD(BestIndexedLevel, "bestIndexedLevel", omitempty),
          CS_FIELD(WorstIndexedLevel, "worstIndexedLevel", omitempty),
          CS_FIELD(LegacyPolygons, "legacyPolygons", omitempty), CS_FIELD(CacheEnabled, "cacheEnabled", omitempty),
          CS_FIELD(StoredValues, "storedValues", omitempty), CS_BASE(CorvaneError))

struct InvertedIndexPrimarySort {
  // Both members are left out when empty, yet the enclosing definition writes "primarySort"
  // regardless, so a definition without a sort carries an empty object there.
  std::vector<corvanedb::CorvaneSearchPrimarySortEntry> Fields{};
  corvanedb::PrimarySortCompression Compression{};
};
CS_RECORD(InvertedIndexPrimarySort, CS_FIELD(Fields, "fields", omitempty),
          CS_FIELD(Compression, "compression", omitempty))

// An inverted index's definition; "name" and "primarySort" are always
// written, the rest when set.
struct InvertedIndexOptions {
  std::string Name{};
  // The plain flags and Parallelism are left out at false and 0, so on the wire those values look
  // the same as no choice at all.
  bool InBackground = false;
  bool IsNewlyCreated = false;
  int64_t Parallelism = 0;
  InvertedIndexPrimarySort PrimarySort{};
  std::vector<corvanedb::StoredValue> StoredValues{};
  std::string Analyzer{};
  std::vector<CorvaneSearchFeature> Features{};
  bool IncludeAllFields = false;
  bool TrackListPositions = false;
  bool SearchField = false;
  // Entries of a record type of their own, where indexData holds bare names under the same key
  // "fields". The two index records are therefore not interchangeable.
  std::vector<InvertedIndexField> Fields{};
  // From here to WriteBufferSizeMax the settings are optional, so a deliberate 0 differs from
  // leaving the choice open, which Parallelism above can't express.
  std::optional<int64_t> ConsolidationIntervalMsec{};
  std::optional<int64_t> CommitIntervalMsec{};
  std::optional<int64_t> CleanupIntervalStep{};
  std::optional<corvanedb::CorvaneSearchConsolidationPolicy> ConsolidationPolicy{};
  // The keys of the three write buffer settings spell "writebuffer" with a small b, unlike the
  // member names.
  std::optional<int64_t> WriteBufferIdle{};
  std::optional<int64_t> WriteBufferActive{};
  std::optional<int64_t> WriteBufferSizeMax{};
  std::vector<std::string> OptimizeTopK{};
};
CS_RECORD(InvertedIndexOptions, CS_FIELD(Name, "name"), CS_FIELD(InBackground, "inBackground", omitempty),
          CS_FIELD(IsNewlyCreated, "isNewlyCreated", omitempty), CS_FIELD(Parallelism, "parallelism", omitempty),
          CS_FIELD(PrimarySort, "primarySort"), CS_FIELD(StoredValues, "storedValues", omitempty),
          CS_FIELD(Analyzer, "analyzer", omitempty), CS_FIELD(Features, "features", omitempty),
          CS_FIELD(IncludeAllFields, "includeAllFields", omitempty),
          CS_FIELD(TrackListPositions, "trackListPositions", omitempty),
          CS_FIELD(SearchField, "searchField", omitempty), CS_FIELD(Fields, "fields", omitempty),
          CS_FIELD(ConsolidationIntervalMsec, "consolidationIntervalMsec", omitempty),
          CS_FIELD(CommitIntervalMsec, "commitIntervalMsec", omitempty),
          CS_FIELD(CleanupIntervalStep, "cleanupIntervalStep", omitempty),
          CS_FIELD(ConsolidationPolicy, "consolidationPolicy", omitempty),
          CS_FIELD(WriteBufferIdle, "writebufferIdle", omitempty),
          CS_FIELD(WriteBufferActive, "writebufferActive", omitempty),
          CS_FIELD(WriteBufferSizeMax, "writebufferSizeMax", omitempty),
          CS_FIELD(OptimizeTopK, "optimizeTopK", omitempty))

// An inverted index as sent and described: the definition at the top
// level, then "type" (always), "id" and the error members (always).
struct invertedIndexData : CorvaneError {
  // Embedded, not nested: its keys stand beside "type" and "id". A key added to the options must
  // not clash with those two or with the error members.
  InvertedIndexOptions Options{};
  std::string Type{};
  std::string ID{};
};
CS_RECORD(invertedIndexData, CS_EMBED(Options), CS_FIELD(Type, "type"), CS_FIELD(ID, "id", omitempty),
          CS_BASE(CorvaneError))

struct EnsureFullTextIndexOptions {
  // An int here but an int64_t in the index record, so passing it on loses nothing.
  int MinLength = 0;
  bool InBackground = false;
  std::string Name{};
  std::optional<bool> Estimates{};
};

struct EnsureGeoIndexOptions {
  // This flag and LegacyPolygons are plain here but optional in indexData, so a caller can't leave
  // them open as Estimates can.
  bool GeoJSON = false;
  bool InBackground = false;
  std::string Name{};
  std::optional<bool> Estimates{};
  bool LegacyPolygons = false;
};

// Skip-list indexes use this type through the alias below and persistent ones inherit from it, so
// a member added here shows up in the options of all three.
struct EnsureHashIndexOptions {
  bool Unique = false;
  bool Sparse = false;
  // Sends "deduplicate" false.
  bool NoDeduplicate = false;
  bool InBackground = false;
  std::string Name{};
  std::optional<bool> Estimates{};
};
using EnsureSkipListIndexOptions = EnsureHashIndexOptions;

// A designated initializer can name the two members below but not the inherited ones; Unique or
// Name must be assigned afterwards or set through a nested base initializer.
struct EnsurePersistentIndexOptions : EnsureHashIndexOptions {
  bool CacheEnabled = false;
  std::vector<std::string> StoredValues{};
};

// Holds neither the expiry nor the indexed fields. The index record has both, so they must reach
// it some other way than through these options.
struct EnsureTTLIndexOptions {
  bool InBackground = false;
  std::string Name{};
  std::optional<bool> Estimates{};
};

struct EnsureZKDIndexOptions {
  bool Unique = false;
  bool InBackground = false;
  std::string Name{};
};

}  // namespace corvanesync::driver

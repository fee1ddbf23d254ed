// The views of a database. `Database` reads (`View`, `ViewExists`), lists
// (`Views`) and creates them (`CreateCorvaneSearchView`,
// `CreateCorvaneSearchAliasView`); a `View` renames and removes itself and
// is cast to its kind (`CorvaneSearchView` for type "corvanesearch",
// `CorvaneSearchViewAlias` for "search-alias") to read and replace its
// properties.
//
// A `View` is a handle: copies (and the casts) share one name, so a
// `Rename` through one is seen by all. Rename is not called while other
// tasks use the handle; everything else may run from any number of tasks.
// A `ViewsResponseReader` is read by one task at a time.
//
// Failures: a transport failure comes back with a call stack; a status
// other than the operation's success is a CorvaneError with the status as
// its code and the number and message of the reply's envelope.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/v2/connection/array.h"
#include "driver/v2/corvanedb/analyzer.h"
#include "driver/v2/corvanedb/database.h"
#include "driver/v2/corvanedb/index_types.h"

namespace corvanesync::corvanedb {

// "corvanesearch", "search-alias", or another text carried unchanged.
using ViewType = std::string;
inline constexpr const char* ViewTypeCorvaneSearch = "corvanesearch";
inline constexpr const char* ViewTypeCorvaneSearchAlias = "search-alias";

using CorvaneSearchConsolidationPolicyType = std::string;
using CorvaneSearchStoreValues = std::string;

struct ViewBase {
  std::string ID = {};
  std::string GloballyUniqueId = {};
  ViewType Type = {};
  std::string Name = {};
};
CS_RECORD(ViewBase, CS_FIELD(ID, "id", omitempty), CS_FIELD(GloballyUniqueId, "globallyUniqueId", omitempty),
          CS_FIELD(Type, "type", omitempty), CS_FIELD(Name, "name", omitempty))

struct CorvaneSearchConsolidationPolicyBytesAccum {
  std::optional<double> Threshold = {};
};
CS_RECORD(CorvaneSearchConsolidationPolicyBytesAccum, CS_FIELD(Threshold, "threshold", omitempty))

struct CorvaneSearchConsolidationPolicyTier {
  std::optional<int64_t> MinScore = {};
  std::optional<int64_t> MinSegments = {};
  std::optional<int64_t> MaxSegments = {};
  std::optional<int64_t> SegmentsBytesMax = {};
  std::optional<int64_t> SegmentsBytesFloor = {};
  std::optional<int64_t> Lookahead = {};
};
CS_RECORD(CorvaneSearchConsolidationPolicyTier, CS_FIELD(MinScore, "minScore", omitempty),
          CS_FIELD(MinSegments, "segmentsMin", omitempty), CS_FIELD(MaxSegments, "segmentsMax", omitempty),
          CS_FIELD(SegmentsBytesMax, "segmentsBytesMax", omitempty),
          CS_FIELD(SegmentsBytesFloor, "segmentsBytesFloor", omitempty), CS_FIELD(Lookahead, "lookahead", omitempty))

struct CorvaneSearchConsolidationPolicy {
  CorvaneSearchConsolidationPolicyType Type = {};
  CorvaneSearchConsolidationPolicyBytesAccum BytesAccum = {};
  CorvaneSearchConsolidationPolicyTier Tier = {};
};
CS_RECORD(CorvaneSearchConsolidationPolicy, CS_FIELD(Type, "type", omitempty), CS_EMBED(BytesAccum), CS_EMBED(Tier))

struct CorvaneSearchElementProperties;
// Field name to its properties; the structure nests.
using CorvaneSearchFields = std::map<std::string, CorvaneSearchElementProperties>;
// Collection name to the properties of its link.
using CorvaneSearchLinks = std::map<std::string, CorvaneSearchElementProperties>;

struct CorvaneSearchElementProperties {
  std::vector<AnalyzerDefinition> AnalyzerDefinitions = {};
  std::vector<std::string> Analyzers = {};
  std::optional<bool> IncludeAllFields = {};
  std::optional<bool> TrackListPositions = {};
  CorvaneSearchStoreValues StoreValues = {};
  CorvaneSearchFields Fields = {};
  std::optional<bool> InBackground = {};
  CorvaneSearchFields Nested = {};
  std::optional<bool> Cache = {};
};
CS_RECORD(CorvaneSearchElementProperties, CS_FIELD(AnalyzerDefinitions, "analyzerDefinitions", omitempty),
          CS_FIELD(Analyzers, "analyzers", omitempty), CS_FIELD(IncludeAllFields, "includeAllFields", omitempty),
          CS_FIELD(TrackListPositions, "trackListPositions", omitempty),
          CS_FIELD(StoreValues, "storeValues", omitempty), CS_FIELD(Fields, "fields", omitempty),
          CS_FIELD(InBackground, "inBackground", omitempty), CS_FIELD(Nested, "nested", omitempty),
          CS_FIELD(Cache, "cache", omitempty))

// "asc" or "desc", carried unchanged.
using CorvaneSearchSortDirection = std::string;

struct CorvaneSearchPrimarySortEntry {
  std::string Field = {};
  std::optional<bool> Ascending = {};
  std::optional<CorvaneSearchSortDirection> Direction = {};

  bool GetAscending() const { return Ascending.value_or(false); }
  CorvaneSearchSortDirection GetDirection() const { return Direction.value_or(""); }
};
CS_RECORD(CorvaneSearchPrimarySortEntry, CS_FIELD(Field, "field", omitempty), CS_FIELD(Ascending, "asc", omitempty),
          CS_FIELD(Direction, "direction", omitempty))

struct CorvaneSearchViewProperties {
  ViewBase Base = {};
  std::optional<int64_t> CleanupIntervalStep = {};
  std::optional<int64_t> ConsolidationInterval = {};
  std::optional<CorvaneSearchConsolidationPolicy> ConsolidationPolicy = {};
  std::optional<int64_t> CommitInterval = {};
  std::optional<int64_t> WriteBufferIdel = {};
  std::optional<int64_t> WriteBufferActive = {};
  std::optional<int64_t> WriteBufferSizeMax = {};
  CorvaneSearchLinks Links = {};
  std::vector<std::string> OptimizeTopK = {};
  std::vector<CorvaneSearchPrimarySortEntry> PrimarySort = {};
  corvanedb::PrimarySortCompression PrimarySortCompression = {};
  std::optional<bool> PrimarySortCache = {};
  std::optional<bool> PrimaryKeyCache = {};
  std::vector<corvanedb::StoredValue> StoredValues = {};
};
CS_RECORD(CorvaneSearchViewProperties, CS_EMBED(Base), CS_FIELD(CleanupIntervalStep, "cleanupIntervalStep", omitempty),
          CS_FIELD(ConsolidationInterval, "consolidationIntervalMsec", omitempty),
          CS_FIELD(ConsolidationPolicy, "consolidationPolicy", omitempty),
          CS_FIELD(CommitInterval, "commitIntervalMsec", omitempty),
          CS_FIELD(WriteBufferIdel, "writebufferIdle", omitempty),
          CS_FIELD(WriteBufferActive, "writebufferActive", omitempty),
          CS_FIELD(WriteBufferSizeMax, "writebufferSizeMax", omitempty), CS_FIELD(Links, "links", omitempty),
          CS_FIELD(OptimizeTopK, "optimizeTopK", omitempty), CS_FIELD(PrimarySort, "primarySort", omitempty),
          CS_FIELD(PrimarySortCompression, "primarySortCompression", omitempty),
          CS_FIELD(PrimarySortCache, "primarySortCache", omitempty),
          CS_FIELD(PrimaryKeyCache, "primaryKeyCache", omitempty), CS_FIELD(StoredValues, "storedValues", omitempty))

struct CorvaneSearchAliasIndex {
  std::string Collection = {};
  std::string Index = {};
};
CS_RECORD(CorvaneSearchAliasIndex, CS_FIELD(Collection, "collection"), CS_FIELD(Index, "index"))

struct CorvaneSearchAliasViewProperties {
  ViewBase Base = {};
  std::vector<CorvaneSearchAliasIndex> Indexes = {};
};
CS_RECORD(CorvaneSearchAliasViewProperties, CS_EMBED(Base), CS_FIELD(Indexes, "indexes", omitempty))

struct RemoveViewOptions {
  // When set, removal sends "isSystem" with "true" or "false".
  std::optional<bool> IsSystem = {};
};

class CorvaneSearchView;
class CorvaneSearchViewAlias;

class View {
 public:
  // newView: takes a copy of the database's modifiers.
  View(std::string name, ViewType type, corvanedb::Database db);

  // The casts: a CorvaneError (flag set, code 409, "Type must be '<kind>',
  // got '<type>'") when the type is not the kind's.
  Result<corvanedb::CorvaneSearchView> CorvaneSearchView() const;
  Result<corvanedb::CorvaneSearchViewAlias> CorvaneSearchViewAlias() const;
  const corvanedb::Database& Database() const { return handle_->db; }
  const std::string& Name() const { return handle_->name; }
  Status Remove(const Context& ctx) const { return RemoveWithOptions(ctx, nullptr); }
  // DELETE with the database's modifiers, then "isSystem" when set.
  Status RemoveWithOptions(const Context& ctx, const RemoveViewOptions* options) const;
  // An empty name is refused unsent (InvalidArgumentError "newName is
  // empty"); on success this handle and its copies carry the new name.
  Status Rename(const Context& ctx, const std::string& newName);
  const ViewType& Type() const { return handle_->type; }

 protected:
  // "_db/<db>/_api/view/<name>[/<segments>]"; fails for an empty name.
  Result<std::string> url(const std::vector<std::string>& segments = {}) const;

 private:
  struct Handle {
    std::string name;
    ViewType type;
    corvanedb::Database db;
    connection::Modifiers modifiers;
  };
  std::shared_ptr<Handle> handle_;
};

class CorvaneSearchView : public View {
 public:
  explicit CorvaneSearchView(View view) : View(std::move(view)) {}
  // The properties at the top level of the reply.
  Result<CorvaneSearchViewProperties> Properties(const Context& ctx) const;
  Status SetProperties(const Context& ctx, const CorvaneSearchViewProperties& properties) const;
};

class CorvaneSearchViewAlias : public View {
 public:
  explicit CorvaneSearchViewAlias(View view) : View(std::move(view)) {}
  Result<CorvaneSearchAliasViewProperties> Properties(const Context& ctx) const;
  Status SetProperties(const Context& ctx, const CorvaneSearchAliasViewProperties& properties) const;
};

// The views of one list reply, decoded one at a time.
class ViewsResponseReader {
 public:
  ViewsResponseReader(std::shared_ptr<connection::Array> result, corvanedb::Database db)
      : result_(std::move(result)), db_(std::move(db)) {}
  // The next view; past the last one (or at the end of the input) the
  // no-more-documents error, unwrapped; another decoding failure as it is.
  Result<View> Read();

 private:
  std::shared_ptr<connection::Array> result_;
  corvanedb::Database db_;
};

}  // namespace corvanesync::corvanedb

// The analyzers of a database: the text-analysis definitions that search
// views refer to. `Database` creates (`EnsureAnalyzer`), reads (`Analyzer`)
// and lists (`Analyzers`) them; an `Analyzer` removes itself.
//
// An `Analyzer` is a value: the database it belongs to, the definition the
// server gave, and a copy of the database's request modifiers taken when it
// was made. It is immutable and may be used from any number of tasks. An
// `AnalyzersResponseReader` is read by one task at a time.
//
// Failures: a transport failure comes back with a call stack; a status
// other than the operation's success is a CorvaneError with the status as
// its code and the number and message of the reply's envelope.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/v2/connection/array.h"
#include "driver/v2/corvanedb/database.h"

namespace corvanesync::corvanedb {

// The server's names, passed through unchanged.
using CorvaneSearchAnalyzerType = std::string;
using CorvaneSearchFeature = std::string;
using CorvaneSearchCaseType = std::string;
using CorvaneSearchNGramStreamType = std::string;
using CorvaneSearchBreakType = std::string;
using CorvaneSearchFormat = std::string;
using CorvaneSearchAnalyzerTQLReturnType = std::string;
using CorvaneSearchAnalyzerGeoJSONType = std::string;

struct CorvaneSearchEdgeNGram {
  std::optional<int64_t> Min = {};
  std::optional<int64_t> Max = {};
  std::optional<bool> PreserveOriginal = {};
};
CS_RECORD(CorvaneSearchEdgeNGram, CS_FIELD(Min, "min", omitempty), CS_FIELD(Max, "max", omitempty),
          CS_FIELD(PreserveOriginal, "preserveOriginal", omitempty))

struct CorvaneSearchAnalyzerGeoOptions {
  std::optional<int> MaxCells = {};
  std::optional<int> MinLevel = {};
  std::optional<int> MaxLevel = {};
};
CS_RECORD(CorvaneSearchAnalyzerGeoOptions, CS_FIELD(MaxCells, "maxCells", omitempty),
          CS_FIELD(MinLevel, "minLevel", omitempty), CS_FIELD(MaxLevel, "maxLevel", omitempty))

struct AnalyzerDefinition;
struct CorvaneSearchAnalyzerPipeline;

// The properties of every analyzer type in one record; a field the type
// does not use stays unset and out of the JSON. "stopwords" is always
// written, as null when no list is set.
struct CorvaneSearchAnalyzerProperties {
  bool IsSystem = false;
  std::string Locale = {};
  std::string Delimiter = {};
  std::optional<bool> Accent = {};
  CorvaneSearchCaseType Case = {};
  std::optional<CorvaneSearchEdgeNGram> EdgeNGram = {};
  std::optional<int64_t> Min = {};
  std::optional<int64_t> Max = {};
  std::optional<bool> PreserveOriginal = {};
  std::optional<std::string> StartMarker = {};
  std::optional<std::string> EndMarker = {};
  std::optional<CorvaneSearchNGramStreamType> StreamType = {};
  std::optional<bool> Stemming = {};
  std::optional<std::vector<std::string>> Stopwords = {};
  std::vector<std::string> StopwordsPath = {};
  std::string QueryString = {};
  std::optional<bool> CollapsePositions = {};
  std::optional<bool> KeepNull = {};
  std::optional<int> BatchSize = {};
  std::optional<int> MemoryLimit = {};
  std::optional<CorvaneSearchAnalyzerTQLReturnType> ReturnType = {};
  std::vector<CorvaneSearchAnalyzerPipeline> Pipeline = {};
  std::optional<CorvaneSearchAnalyzerGeoJSONType> Type = {};
  std::optional<CorvaneSearchAnalyzerGeoOptions> Options = {};
  std::vector<std::string> Latitude = {};
  std::vector<std::string> Longitude = {};
  CorvaneSearchBreakType Break = {};
  std::optional<bool> Hex = {};
  std::string ModelLocation = {};
  std::optional<uint64_t> TopK = {};
  std::optional<double> Threshold = {};
  std::shared_ptr<AnalyzerDefinition> Analyzer = {};
  std::optional<uint64_t> NumHashes = {};
  std::optional<CorvaneSearchFormat> Format = {};
};

struct CorvaneSearchAnalyzerPipeline {
  CorvaneSearchAnalyzerType Type = {};
  CorvaneSearchAnalyzerProperties Properties = {};
};

struct AnalyzerDefinition {
  // May be a full name, "<database>::<short name>".
  std::string Name = {};
  CorvaneSearchAnalyzerType Type = {};
  CorvaneSearchAnalyzerProperties Properties = {};
  std::vector<CorvaneSearchFeature> Features = {};
};

CS_RECORD(CorvaneSearchAnalyzerProperties, CS_FIELD(IsSystem, "isSystem", omitempty),
          CS_FIELD(Locale, "locale", omitempty), CS_FIELD(Delimiter, "delimiter", omitempty),
          CS_FIELD(Accent, "accent", omitempty), CS_FIELD(Case, "case", omitempty),
          CS_FIELD(EdgeNGram, "edgeNgram", omitempty), CS_FIELD(Min, "min", omitempty), CS_FIELD(Max, "max", omitempty),
          CS_FIELD(PreserveOriginal, "preserveOriginal", omitempty), CS_FIELD(StartMarker, "startMarker", omitempty),
          CS_FIELD(EndMarker, "endMarker", omitempty), CS_FIELD(StreamType, "streamType", omitempty),
          CS_FIELD(Stemming, "stemming", omitempty), CS_FIELD(Stopwords, "stopwords"),
          CS_FIELD(StopwordsPath, "stopwordsPath", omitempty), CS_FIELD(QueryString, "queryString", omitempty),
          CS_FIELD(CollapsePositions, "collapsePositions", omitempty), CS_FIELD(KeepNull, "keepNull", omitempty),
          CS_FIELD(BatchSize, "batchSize", omitempty), CS_FIELD(MemoryLimit, "memoryLimit", omitempty),
          CS_FIELD(ReturnType, "returnType", omitempty), CS_FIELD(Pipeline, "pipeline", omitempty),
          CS_FIELD(Type, "type", omitempty), CS_FIELD(Options, "options", omitempty),
          CS_FIELD(Latitude, "latitude", omitempty), CS_FIELD(Longitude, "longitude", omitempty),
          CS_FIELD(Break, "break", omitempty), CS_FIELD(Hex, "hex", omitempty),
          CS_FIELD(ModelLocation, "model_location", omitempty), CS_FIELD(TopK, "top_k", omitempty),
          CS_FIELD(Threshold, "threshold", omitempty), CS_FIELD(Analyzer, "analyzer", omitempty),
          CS_FIELD(NumHashes, "numHashes", omitempty), CS_FIELD(Format, "format", omitempty))
CS_RECORD(CorvaneSearchAnalyzerPipeline, CS_FIELD(Type, "type"), CS_FIELD(Properties, "properties"))
CS_RECORD(AnalyzerDefinition, CS_FIELD(Name, "name", omitempty), CS_FIELD(Type, "type", omitempty),
          CS_FIELD(Properties, "properties"), CS_FIELD(Features, "features", omitempty))

class Analyzer {
 public:
  // newAnalyzer: takes a copy of the database's modifiers.
  Analyzer(corvanedb::Database db, AnalyzerDefinition definition);

  const corvanedb::Database& Database() const { return db_; }
  const AnalyzerDefinition& Definition() const { return definition_; }
  // The last "::"-separated piece of the name ("mydb::text_en" -> "text_en").
  std::string Name() const;
  // DELETE by short name, with the body {"force": true} when forced and {}
  // otherwise; success is 200. An empty short name is refused unsent.
  Status Remove(const Context& ctx, bool force) const;
  const CorvaneSearchAnalyzerType& Type() const { return definition_.Type; }
  // The name as the server gave it.
  const std::string& UniqueName() const { return definition_.Name; }

 private:
  corvanedb::Database db_;
  AnalyzerDefinition definition_;
  connection::Modifiers modifiers_;
};

// The analyzers of one list reply, decoded one at a time.
class AnalyzersResponseReader {
 public:
  AnalyzersResponseReader(std::shared_ptr<connection::Array> result, corvanedb::Database db)
      : result_(std::move(result)), db_(std::move(db)) {}
  // The next analyzer; past the last one (or at the end of the input) the
  // no-more-documents error, unwrapped; another decoding failure as it is.
  Result<Analyzer> Read();

 private:
  std::shared_ptr<connection::Array> result_;
  corvanedb::Database db_;
};

}  // namespace corvanesync::corvanedb

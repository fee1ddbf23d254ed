// The records of a database's collections, analyzers and stream
// transactions. Collection creation and analyzer properties are the
// version-2 driver's records, so both drivers write one form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/runtime/clock.h"
#include "driver/v1/errors.h"
#include "driver/v2/corvanedb/analyzer.h"
#include "driver/v2/corvanedb/collection_types.h"
#include "driver/v2/corvanedb/transaction.h"
#include "json/record.h"

namespace corvanesync::driver {

// `Init` sets AllowUserKeysPtr from AllowUserKeys; CreateCollection calls
// it on the caller's options.
using CreateCollectionOptions = corvanedb::CreateCollectionProperties;
using corvanedb::CorvaneSearchAnalyzerProperties;
using corvanedb::TransactionStatusRecord;

struct CorvaneSearchAnalyzerDefinition : CorvaneError {
  // The full name, "<database>::<name>", or the short one.
  std::string Name{};
  std::string Type{};
  std::vector<std::string> Features{};
  CorvaneSearchAnalyzerProperties Properties{};
};
CS_RECORD(CorvaneSearchAnalyzerDefinition, CS_FIELD(Name, "name", omitempty), CS_FIELD(Type, "type", omitempty),
          CS_FIELD(Features, "features", omitempty), CS_FIELD(Properties, "properties"), CS_BASE(CorvaneError))

struct TransactionCollections {
  std::vector<std::string> Read{};
  std::vector<std::string> Write{};
  std::vector<std::string> Exclusive{};
};
CS_RECORD(TransactionCollections, CS_FIELD(Read, "read", omitempty), CS_FIELD(Write, "write", omitempty),
          CS_FIELD(Exclusive, "exclusive", omitempty))

struct BeginTransactionOptions {
  bool WaitForSync = false;
  bool AllowImplicit = false;
  Duration LockTimeout{};
  uint64_t MaxTransactionSize = 0;
};
// Accepted and not used.
struct CommitTransactionOptions {};
struct AbortTransactionOptions {};

}  // namespace corvanesync::driver

// A state record for the poll tests: the agency cache's kinds of value (a
// bool, an unsigned counter, a text map, nested records) and the kinds its
// record lacks (a list, a signed counter, an optional).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"

namespace corvanesync::agency::poll::testing {

struct Plan {
  uint64_t Version = 0;
};
CS_RECORD(Plan, CS_FIELD(Version, "Version"))

struct Corvane {
  bool Readonly = false;
  Plan plan;
};
CS_RECORD(Corvane, CS_FIELD(Readonly, "Readonly"), CS_FIELD(plan, "Plan"))

struct Sync {
  std::map<std::string, std::string> Masters;
};
CS_RECORD(Sync, CS_FIELD(Masters, "masters"))

struct SyncRoot {
  Sync corvanesync;
};
CS_RECORD(SyncRoot, CS_FIELD(corvanesync, "corvanesync"))

struct Root {
  Corvane corvane;
  SyncRoot corvanedb;
  std::vector<std::string> list;
  int64_t counter = 0;
  std::optional<uint64_t> opt;
  // Not a field of the agency's view at all.
  std::string hidden;
};
CS_RECORD(Root, CS_FIELD(corvane, "corvane"), CS_FIELD(corvanedb, "corvanedb"), CS_FIELD(list, "list"),
          CS_FIELD(counter, "counter"), CS_FIELD(opt, "opt"), CS_FIELD(hidden, "-"))

}  // namespace corvanesync::agency::poll::testing

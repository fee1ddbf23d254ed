// The part of the agency tree that the agency cache keeps, as a state
// record for the long poll's applier (agency/poll): only these keys are
// held, every other agency key is passed over.
//
//   /corvane/Readonly                  the cluster is switched to read-only
//   /corvane/Plan/Version              the version of the cluster's plan
//   /corvanedb/corvanesync/masters     master ID -> the master's endpoint
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "driver/v2/corvanedb/server_info.h"
#include "json/codec.h"

namespace corvanesync::access {

struct AgencyPlan {
  uint64_t Version = 0;
};
CS_RECORD(AgencyPlan, CS_FIELD(Version, "Version"))

struct AgencyCorvane {
  bool Readonly = false;
  AgencyPlan Plan;

  // "readonly" when Readonly, else "default".
  corvanesync::corvanedb::ServerMode GetServerMode() const;
};
CS_RECORD(AgencyCorvane, CS_FIELD(Readonly, "Readonly"), CS_FIELD(Plan, "Plan"))

struct AgencyCorvanesync {
  std::map<std::string, std::string> Masters;
};
CS_RECORD(AgencyCorvanesync, CS_FIELD(Masters, "masters"))

struct AgencyCorvaneDB {
  AgencyCorvanesync Corvanesync;
};
CS_RECORD(AgencyCorvaneDB, CS_FIELD(Corvanesync, "corvanesync"))

struct AgencyRoot {
  AgencyCorvane Corvane;
  AgencyCorvaneDB CorvaneDB;
};
CS_RECORD(AgencyRoot, CS_FIELD(Corvane, "corvane"), CS_FIELD(CorvaneDB, "corvanedb"))

}  // namespace corvanesync::access

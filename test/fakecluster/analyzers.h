// The analyzers of every database, as the coordinators share them. An
// analyzer is kept as its definition ("name", "type", "properties",
// "features"), named in full "<database>::<short name>". Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakecluster/reply.h"

namespace corvanesync::fakecluster {

inline constexpr int kErrAnalyzerNotFound = 1202;

class AnalyzerStore {
 public:
  // Creates the analyzer the definition describes, or finds an equal one
  // (`created` tells which). A different definition under the same name is
  // a conflict.
  struct Ensured {
    nlohmann::json definition;
    bool created = false;
  };
  ApiResult<Ensured> Ensure(const std::string& db, nlohmann::json definition);
  // `name` is the short or the full name.
  ApiResult<nlohmann::json> Get(const std::string& db, const std::string& name) const;
  std::vector<nlohmann::json> List(const std::string& db) const;
  // Answers the full name of the removed analyzer.
  ApiResult<std::string> Remove(const std::string& db, const std::string& name);
  // The full name an analyzer of `db` has for a short or full name; empty
  // when `name` belongs to another database.
  static std::string FullName(const std::string& db, const std::string& name);

 private:
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> analyzers_;  // full name -> definition
};

}  // namespace corvanesync::fakecluster

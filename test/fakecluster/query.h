// The query forms the simulated coordinators understand (see README.md):
//
//   FOR <var> IN @@<param> RETURN <var>
//   FOR <var> IN @@<param> SORT <var>._key RETURN <var>
//
// Keywords in any letter case, any whitespace between the words. The
// collection comes only from a bind parameter, never from the text, so a
// name can never change a query. Anything else is refused with 400 and
// errorNum 1501 naming the accepted forms.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fakecluster/reply.h"

namespace corvanesync::fakecluster {

inline constexpr int kErrQueryParse = 1501;
inline constexpr int kErrQueryBindParameterMissing = 1551;
inline constexpr int kErrQueryBindParameterUndeclared = 1552;
inline constexpr int kErrQueryBindParameterType = 1553;

struct Query {
  // The bind parameter naming the collection, without "@@".
  std::string collection_param;
  // The result is ordered by document key (byte order), not shard by shard.
  bool sort_by_key = false;
};

ApiResult<Query> ParseQuery(std::string_view text);

// The collection name the bind variables give the query. Every declared
// parameter needs a value, every value a declared parameter, and the
// collection parameter's value is a text.
ApiResult<std::string> BindCollection(const Query& query, const nlohmann::json& bind_vars);

}  // namespace corvanesync::fakecluster

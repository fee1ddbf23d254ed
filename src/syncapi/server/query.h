// Reading a request's query for the sync API's handlers.
#pragma once

#include <string>
#include <string_view>

#include "http/server/request.h"

namespace corvanesync::syncapi {

// The first value of the query parameter `key`, decoded; empty when there
// is none (a present key with an empty value is empty too).
inline std::string GetQueryValue(const httpserver::Request& request, std::string_view key) {
  return request.Query(key).value_or("");
}

}  // namespace corvanesync::syncapi

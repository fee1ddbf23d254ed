/*
 * Builds the poll's request path from the parameters that are set: index 7 with 2.5 seconds gives
 * "/_api/agency/poll?index=7&timeout=2.500000", index 0 with no timeout the bare path.
 */
#include "cluster/agency/poll/get_agency_poll.h"

#include <chrono>

#include <fmt/format.h>

namespace corvanesync::agency::poll {

std::string agencyPollPath(uint64_t index, Duration timeout) {
  std::string query;
  if (index != 0) query = fmt::format("index={}", index);
  if (timeout > Duration::zero()) {
    if (!query.empty()) query += '&';
    query += fmt::format("timeout={:.6f}", std::chrono::duration<double>(timeout).count());
  }
  return query.empty() ? "/_api/agency/poll" : fmt::format("{}?{}", "/_api/agency/poll", query);
}

}  // namespace corvanesync::agency::poll

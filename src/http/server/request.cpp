#include "http/server/request.h"

#include "http/client/percent.h"

namespace corvanesync::httpserver {

std::optional<std::string> Request::Query(std::string_view key) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    // A pair with a malformed escape is skipped, as if it were not there.
    auto name = http::PercentDecode(pair.substr(0, eq), true);
    if (!name || *name != key) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = http::PercentDecode(pair.substr(eq + 1), true);
    if (!value) continue;
    return std::move(*value);
  }
  return std::nullopt;
}

}  // namespace corvanesync::httpserver

#include "driver/v2/corvanedb/server_info.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace corvanesync::corvanedb {

std::string VersionInfo::String() const {
  std::string out = fmt::format("{}, version {}, license {}", Server, Version.String(), License);
  if (Details.empty()) return out;
  std::vector<std::string> lines;
  for (const auto& [key, value] : Details) {
    // Texts read plainly; other values as their compact JSON, which is the
    // same for equal values (object keys sorted).
    lines.push_back(fmt::format("{}: {}", key, value.is_string() ? value.get<std::string>() : value.dump()));
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) out += "\n" + line;
  return out;
}

}  // namespace corvanesync::corvanedb

#include "master/human_size.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace corvanesync::syncmaster {

std::string HumanSize(int64_t bytes) {
  static constexpr std::array<std::string_view, 7> kHumanSizeUnits = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  // The magnitude in unsigned arithmetic: INT64_MIN has no positive twin.
  const bool negative = bytes < 0;
  const uint64_t value = negative ? ~static_cast<uint64_t>(bytes) + 1 : static_cast<uint64_t>(bytes);
  const std::string_view sign = negative ? "-" : "";
  if (value < 1000) return fmt::format("{}{} B", sign, value);
  size_t unit = 0;
  uint64_t scale = 1;
  while (unit + 1 < kHumanSizeUnits.size() && value / scale >= 1000) {
    scale *= 1000;
    ++unit;
  }
  // Tenths of the unit, rounded half up, in two steps so that nothing
  // overflows: the remainder is below the unit, at most 10^18.
  const uint64_t tenths = value / scale * 10 + (value % scale * 10 + scale / 2) / scale;
  if (tenths < 100) return fmt::format("{}{}.{} {}", sign, tenths / 10, tenths % 10, kHumanSizeUnits[unit]);
  return fmt::format("{}{} {}", sign, (tenths + 5) / 10, kHumanSizeUnits[unit]);
}

}  // namespace corvanesync::syncmaster

/*
 * Writes durations as text for people, in an exact form and a rough one. FormatDuration works on a
 * count of nanoseconds and picks the unit by size, with Fraction supplying the decimals.
 * FormatRelativeDuration truncates to one whole unit and tells past from future in words.
 */
#include "base/utils/duration.h"

#include <cstdint>

#include <fmt/format.h>

namespace corvanesync::utils {
namespace {

// `value` / `unit` with the remainder as a decimal fraction, trailing
// zeros dropped: (1500, 1000) is "1.5".
std::string Fraction(uint64_t value, uint64_t unit) {
  std::string out = fmt::format("{}", value / unit);
  uint64_t rest = value % unit;
  if (rest == 0) return out;
  std::string digits;
  // Takes one digit per power of ten, so `unit` must itself be one. Leading zeros are kept: (1050,
  // 1000) yields "050", trimmed to "05", hence "1.05".
  for (uint64_t scale = unit / 10; scale > 0; scale /= 10) {
    digits += static_cast<char>('0' + rest / scale);
    rest %= scale;
  }
  while (digits.ends_with('0')) digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t count = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (count == 0) return "0s";
  // The magnitude of the smallest count does not fit a signed value.
  const uint64_t n = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  const std::string sign = count < 0 ? "-" : "";
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (n < kMicro) return fmt::format("{}{}ns", sign, n);
  if (n < kMilli) return sign + Fraction(n, kMicro) + "µs";
  if (n < kSecond) return sign + Fraction(n, kMilli) + "ms";
  const uint64_t seconds = n / kSecond;
  // Joins the seconds within the minute and the part below a second again, so that one call writes
  // both: 3723.5 s gives "3.5s" here, after "1h2m".
  const std::string secs = Fraction(seconds % 60 * kSecond + n % kSecond, kSecond) + "s";
  if (seconds < 60) return sign + secs;
  const uint64_t minutes = seconds / 60;
  if (minutes < 60) return fmt::format("{}{}m{}", sign, minutes, secs);
  return fmt::format("{}{}h{}m{}", sign, minutes / 60, minutes % 60, secs);
}

std::string FormatRelativeDuration(Duration d) {
  using std::chrono::hours;
  const bool past = d < Duration::zero();
  const Duration abs = past ? -d : d;
  std::string amount;
  if (abs >= hours(48)) {
    // Both steps round down, so 71 h is still "2 days".
    amount = fmt::format("{} days", std::chrono::duration_cast<hours>(abs).count() / 24);
  } else if (abs >= hours(2)) {
    amount = fmt::format("{} hours", std::chrono::duration_cast<hours>(abs).count());
  } else {
    // Anything under a minute, zero included, comes out as "0 minutes".
    amount = fmt::format("{} minutes", std::chrono::duration_cast<std::chrono::minutes>(abs).count());
  }
  return past ? amount + " ago" : "in " + amount;
}

}  // namespace corvanesync::utils

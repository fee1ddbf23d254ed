/*
 * Reads two gauges of a DB server out of one metrics answer, so the total and the free figure
 * belong to the same request. A gauge passes its checks in a fixed order before its double becomes
 * an integer. The first gauge that fails ends the call, so no caller gets half a pair.
 */
#include "cluster/access/disk_usage.h"

#include <cmath>
#include <string>

namespace corvanesync::access {

Result<int64_t> getIntGaugeValue(const MetricFamilies& families, std::string_view name) {
  const auto family = families.find(std::string(name));
  if (family == families.end()) return Fail(errors::Newf("metrics family {} not found", name));
  if (family->second.samples.empty()) return Fail(errors::Newf("no metrics found for {}", name));
  if (family->second.type != metrics::MetricType::kGauge) {
    return Fail(errors::Newf("expected metrics {} to be of 'gauge' type", name));
  }
  const double value = family->second.samples.front().value;
  if (!std::isfinite(value)) return Fail(errors::Newf("no measurements for gauge {}", name));
  // A value the server sends past the 64-bit range has no integer to be.
  const double whole = std::trunc(value);
  // Converting a double outside the range of int64_t is undefined, so this test has to come before
  // the cast. -2^63 fits and 2^63 does not, hence < on one side and >= on the other.
  if (whole >= 0x1p63 || whole < -0x1p63) return Fail(errors::Newf("value of gauge {} is out of range", name));
  return static_cast<int64_t>(whole);
}

Result<std::pair<int64_t, int64_t>> GetDBServerDiskUsageFromMetrics(const Context& ctx, const Client& client,
                                                                    std::string_view dbServerID) {
  MetricFamilies families = CS_TRY_WRAP(client.Metrics(ctx, dbServerID), "getting Metrics failed");
  int64_t values[2] = {};
  const char* const names[2] = {"rocksdb_total_disk_space", "rocksdb_free_disk_space"};
  for (int i = 0; i < 2; ++i) {
    int64_t value = CS_TRY_WRAPF(getIntGaugeValue(families, names[i]), "could not get metrics value for {}", names[i]);
    values[i] = value;
  }
  return std::pair{values[0], values[1]};
}

}  // namespace corvanesync::access

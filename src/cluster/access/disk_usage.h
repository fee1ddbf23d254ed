// The disk totals of a DB server, read from its metrics: the control
// process sizes the target deployment by them and the master reports them
// in its cluster configuration.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "cluster/access/client.h"

namespace corvanesync::access {

// (total, free) bytes from the gauges "rocksdb_total_disk_space" and
// "rocksdb_free_disk_space" of the server's metrics, fetched through
// `client` ("getting Metrics failed"; "could not get metrics value for
// <name>" around getIntGaugeValue's reason). Blocks on one request.
Result<std::pair<int64_t, int64_t>> GetDBServerDiskUsageFromMetrics(const Context& ctx, const Client& client,
                                                                    std::string_view dbServerID);

// The first sample of the gauge family `name`, its fraction dropped:
// "metrics family <name> not found", "no metrics found for <name>",
// "expected metrics <name> to be of 'gauge' type", "value of gauge <name>
// is out of range" (past the 64-bit range).
Result<int64_t> getIntGaugeValue(const MetricFamilies& families, std::string_view name);

}  // namespace corvanesync::access

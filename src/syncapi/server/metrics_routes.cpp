/*
 * Exposes the process-wide metrics registry as text and as JSON, along with the profiling pages.
 * MonitoringRoutes adds a route only if its switch in the configuration is on, so the router does
 * not know a disabled path at all.
 */
#include "base/metrics/registry.h"
#include "base/metrics/text_format.h"
#include "syncapi/server/metrics_json.h"
#include "syncapi/server/pprof.h"
#include "syncapi/server/respond.h"

namespace corvanesync::server {

namespace {

void metricsText(const Call& c) {
  auto families = metrics::DefaultRegistry().Gather();
  // Headers have to be set before WriteHeader sends them.
  c.w.header().Set("Content-Type", std::string(metrics::kTextContentType));
  c.w.WriteHeader(200);
  (void)c.w.Write(metrics::FormatText(families));  // a failed write means the client has gone
}

void jsonMetricsExporter(const Call& c) {
  auto families = metrics::DefaultRegistry().Gather();
  (void)sendJSON(c.w, 200, JSONMetrics(families));  // a failed write means the client has gone
}

}  // namespace

std::vector<Route> MonitoringRoutes(const ServerConfig& config) {
  using A = Authenticator;
  const std::vector<A> monitoring = {A::monitoringTokenAuth, A::tokenAuth, A::jwtAuth, A::clientCertAuth, A::basicAuth};
  std::vector<Route> routes;
  if (config.EnableMetrics) {
    routes.push_back({"GET", "/metrics", monitoring, metricsText});
    routes.push_back({"GET", "/metrics.json", monitoring, jsonMetricsExporter});
  }
  // The trailing wildcard lets one handler serve all profile names below this path.
  if (config.Profile) routes.push_back({"GET", "/debug/pprof/*path", {}, pprof, kSmallBody, Wrapping::kBare});
  return routes;
}

}  // namespace corvanesync::server

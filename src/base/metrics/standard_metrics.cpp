/*
 * Creates the server and client metrics in the given registry and returns the handles used to
 * update them. A refused registration ends the process, so a returned struct is complete, and a
 * second call on the same registry does not return.
 */
#include "base/metrics/standard_metrics.h"

#include "base/metrics/register.h"

namespace corvanesync::metrics {

StandardMetrics RegisterStandardMetrics(Registry& registry) {
  constexpr std::string_view kClient = "client";
  // Each call passes `registry` explicitly. The shorter forms go to DefaultRegistry(), whose first
  // use runs this very function.
  return StandardMetrics{
      .auth_failures =
          MustRegisterCounter(registry, "server", "auth_failures", "Number of failed authentication requests"),
      .client =
          ClientMetrics{
              .bytes_out =
                  MustRegisterCounterVec(registry, kClient, "bytes_out",
                                         "The total number of bytes which were sent to the server", {"group", "addr"}),
              .bytes_in = MustRegisterCounterVec(registry, kClient, "bytes_in",
                                                 "The total number of bytes which were received from the server",
                                                 {"group", "addr"}),
              .connections = MustRegisterGaugeVec(registry, kClient, "connections",
                                                  "The total number of connections to the server", {"group", "addr"}),
              .failed_closed_connections = MustRegisterCounterVec(
                  registry, kClient, "failed_closed_connections",
                  "The total number of failed closed connections to the server", {"group", "addr"}),
          },
  };
}

}  // namespace corvanesync::metrics

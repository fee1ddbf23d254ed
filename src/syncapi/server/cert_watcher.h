// The certificate-expiry watcher: once a day it publishes the days left on
// the server's certificate and, once, warns its owner when expiry is near.
#pragma once

#include <functional>

#include "base/logging/logger.h"
#include "base/metrics/gauge.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"

namespace corvanesync::server {

// "corvanesync_server_tls_certificate_expiration_days", shared by every
// server of the process.
metrics::Gauge& CertificateExpirationGauge();

// When the owner is warned: expiry minus 24 + r hours, r a random whole
// number from 0 to 23, so that a fleet of servers does not warn at once.
WallTime WarningTime(WallTime expiry);

// Until `ctx` ends, on `clock`: call `expiresSoon` (when set) the first
// time the clock is past `warnAt`, and never again; set the gauge to the
// whole days until `expiry` (truncated toward zero, negative once
// expired); log "TLS certificate will expire ..."; wait 24 h. Blocks.
void RunCertificateWatcher(const Context& ctx, Clock& clock, WallTime expiry, WallTime warnAt,
                           const std::function<void(WallTime)>& expiresSoon, const logging::Logger& log);

}  // namespace corvanesync::server

/*
 * One random draw fixes the warning time, and a blocking loop then compares the clock with it on
 * each daily pass. The warned flag is local to the loop, while the gauge is shared by the process.
 */
#include "syncapi/server/cert_watcher.h"

#include <random>

#include "base/metrics/register.h"
#include "base/trigger/trigger.h"
#include "base/utils/duration.h"

namespace corvanesync::server {

metrics::Gauge& CertificateExpirationGauge() {
  static const auto gauge = metrics::MustRegisterGauge("server", "tls_certificate_expiration_days",
                                                       "Number of days until TLS certificate expiration");
  return *gauge;
}

WallTime WarningTime(WallTime expiry) {
  std::random_device rd;
  std::uniform_int_distribution<int> r(0, 23);
  return expiry - std::chrono::hours(24 + r(rd));
}

void RunCertificateWatcher(const Context& ctx, Clock& clock, WallTime expiry, WallTime warnAt,
                           const std::function<void(WallTime)>& expiresSoon, const logging::Logger& log) {
  bool warned = false;
  while (!ctx.Err()) {
    const WallTime now = clock.Now();
    // A warnAt from WarningTime lies at least 24 h before expiry, so a loop started early enough
    // has a daily pass between the two.
    if (expiresSoon && !warned && now > warnAt) {
      warned = true;
      expiresSoon(expiry);
    }
    // Truncates twice: 47 h 59 min left becomes 47 h, then 1 day.
    const auto left = std::chrono::duration_cast<std::chrono::hours>(expiry - now);
    CertificateExpirationGauge().Set(static_cast<double>(left.count() / 24));
    log.Info().Msgf("TLS certificate will expire {}", utils::FormatRelativeDuration(expiry - now));
    if (trigger::WaitWithContext(ctx, std::chrono::hours(24), clock) == trigger::Action::ContextDone) return;
  }
}

}  // namespace corvanesync::server

#include "syncapi/server/cert_watcher.h"

#include <random>

#include "base/metrics/register.h"
#include "base/trigger/trigger.h"

namespace corvanesync::server {

namespace {

using std::chrono::hours;

// "in 3 days", "20 hours ago" and the like.
std::string Relative(Duration d) {
  const bool past = d < Duration::zero();
  const auto abs = past ? -d : d;
  std::string amount;
  if (abs >= hours(48)) {
    amount = fmt::format("{} days", std::chrono::duration_cast<hours>(abs).count() / 24);
  } else if (abs >= hours(2)) {
    amount = fmt::format("{} hours", std::chrono::duration_cast<hours>(abs).count());
  } else {
    amount = fmt::format("{} minutes", std::chrono::duration_cast<std::chrono::minutes>(abs).count());
  }
  return past ? amount + " ago" : "in " + amount;
}

}  // namespace

metrics::Gauge& CertificateExpirationGauge() {
  static const auto gauge = metrics::MustRegisterGauge("server", "tls_certificate_expiration_days",
                                                       "Number of days until TLS certificate expiration");
  return *gauge;
}

WallTime WarningTime(WallTime expiry) {
  std::random_device rd;
  std::uniform_int_distribution<int> r(0, 23);
  return expiry - hours(24 + r(rd));
}

void RunCertificateWatcher(const Context& ctx, Clock& clock, WallTime expiry, WallTime warnAt,
                           const std::function<void(WallTime)>& expiresSoon, const logging::Logger& log) {
  bool warned = false;
  while (!ctx.Err()) {
    const WallTime now = clock.Now();
    if (expiresSoon && !warned && now > warnAt) {
      warned = true;
      expiresSoon(expiry);
    }
    const auto left = std::chrono::duration_cast<hours>(expiry - now);
    CertificateExpirationGauge().Set(static_cast<double>(left.count() / 24));
    log.Info().Msgf("TLS certificate will expire {}", Relative(expiry - now));
    if (trigger::WaitWithContext(ctx, hours(24), clock) == trigger::Action::ContextDone) return;
  }
}

}  // namespace corvanesync::server

#include "syncapi/server/cert_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/runtime/eventually.h"

namespace corvanesync::server {
namespace {

using std::chrono::hours;
using testutil::Eventually;

TEST(CertificateWatcher, WarnsOnceAndCountsWholeDaysOnTheClock) {
  ManualClock clock;
  const WallTime expiry = clock.Now() + hours(20);
  std::atomic<int> warned = 0;
  WallTime told{};
  ScopedContext ctx(WithCancel(Background()));
  std::jthread watcher([&] {
    RunCertificateWatcher(
        ctx.ctx(), clock, expiry, WarningTime(expiry),
        [&](WallTime t) {
          told = t;
          ++warned;
        },
        logging::Logger());
  });
  // The first pass runs at once: 20 h left is past any warning time.
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  EXPECT_EQ(warned.load(), 1);
  EXPECT_EQ(told, expiry);
  EXPECT_EQ(CertificateExpirationGauge().Value(), 0);

  // A day later it has expired 4 h ago: still 0 whole days, no new warning.
  clock.Advance(hours(24));
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  // Two days later, expired 28 h ago: -1.
  clock.Advance(hours(24));
  ASSERT_TRUE(Eventually([&] { return CertificateExpirationGauge().Value() == -1; }));
  EXPECT_EQ(warned.load(), 1);

  ctx.cancel()();
  watcher.join();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(CertificateWatcher, WarnsWithinTheTwoDaysBeforeExpiry) {
  const WallTime expiry = WallTime(hours(1000));
  for (int i = 0; i < 50; ++i) {
    WallTime at = WarningTime(expiry);
    EXPECT_LE(at, expiry - hours(24));
    EXPECT_GE(at, expiry - hours(47));
  }
}

}  // namespace
}  // namespace corvanesync::server

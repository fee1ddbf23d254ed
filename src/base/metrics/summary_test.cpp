/*
 * Checks summaries through a registry, under a hand-driven clock and from several threads at once.
 * The clock test splits ten minutes over five streams, so one stream is reset every two minutes.
 */
#include "base/metrics/summary.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "base/metrics/register.h"

namespace corvanesync::metrics {
namespace {

using std::chrono::minutes;

TEST(Summary, RegisteredWithoutObjectivesReportsTheMedianAndTheTwoHighQuantiles) {
  Registry reg;
  auto s = MustRegisterSummary(reg, "master", "synchronization_storage", "help");
  for (int i = 1; i <= 1000; ++i) s->Observe(i);

  std::vector<MetricFamily> families = reg.Gather();
  ASSERT_EQ(families.size(), 1u);
  std::vector<std::string> quantiles;
  // The sum and count samples carry no quantile label and are passed over.
  for (const Sample& sample : families[0].samples) {
    if (const std::string* q = sample.LabelValue("quantile")) quantiles.push_back(*q);
  }
  EXPECT_EQ(quantiles, (std::vector<std::string>{"0.5", "0.9", "0.99"}));
  EXPECT_EQ(DefaultObjectives(), (Objectives{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}));
}

TEST(Summary, QuantilesCoverTheAgeWindowWhileCountAndSumCoverEverything) {
  ManualClock clock;
  Summary s(SummaryOpts{.objectives = DefaultObjectives(), .max_age = minutes(10), .age_buckets = 5, .clock = &clock});
  SummarySnapshot empty = s.Snapshot();
  EXPECT_TRUE(std::isnan(empty.quantiles[0].second));

  for (int i = 0; i < 1200; ++i) s.Observe(1);  // more than one buffer's worth
  clock.Advance(minutes(9));
  // At minute nine four streams have been reset; the fifth still holds every value.
  EXPECT_EQ(s.Snapshot().quantiles[0].second, 1) << "still within ten minutes";

  // Minute eleven resets the fifth stream too.
  clock.Advance(minutes(2));
  SummarySnapshot aged = s.Snapshot();
  for (const auto& [q, value] : aged.quantiles) EXPECT_TRUE(std::isnan(value)) << q;
  EXPECT_EQ(aged.count, 1200u);
  EXPECT_EQ(aged.sum, 1200);

  s.Observe(7);
  // Minute twelve equals the expiry, and rotation needs a later time, so 7 and 9 both stay.
  clock.Advance(minutes(1));
  s.Observe(9);
  SummarySnapshot fresh = s.Snapshot();
  EXPECT_EQ(fresh.quantiles[0].second, 7);
  EXPECT_EQ(fresh.quantiles[2].second, 9);
  EXPECT_EQ(fresh.count, 1202u);
}

TEST(Summary, ObservationsFromManyThreadsAreAllCounted) {
  Summary s(SummaryOpts{.objectives = DefaultObjectives()});
  {
    // Leaving the block joins the threads, so the snapshot sees all their values.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) s.Observe(i % 100);
      });
    }
  }
  SummarySnapshot snap = s.Snapshot();
  EXPECT_EQ(snap.count, 80000u);
  EXPECT_EQ(snap.sum, 4 * 200 * 4950);
  // A rank error of 0.05 is 4000 of 80000 observations; each value occurs 800 times, hence 5
  // values either way.
  EXPECT_NEAR(snap.quantiles[0].second, 50, 5);
}

}  // namespace
}  // namespace corvanesync::metrics

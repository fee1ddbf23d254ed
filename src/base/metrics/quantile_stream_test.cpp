/*
 * Feeds whole sequences into a QuantileStream and compares each target's answer with its position
 * in a sorted copy of the input. One helper does the comparison; the tests choose size, order and
 * distribution, with fixed generator seeds. The last test covers the path that answers from the
 * buffer alone.
 */
#include "base/metrics/quantile_stream.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

namespace corvanesync::metrics {
namespace {

const std::vector<QuantileTarget> kTargets = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};

// Inserts `values` and checks that each target's answer has a true rank
// within (q +- e) n among them.
void ExpectWithinRankError(const std::vector<double>& values) {
  QuantileStream stream(kTargets);
  for (double v : values) stream.Insert(v);
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const double n = static_cast<double>(values.size());
  for (const QuantileTarget& t : kTargets) {
    double got = stream.Query(t.quantile);
    // The ranks this value occupies (values may repeat).
    double lo = static_cast<double>(std::lower_bound(sorted.begin(), sorted.end(), got) - sorted.begin());
    // For 1, 2, 2, 3 and the answer 2 this gives lo = 1 and hi = 3: the value fills two positions.
    double hi = static_cast<double>(std::upper_bound(sorted.begin(), sorted.end(), got) - sorted.begin());
    ASSERT_LT(lo, hi) << "answer " << got << " was never inserted";
    double want_lo = std::floor((t.quantile - t.epsilon) * n);
    double want_hi = std::ceil((t.quantile + t.epsilon) * n);
    // Overlap is enough, since a repeated value has many ranks. For q = 0.5 and n = 1000 the
    // window is about 450 to 550.
    EXPECT_TRUE(hi >= want_lo && lo <= want_hi) << "q=" << t.quantile << " answer rank [" << lo << "," << hi
                                                << ") outside [" << want_lo << "," << want_hi << "] of n=" << n;
  }
}

TEST(QuantileStream, AnswersWithinTheRankErrorForShuffledSortedAndReversedInput) {
  std::mt19937_64 rng(42);
  for (size_t n : {1000u, 20000u, 200000u}) {
    std::vector<double> values(n);
    std::iota(values.begin(), values.end(), 1.0);
    std::shuffle(values.begin(), values.end(), rng);
    ExpectWithinRankError(values);
    std::sort(values.begin(), values.end());
    ExpectWithinRankError(values);
    // Descending input puts each flushed buffer in front of all earlier tuples.
    std::reverse(values.begin(), values.end());
    ExpectWithinRankError(values);
  }
}

TEST(QuantileStream, AnswersWithinTheRankErrorForSkewedAndRepeatedValues) {
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> lognormal(0, 2);
  // Ten distinct values, so each fills roughly 10,000 ranks.
  std::uniform_int_distribution<int> few(0, 9);
  std::vector<double> skewed, repeated;
  for (int i = 0; i < 100000; ++i) {
    skewed.push_back(lognormal(rng));
    repeated.push_back(few(rng));
  }
  ExpectWithinRankError(skewed);
  ExpectWithinRankError(repeated);
}

TEST(QuantileStream, StaysSmallAndIsExactForFewValues) {
  QuantileStream stream(kTargets);
  EXPECT_EQ(stream.Query(0.5), 0);
  // Five values never fill the buffer, so Query sorts it and picks by rank: ceil(5 * 0.5) = 3
  // gives the third value, ceil(5 * 0.99) = 5 the fifth.
  for (double v : {5.0, 1.0, 3.0, 2.0, 4.0}) stream.Insert(v);
  EXPECT_EQ(stream.Query(0.5), 3);
  EXPECT_EQ(stream.Query(0.99), 5);
  stream.Reset();
  EXPECT_EQ(stream.Count(), 0u);
  stream.Insert(9);
  EXPECT_EQ(stream.Query(0.5), 9);
}

}  // namespace
}  // namespace corvanesync::metrics

/*
 * Checks the writer against a fixed text, the reader against the writer's output, and the reader
 * alone on foreign and malformed input. The first two fill a fresh registry and gather it, so they
 * also depend on the order and the samples that a registry yields. The malformed inputs are
 * matched by a fragment of the error message.
 */
#include "base/metrics/text_format.h"

#include <cmath>

#include <gtest/gtest.h>

#include "base/metrics/register.h"

namespace corvanesync::metrics {
namespace {

// Registration runs server, client, master, while the text comes out sorted by family name.
// Likewise DELETE precedes GET although GET was used first, because a vector keeps its children in
// order of their values.
TEST(TextFormat, WritesTheGoldenExpositionOfACounterVecAGaugeAndASummary) {
  Registry reg;
  // The help text and the label value below both hold a quote, a backslash and a newline; only the
  // label value has its quote escaped.
  auto requests = MustRegisterCounterVec(reg, "server", "requests", "Requests served, by \"method\"\nand path \\ root",
                                         {"method", "path"});
  requests->WithLabelValues("GET", "/a\"b\\c\nd").Add(uint64_t{3});
  requests->WithLabelValues("DELETE", "/x").Inc();
  MustRegisterGauge(reg, "client", "open", "Open things")->Set(-2.5);
  auto latency = MustRegisterSummary(reg, "master", "latency", "Latency in seconds");
  // Values arrive in descending order, to show that the quantiles go by rank and not by arrival.
  // The values 10 to 1 add up to 55.
  for (int v = 10; v >= 1; --v) latency->Observe(v);

  EXPECT_EQ(FormatText(reg.Gather()),
            "# HELP corvanesync_client_open Open things\n"
            "# TYPE corvanesync_client_open gauge\n"
            "corvanesync_client_open -2.5\n"
            "# HELP corvanesync_master_latency Latency in seconds\n"
            "# TYPE corvanesync_master_latency summary\n"
            "corvanesync_master_latency{quantile=\"0.5\"} 5\n"
            "corvanesync_master_latency{quantile=\"0.9\"} 9\n"
            "corvanesync_master_latency{quantile=\"0.99\"} 10\n"
            "corvanesync_master_latency_sum 55\n"
            "corvanesync_master_latency_count 10\n"
            "# HELP corvanesync_server_requests Requests served, by \"method\"\\nand path \\\\ root\n"
            "# TYPE corvanesync_server_requests counter\n"
            "corvanesync_server_requests{method=\"DELETE\",path=\"/x\"} 1\n"
            "corvanesync_server_requests{method=\"GET\",path=\"/a\\\"b\\\\c\\nd\"} 3\n");
}

// Compares families field by field after a trip through text. The odd values cover both
// infinities, a very small and a long number, and label and help texts that need escapes.
TEST(TextFormat, ParserReadsBackWhatIsWrittenIncludingSpecialValues) {
  Registry reg;
  auto vec = MustRegisterGaugeVec(reg, "x", "temps", "multi\nline \\ help", {"where"});
  vec->WithLabelValues("up").Set(INFINITY);
  vec->WithLabelValues("down").Set(-INFINITY);
  vec->WithLabelValues("odd \"quoted\"\n").Set(1e-300);
  vec->WithLabelValues("big").Set(123456789012345.678);
  // A line's trailing CR is taken for a CRLF ending; one in the text must not be.
  MustRegisterGaugeVec(reg, "x", "cr", "ends in CR\r", {"v"})->WithLabelValues("cr\r").Set(1);
  // Without observations the quantiles are NaN, which exercises that spelling in both directions.
  MustRegisterSummary(reg, "x", "empty", "no observations yet");
  // Empty objectives leave just the sum and count samples, which the reader must place by their
  // suffix alone.
  MustRegisterSummary(reg, "x", "plain", "no quantiles", Objectives{})->Observe(0.25);

  std::vector<MetricFamily> gathered = reg.Gather();
  Result<std::vector<MetricFamily>> parsed = ParseText(FormatText(gathered));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // The sizes must match before the loop indexes both lists by the same position.
  ASSERT_EQ(parsed->size(), gathered.size());
  for (size_t i = 0; i < gathered.size(); ++i) {
    SCOPED_TRACE(gathered[i].name);
    const MetricFamily& want = gathered[i];
    const MetricFamily& got = (*parsed)[i];
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.help, want.help);
    EXPECT_EQ(got.type, want.type);
    ASSERT_EQ(got.samples.size(), want.samples.size());
    for (size_t k = 0; k < want.samples.size(); ++k) {
      EXPECT_EQ(got.samples[k].name, want.samples[k].name);
      EXPECT_EQ(got.samples[k].labels, want.samples[k].labels);
      // NaN compares unequal to itself, so it needs a test of its own.
      if (std::isnan(want.samples[k].value)) {
        EXPECT_TRUE(std::isnan(got.samples[k].value));
      } else {
        EXPECT_EQ(got.samples[k].value, want.samples[k].value);
      }
    }
  }
}

TEST(TextFormat, ParserAcceptsAnExpositionOfAnotherServer) {
  // Holds forms the writer does not produce: a plain comment, an empty line, a comma after the
  // last label, blanks between labels, an exponent with a plus sign, a single CRLF ending and an
  // indented sample.
  constexpr std::string_view kText =
      "# A comment that is neither HELP nor TYPE\n"
      "\n"
      "# HELP rocksdb_cache_hits Cache hits.\n"
      "# TYPE rocksdb_cache_hits counter\n"
      "rocksdb_cache_hits{role=\"dbserver\", shard=\"s1\",} 17 1700000000000\n"
      "rocksdb_cache_hits{role=\"dbserver\",shard=\"s2\"} 1e+06\n"
      "# TYPE request_seconds histogram\n"
      "request_seconds_bucket{le=\"0.1\"} 3\n"
      "request_seconds_bucket{le=\"+Inf\"} 5\n"
      "request_seconds_sum 0.9\n"
      "request_seconds_count 5\r\n"
      "uptime_seconds 12.5\n"
      "  indented_value -Inf\n";
  Result<std::vector<MetricFamily>> parsed = ParseText(kText);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // The counter, the histogram and one untyped family for each of the two samples without a TYPE
  // line.
  ASSERT_EQ(parsed->size(), 4u);

  const MetricFamily& hits = (*parsed)[0];
  EXPECT_EQ(hits.name, "rocksdb_cache_hits");
  EXPECT_EQ(hits.help, "Cache hits.");
  EXPECT_EQ(hits.type, MetricType::kCounter);
  ASSERT_EQ(hits.samples.size(), 2u);
  EXPECT_EQ(hits.samples[0].labels, (std::vector<Label>{{"role", "dbserver"}, {"shard", "s1"}}));
  EXPECT_EQ(hits.samples[0].timestamp_ms, 1700000000000);
  EXPECT_EQ(hits.samples[1].value, 1e6);

  const MetricFamily& hist = (*parsed)[1];
  EXPECT_EQ(hist.type, MetricType::kHistogram);
  // Two buckets, the sum and the count all land in the one histogram family.
  EXPECT_EQ(hist.samples.size(), 4u);
  // This sample's line ends in CRLF; with the CR left on, its value would read "5\r" and be
  // refused.
  EXPECT_EQ(hist.samples[3].name, "request_seconds_count");

  EXPECT_EQ((*parsed)[2].type, MetricType::kUntyped);
  EXPECT_EQ((*parsed)[2].samples[0].value, 12.5);
  EXPECT_EQ((*parsed)[3].samples[0].value, -INFINITY);
}

TEST(TextFormat, ParserRefusesMalformedExpositionsNamingTheLine) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The doubled backslash in the "\\t" case puts a backslash and a t into the text, an escape the
  // reader does not know, and not a tab.
  const Case cases[] = {
      {"x 1\ny 2\nx 3\n", "line 3: samples of metric x are not together"},
      {"# TYPE x counter\n# TYPE x gauge\n", "line 2: second TYPE line"},
      {"# HELP x a\n# HELP x b\n", "second HELP line"},
      {"x 1\n# TYPE x counter\n", "TYPE line for metric x after its samples"},
      {"x 1\ny 1\n# HELP x late\n", "metric x is declared after its samples"},
      {"# TYPE x widget\n", "unknown metric type"},
      {"x{a=\"1\",a=\"2\"} 1\n", "label \"a\" given twice"},
      {"x{a=\"1} 1\n", "unterminated value"},
      {"x{a=1} 1\n", "expected '\"'"},
      {"x{a=\"\\t\"} 1\n", "invalid escape sequence"},
      {"x{__a=\"1\"} 1\n", "invalid label name"},
      {"x one\n", "invalid value \"one\""},
      {"x\n", "invalid value \"\""},
      {"x 1 soon\n", "invalid timestamp"},
      {"x 1 2 3\n", "unexpected text after the timestamp"},
      {"{a=\"1\"} 1\n", "expected a metric name"},
      {"# TYPE s summary\ns 1\n", "without a numeric \"quantile\" label"},
      {"# TYPE h histogram\nh_bucket{le=\"x\"} 1\n", "without a numeric \"le\" label"},
  };
  for (const Case& c : cases) {
    Result<std::vector<MetricFamily>> parsed = ParseText(c.text);
    // ASSERT ends the test here if a text is accepted, before error() is asked of a result that
    // holds a value.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().Message().find(c.error), std::string::npos)
        << c.text << " -> " << parsed.error().Message();
  }
}

}  // namespace
}  // namespace corvanesync::metrics

/*
 * Exercises registration from both sides: the Status that Registry::Register returns and the Must*
 * functions that end the process. It then checks the text produced from the default registry and a
 * counter under concurrent increments. Most state lives in fresh registries; the default one is
 * shared by the whole process, so its values are compared with an earlier reading.
 */
#include "base/metrics/register.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/metrics/standard_metrics.h"
#include "base/metrics/text_format.h"

namespace corvanesync::metrics {
namespace {

// Carries any description and yields no samples, so a test can offer names without the
// "corvanesync_" prefix that the Must* functions add.
class FixedCollector final : public Collector {
 public:
  explicit FixedCollector(Desc d) : desc_(std::move(d)) {}
  const Desc& desc() const override { return desc_; }
  void Collect(std::vector<Sample>&) const override {}

 private:
  Desc desc_;
};

Status RegisterDesc(Registry& reg, std::string name, MetricType type, std::vector<std::string> labels = {}) {
  return reg.Register(std::make_shared<FixedCollector>(
      Desc{.name = std::move(name), .help = "h", .type = type, .label_names = std::move(labels)}));
}

TEST(Register, FullNameJoinsNamespaceComponentAndName) {
  EXPECT_EQ(BuildFQName(kNamespace, "client", "bytes_in"), "corvanesync_client_bytes_in");
  EXPECT_EQ(BuildFQName(kNamespace, "", "up"), "corvanesync_up");
  EXPECT_EQ(BuildFQName(kNamespace, "client", ""), "");
}

TEST(RegisterDeathTest, RegisteringTheSameComponentAndNameTwiceEndsTheProcess) {
  // This style runs the test binary again for each death test instead of continuing from a bare
  // fork. The registrations happen in that child, so "twice" is not left in this process's default
  // registry.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MustRegisterCounter("test", "twice", "first");
        MustRegisterGauge("test", "twice", "second");
      },
      "metric registration failed: metric corvanesync_test_twice is already registered");
  EXPECT_DEATH(MustRegisterCounter("test", "bad-name", "h"), "invalid metric name \"corvanesync_test_bad-name\"");
  // The objective is checked before the summary is created or offered to the registry.
  EXPECT_DEATH(MustRegisterSummary("test", "s", "h", Objectives{{1.5, 0.01}}), "invalid objective 1.5");
}

TEST(Register, RegistryRefusesNamesThatWouldMakeTheExpositionAmbiguous) {
  struct Case {
    std::string name;
    MetricType type;
    std::vector<std::string> labels;
    std::string_view error;
  };
  // The last three cases clash with metrics registered in the loop. "lat_sum" is a name the
  // summary "lat" writes; a summary "count" is the reverse, as it would write the existing
  // "count_count".
  const Case cases[] = {
      {"9lives", MetricType::kCounter, {}, "invalid metric name"},
      {"a b", MetricType::kCounter, {}, "invalid metric name"},
      {"ok", MetricType::kCounter, {"__reserved"}, "invalid label name"},
      {"ok", MetricType::kCounter, {"with-dash"}, "invalid label name"},
      {"ok", MetricType::kCounter, {"a", "a"}, "label \"a\" given twice"},
      {"ok", MetricType::kSummary, {"quantile"}, "cannot have the label \"quantile\""},
      {"taken", MetricType::kGauge, {}, "already registered"},
      {"lat_sum", MetricType::kGauge, {}, "already written as a sample of lat"},
      {"count", MetricType::kSummary, {}, "would write samples named count_count"},
  };
  for (const Case& c : cases) {
    Registry reg;
    ASSERT_TRUE(RegisterDesc(reg, "taken", MetricType::kCounter));
    ASSERT_TRUE(RegisterDesc(reg, "lat", MetricType::kSummary));
    ASSERT_TRUE(RegisterDesc(reg, "count_count", MetricType::kCounter));
    Status s = RegisterDesc(reg, c.name, c.type, c.labels);
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << s.error().Message();
    // A refused registration leaves the registry as it was. The names come back sorted, not in the
    // order registered.
    EXPECT_EQ(reg.Names(), (std::vector<std::string>{"count_count", "lat", "taken"}));
  }
}

TEST(Register, DefaultRegistryHoldsTheStandardMetricsAndExposesAuthFailures) {
  std::vector<std::string> names = DefaultRegistry().Names();
  for (const char* want :
       {"corvanesync_server_auth_failures", "corvanesync_client_bytes_out", "corvanesync_client_bytes_in",
        "corvanesync_client_connections", "corvanesync_client_failed_closed_connections"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // Other code in this process may have counted already, so the test relies on the difference, not
  // on zero.
  double before = AuthFailuresCounter().Value();
  AuthFailuresCounter().Inc();
  std::string text = FormatText(DefaultRegistry().Gather());
  // The closing newline matters: without it an expected 1 would also match 10.
  EXPECT_NE(text.find("# HELP corvanesync_server_auth_failures Number of failed authentication requests\n"
                      "# TYPE corvanesync_server_auth_failures counter\n"
                      "corvanesync_server_auth_failures " +
                      fmt::format("{}", before + 1) + "\n"),
            std::string::npos)
      << text;
}

TEST(Counter, IncrementsFromManyThreadsAreExactAndItNeverGoesDown) {
  Registry reg;
  auto c = MustRegisterCounter(reg, "test", "hits", "h");
  {
    // The threads join when this block ends, so Value() below sees all 8 * 50000 = 400000
    // increments.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50000; ++i) c->Inc();
      });
    }
  }
  EXPECT_EQ(c->Value(), 400000);
  c->Add(0.5);
  c->Add(-10.0);
  c->Add(std::nan(""));
  // Exact comparison works because 400000.5 has an exact binary form; the negative and NaN
  // additions left no trace.
  EXPECT_EQ(c->Value(), 400000.5);
}

}  // namespace
}  // namespace corvanesync::metrics

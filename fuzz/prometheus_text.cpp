// The Prometheus text reader on a DB server's metrics answer, and the
// writer's escaping: the first byte chooses. A text read is written again
// and must read back to what writes the same text (values compare as
// written, NaN included). Otherwise the input becomes a family's help text
// and a label's value, which must read back as they were.
#include <string>
#include <vector>

#include "base/metrics/text_format.h"
#include "harness.h"

namespace {

void CheckPrometheusReadText(std::string_view text) {
  using namespace corvanesync;
  auto families = metrics::ParseText(text);
  if (!families) return;
  const std::string written = metrics::FormatText(*families);
  auto again = metrics::ParseText(written);
  CS_FUZZ_CHECK(again.has_value());
  CS_FUZZ_CHECK(metrics::FormatText(*again) == written);
}

void CheckPrometheusWrittenValues(corvanesync::fuzz::FuzzInput& in) {
  using namespace corvanesync;
  const std::string help(in.TakeBytes(in.TakeByte()));
  const std::string value(in.Rest());
  const metrics::MetricFamily family{
      .name = "corvanesync_fuzzed",
      .help = help,
      .type = metrics::MetricType::kGauge,
      .samples = {{.name = "corvanesync_fuzzed",
                   .labels = {{"addr", value}, {"group", "agency"}},
                   .value = 1,
                   .timestamp_ms = {}}},
  };
  const std::string written = metrics::FormatText({&family, 1});
  auto read = metrics::ParseText(written);
  CS_FUZZ_CHECK(read.has_value());
  CS_FUZZ_CHECK(read->size() == 1 && read->front() == family);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvanesync::fuzz::FuzzInput in(data, size);
  if (in.TakeByte() % 2 == 0) {
    CheckPrometheusReadText(in.Rest());
  } else {
    CheckPrometheusWrittenValues(in);
  }
  return 0;
}

// Update costs of the metrics on the hot paths: a plain counter, the
// connection meter's labelled lookup, and a summary observation, each from
// 1 and 8 threads sharing one metric.
#include <benchmark/benchmark.h>

#include "base/metrics/connection_meter.h"
#include "base/metrics/register.h"

namespace corvanesync::metrics {
namespace {

Registry& BenchRegistry() {
  static Registry* reg = new Registry;
  return *reg;
}

void BM_CounterInc(benchmark::State& state) {
  static auto counter = MustRegisterCounter(BenchRegistry(), "bench", "inc", "h");
  for (auto _ : state) counter->Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(8)->UseRealTime();

void BM_ConnectionMeterBytesIn(benchmark::State& state) {
  static ConnectionMeter meter("coordinator", RegisterStandardMetrics(BenchRegistry()).client);
  for (auto _ : state) meter.BytesIn("127.0.0.1:8529", 4096);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectionMeterBytesIn)->Threads(1)->Threads(8)->UseRealTime();

void BM_SummaryObserve(benchmark::State& state) {
  static auto summary = MustRegisterSummary(BenchRegistry(), "bench", "observe", "h");
  double v = 0;
  for (auto _ : state) summary->Observe(v += 1.5);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SummaryObserve)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace corvanesync::metrics

BENCHMARK_MAIN();

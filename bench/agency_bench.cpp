// Latency of one agency write: through the agency connection's fan-out to
// the three agents of a simulated cluster (two followers answering 307, the
// leader last), beside one direct request to the leader alone, in the same
// run and on the same loopback servers. Run it with repetitions and random
// interleaving; compare the medians.
#include <benchmark/benchmark.h>

#include <memory>

#include "driver/v1/agency/agency.h"
#include "driver/v1/agency/connection.h"
#include "driver/v1/http/connection.h"
#include "fakecluster/fakecluster.h"

namespace {

using namespace corvanesync;
using namespace corvanesync::driver;

const agency::Key kCell{"corvanedb", "corvanesync", "cell"};

fakecluster::Cluster& Shared() {
  static std::unique_ptr<fakecluster::Cluster> cluster = [] {
    // The journal is a test aid that a real agent does not keep.
    auto c = fakecluster::Cluster::Start({.coordinators = 0, .agents = 3, .journal_capacity = 0, .agency_leader = 2});
    if (!c) std::abort();
    (void)(*c)->agency().Set("/corvanedb/corvanesync/cell", "old");
    return std::move(*c);
  }();
  return *cluster;
}

void Write(benchmark::State& state, Result<std::shared_ptr<Connection>> conn) {
  if (!conn) return state.SkipWithError(conn.error().Message().c_str());
  auto authed = (*conn)->SetAuthentication(RawAuthentication(Shared().AuthorizationHeader()));
  if (!authed) return state.SkipWithError(authed.error().Message().c_str());
  auto agency = agency::NewAgency(*authed);
  const Context ctx = Background();
  for (auto _ : state) {
    // The precondition holds every time: the same conditional write.
    auto st = agency->WriteKeyIfEqualTo(ctx, kCell, "old", "old", std::chrono::seconds(30));
    if (!st) return state.SkipWithError(st.error().Message().c_str());
  }
}

// Process CPU beside the wall time: the fan-out's three requests and hand-offs
// show in it even where the machine runs them in parallel.
void BM_AgencyWrite_FanOutThreeAgents(benchmark::State& state) {
  Write(state, agency::NewAgencyConnection({.Endpoints = Shared().agents()}));
}
BENCHMARK(BM_AgencyWrite_FanOutThreeAgents)->UseRealTime()->MeasureProcessCPUTime();

void BM_AgencyWrite_DirectToLeader(benchmark::State& state) {
  Write(state, driver::http::NewConnection({.Endpoints = {Shared().agents()[2]}}));
}
BENCHMARK(BM_AgencyWrite_DirectToLeader)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();

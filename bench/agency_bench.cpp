// Latency of one agency write: through the agency connection's fan-out to
// three agents (two followers answering 307, the leader last), beside one
// direct request to the leader alone, in the same run and on the same
// loopback servers.
#include <benchmark/benchmark.h>

#include <memory>

#include "driver/agency/agency.h"
#include "driver/agency/connection.h"
#include "driver/http/connection.h"
#include "driver/http/loopback_server_testing.h"

namespace {

using namespace corvanesync;
using namespace corvanesync::driver;
using driver::testing::Action;
using driver::testing::LoopbackServer;
using driver::testing::SeenRequest;

struct Agents {
  LoopbackServer leader{[](const SeenRequest&) { return Action::Json(200, R"({"results":[5]})"); }};
  LoopbackServer f1{[this](const SeenRequest&) { return Redirect(); }};
  LoopbackServer f2{[this](const SeenRequest&) { return Redirect(); }};

  Action Redirect() const {
    return Action::Reply(307, "", "", "Location: " + leader.Endpoint() + "/_api/agency/write\r\n");
  }
};

Agents& Shared() {
  static Agents agents;
  return agents;
}

void Write(benchmark::State& state, const std::shared_ptr<Connection>& conn) {
  auto agency = agency::NewAgency(conn);
  const agency::Key key{"bench", "cell"};
  const Context ctx = Background();
  for (auto _ : state) {
    auto st = agency->WriteKeyIfEqualTo(ctx, key, "new", "old", std::chrono::seconds(30));
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
}

void BM_AgencyWrite_FanOutThreeAgents(benchmark::State& state) {
  Agents& a = Shared();
  auto conn = agency::NewAgencyConnection({.Endpoints = {a.f1.Endpoint(), a.f2.Endpoint(), a.leader.Endpoint()}});
  if (!conn) return state.SkipWithError(conn.error().Message().c_str());
  Write(state, *conn);
}
BENCHMARK(BM_AgencyWrite_FanOutThreeAgents)->UseRealTime();

void BM_AgencyWrite_DirectToLeader(benchmark::State& state) {
  Agents& a = Shared();
  auto conn = driver::http::NewConnection({.Endpoints = {a.leader.Endpoint()}});
  if (!conn) return state.SkipWithError(conn.error().Message().c_str());
  Write(state, *conn);
}
BENCHMARK(BM_AgencyWrite_DirectToLeader)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

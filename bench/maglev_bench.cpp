// Endpoint selection by Maglev hashing: one `Get` (a database request's
// key extracted, hashed and looked up) and one table build, for 3 and 64
// endpoints, beside one keep-alive request to a simulated coordinator
// through the version-2 connection, in the same run. The goal: a lookup
// costs under 1% of that request. Run with repetitions and random
// interleaving; compare the medians.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "driver/v2/connection/call.h"
#include "driver/v2/connection/maglev.h"
#include "fakecluster/fakecluster.h"

namespace {

using namespace corvanesync;
using namespace corvanesync::connection;

std::vector<std::string> Urls(int64_t n) {
  std::vector<std::string> urls;
  for (int64_t i = 0; i < n; ++i) urls.push_back("http://10.0.0." + std::to_string(i) + ":8529");
  return urls;
}

void BM_MaglevGet(benchmark::State& state) {
  auto m = maglevHashEndpoints::New(Urls(state.range(0)), RequestDBNameValueExtractor);
  if (!m) return state.SkipWithError(m.error().Message().c_str());
  const std::string path = "_db/sales/_api/cursor";
  for (auto _ : state) {
    Result<std::string> e = (*m)->Get("", "POST", path);
    if (!e) return state.SkipWithError(e.error().Message().c_str());
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_MaglevGet)->Arg(3)->Arg(64);

void BM_MaglevBuild(benchmark::State& state) {
  const std::vector<std::string> urls = Urls(state.range(0));
  for (auto _ : state) {
    auto m = maglevHashEndpoints::New(urls, RequestDBNameValueExtractor);
    if (!m) return state.SkipWithError(m.error().Message().c_str());
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_MaglevBuild)->Arg(3)->Arg(64);

// One request on a kept-alive connection: GET _db/sales/_api/version to the
// coordinator the selector chooses (the selection included).
void BM_KeepAliveRequest(benchmark::State& state) {
  auto cluster = fakecluster::Cluster::Start({.coordinators = 1, .agents = 0, .journal_capacity = 0});
  if (!cluster) return state.SkipWithError(cluster.error().Message().c_str());
  auto selector = NewMaglevHashEndpoints((*cluster)->endpoints(), RequestDBNameValueExtractor);
  if (!selector) return state.SkipWithError(selector.error().Message().c_str());
  auto conn = NewHttpConnection({.Endpoint = *selector});
  if (!conn) return state.SkipWithError(conn.error().Message().c_str());
  const std::string authorization = (*cluster)->AuthorizationHeader();
  const Modifiers auth = {[&authorization](Request& r) {
    r.AddHeader("Authorization", authorization);
    return Ok();
  }};
  const Context ctx = Background();
  for (auto _ : state) {
    Result<Response> r = CallGet(ctx, **conn, "_db/_system/_api/version", Output(), auth);
    if (!r || r->Code() != 200) return state.SkipWithError("the request failed");
  }
}
BENCHMARK(BM_KeepAliveRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

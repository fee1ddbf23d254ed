// Keep-alive requests against the server core: the project's transport
// beside a bare libcurl loop (one easy handle per client thread), 1 and 32
// concurrent clients. Prints requests per second, p99 latency and the
// transport's throughput as a share of bare libcurl's.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "pkg/http/transport.h"
#include "pkg/httpserver/router.h"
#include "pkg/httpserver/testing.h"

namespace {

using namespace corvanesync;

struct Fixture {
  httpserver::Router router;
  std::unique_ptr<httpserver::testing::ServerThread> server;
  std::shared_ptr<http::Transport> transport;
  std::string url;

  Fixture() {
    (void)router.Handle("GET", "/ping",
                        [](const Context&, const httpserver::Request&, httpserver::ResponseWriter& w,
                           const httpserver::Params&) { (void)w.Write("pong"); });
    server = std::make_unique<httpserver::testing::ServerThread>(router.AsServeFunc(),
                                                                 httpserver::ServerOptions{.accept_threads = 2});
    transport = *http::NewTransport({});
    url = server->Url("127.0.0.1", "/ping");
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

struct Summary {
  double rps = 0;
  double p99_us = 0;
};
std::mutex summary_mu;
std::map<std::pair<std::string, int>, Summary> summaries;

double P99(std::vector<double>& lat) {
  if (lat.empty()) return 0;
  std::sort(lat.begin(), lat.end());
  return lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
}

template <class Once>
void Run(benchmark::State& state, Once once) {
  std::vector<double> lat;
  lat.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!once()) {
      state.SkipWithError("request failed");
      break;
    }
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  double p99 = P99(lat);
  state.SetItemsProcessed(state.iterations());
  state.counters["p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
  state.counters["rps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Transport(benchmark::State& state) {
  auto& f = F();
  Run(state, [&] {
    auto r = f.transport->Do(Background(), {.url = f.url});
    return r && r->status == 200;
  });
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_BareCurl(benchmark::State& state) {
  auto& f = F();
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, f.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  Run(state, [&] {
    long status = 0;
    return curl_easy_perform(easy) == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           status == 200;
  });
  curl_easy_cleanup(easy);
}

BENCHMARK(BM_BareCurl)->Threads(1)->Threads(32)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Transport)->Threads(1)->Threads(32)->UseRealTime()->MinTime(2.0);

// Collects the aggregate rates the console reporter prints.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      std::string name = run.run_name.function_name == "BM_Transport" ? "transport" : "bare libcurl";
      std::lock_guard l(summary_mu);
      auto& s = summaries[{name, static_cast<int>(run.threads)}];
      if (auto it = run.counters.find("rps"); it != run.counters.end()) s.rps = it->second.value;
      if (auto it = run.counters.find("p99_us"); it != run.counters.end()) s.p99_us = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-14s %8s %12s %10s %18s\n", "client", "threads", "req/s", "p99 (us)", "vs bare libcurl");
  for (int threads : {1, 32}) {
    const Summary& bare = summaries[{"bare libcurl", threads}];
    for (const char* name : {"bare libcurl", "transport"}) {
      const Summary& s = summaries[{name, threads}];
      std::printf("%-14s %8d %12.0f %10.1f %17.2fx\n", name, threads, s.rps, s.p99_us, bare.rps > 0 ? s.rps / bare.rps : 0);
    }
  }
  benchmark::Shutdown();
  return 0;
}

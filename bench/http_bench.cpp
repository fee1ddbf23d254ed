// Keep-alive requests against the server core: the project's transport
// beside a bare libcurl loop (one easy handle per client thread) sending the
// same request header, 1 and 32 concurrent clients. Run with repetitions
// and random interleaving; prints the medians of requests per second and of
// the p99 latency over all requests of a run, and the transport's throughput
// as a share of bare libcurl's.
//
// BM_WholeBody and BM_StreamedBody fetch the same 8 MiB answer through the
// transport, whole (Do) and streamed (Stream, read in the pieces of half
// the streaming JSON decoder's window, as the drivers read a large answer);
// each reader looks at every byte as a decoder would; the CPU column is
// the whole process's, server included.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "http/client/transport.h"
#include "http/server/router.h"
#include "http/server/testing.h"
#include "json/decoder.h"

namespace {

using namespace corvanesync;

constexpr size_t kBodySize = size_t{8} << 20;

struct Fixture {
  httpserver::Router router;
  std::unique_ptr<httpserver::testing::ServerThread> server;
  std::shared_ptr<http::Transport> transport;
  std::string url;
  std::string bodyUrl;
  // The header of the last request, to check that both clients send the same.
  std::mutex mu;
  std::vector<http::Header::Field> lastHeader;

  Fixture() {
    // value() ends the benchmark loudly should the route be refused.
    router
        .Handle("GET", "/ping",
                [this](const Context&, const httpserver::Request& r, httpserver::ResponseWriter& w,
                       const httpserver::Params&) {
                  {
                    std::lock_guard l(mu);
                    lastHeader = r.header.Fields();
                  }
                  // A failed write shows as the client's error.
                  (void)w.Write("pong");
                })
        .value();
    router
        .Handle(
            "GET", "/body",
            [](const Context&, const httpserver::Request&, httpserver::ResponseWriter& w, const httpserver::Params&) {
              const std::string piece(64 * 1024, 'x');
              w.header().Set("Content-Length", std::to_string(kBodySize));
              for (size_t sent = 0; sent < kBodySize; sent += piece.size()) {
                if (!w.Write(piece)) return;
              }
            })
        .value();
    server = std::make_unique<httpserver::testing::ServerThread>(router.AsServeFunc(),
                                                                 httpserver::ServerOptions{.accept_threads = 2});
    transport = *http::NewTransport({});
    url = server->Url("127.0.0.1", "/ping");
    bodyUrl = server->Url("127.0.0.1", "/body");
  }

  std::vector<http::Header::Field> LastHeader() {
    std::lock_guard l(mu);
    return lastHeader;
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// The latencies of every thread of one run, merged when each thread ends;
// the last thread to merge computes the p99 over all of them.
struct Latencies {
  std::mutex mu;
  std::vector<double> all;
  int merged = 0;

  // Returns the p99 (µs) to the last of `threads` callers, -1 to the others.
  double Merge(const std::vector<double>& mine, int threads) {
    std::lock_guard l(mu);
    all.insert(all.end(), mine.begin(), mine.end());
    if (++merged < threads) return -1;
    double p99 = 0;
    if (!all.empty()) {
      const std::size_t at = std::min(all.size() - 1, all.size() * 99 / 100);
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
      p99 = all[at];
    }
    all.clear();
    merged = 0;
    return p99;
  }
};
Latencies latencies;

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
  // Counters are summed over threads: only the last one reports the p99.
  if (const double p99 = latencies.Merge(lat, state.threads()); p99 >= 0) state.counters["p99_us"] = p99;
  state.SetItemsProcessed(state.iterations());
  state.counters["rps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

bool TransportOnce(Fixture& f) {
  auto r = f.transport->Do(Background(), {.url = f.url});
  return r && r->status == 200;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// A bare easy handle sending what the transport sends: HTTP/1.1 without
// curl's default Accept (the transport removes it, and never sends Expect
// or a Content-Type of its own).
struct BareCurl {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;

  explicit BareCurl(const std::string& url) {
    for (const char* h : {"Content-Type:", "Expect:", "Accept:"}) headers = curl_slist_append(headers, h);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  }
  ~BareCurl() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  bool Once() {
    long status = 0;
    return curl_easy_perform(easy) == CURLE_OK &&
           curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }
};

void BM_Transport(benchmark::State& state) {
  auto& f = F();
  Run(state, [&] { return TransportOnce(f); });
}

void BM_BareCurl(benchmark::State& state) {
  BareCurl bare(F().url);
  Run(state, [&] { return bare.Once(); });
}

// What a reader does with what it read, as a decoder looks at every byte:
// the same work on both sides, and time in which the streamed answer's
// next bytes pile up in the socket.
uint64_t Consume(std::span<const char> bytes) {
  uint64_t sum = 0;
  for (const char c : bytes) sum = sum * 31 + static_cast<unsigned char>(c);
  return sum;
}

void BM_WholeBody(benchmark::State& state) {
  auto& f = F();
  const size_t pieceSize = json::Decoder::kDefaultWindow / 2;
  for (auto _ : state) {
    auto r = f.transport->Do(Background(), {.url = f.bodyUrl});
    if (!r || r->status != 200 || r->body.size() != kBodySize) return state.SkipWithError("whole body failed");
    for (size_t at = 0; at < kBodySize; at += pieceSize) {
      benchmark::DoNotOptimize(
          Consume(std::span<const char>(r->body).subspan(at, std::min(pieceSize, kBodySize - at))));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

void BM_StreamedBody(benchmark::State& state) {
  auto& f = F();
  std::vector<char> piece(json::Decoder::kDefaultWindow / 2);
  for (auto _ : state) {
    auto r = f.transport->Stream(Background(), {.url = f.bodyUrl});
    if (!r || r->status != 200) return state.SkipWithError("streamed body failed");
    size_t got = 0;
    for (;;) {
      auto n = r->body->Read(piece);
      if (!n) return state.SkipWithError("streamed read failed");
      if (*n == 0) break;
      benchmark::DoNotOptimize(Consume(std::span<const char>(piece.data(), *n)));
      got += *n;
    }
    if (got != kBodySize) return state.SkipWithError("streamed body short");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

BENCHMARK(BM_BareCurl)->Threads(1)->Threads(32)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_WholeBody)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedBody)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transport)->Threads(1)->Threads(32)->UseRealTime()->MinTime(1.0);

// Both clients must put the same fields on the wire.
bool SameHeader() {
  auto& f = F();
  if (!TransportOnce(f)) return false;
  const auto transport = f.LastHeader();
  BareCurl bare(f.url);
  if (!bare.Once()) return false;
  const auto curl = f.LastHeader();
  if (transport == curl) return true;
  for (const auto& [name, value] : transport) std::fprintf(stderr, "transport: %s: %s\n", name.c_str(), value.c_str());
  for (const auto& [name, value] : curl) std::fprintf(stderr, "bare libcurl: %s: %s\n", name.c_str(), value.c_str());
  return false;
}

struct Summary {
  double rps = 0;
  double p99_us = 0;
};

// Keeps the median rows (or, without repetitions, the single runs).
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::pair<std::string, int>, Summary> summaries;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && (run.run_type == Run::RT_Aggregate || run.repetitions > 1)) continue;
      std::string name = run.run_name.function_name == "BM_Transport" ? "transport" : "bare libcurl";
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
  if (!SameHeader()) {
    std::fprintf(stderr, "the two clients send different requests\n");
    return 1;
  }
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-14s %8s %12s %10s %18s\n", "client", "threads", "req/s", "p99 (us)", "vs bare libcurl");
  for (int threads : {1, 32}) {
    const Summary& bare = reporter.summaries[{"bare libcurl", threads}];
    for (const char* name : {"bare libcurl", "transport"}) {
      const Summary& s = reporter.summaries[{name, threads}];
      std::printf("%-14s %8d %12.0f %10.1f %17.2fx\n", name, threads, s.rps, s.p99_us,
                  bare.rps > 0 ? s.rps / bare.rps : 0);
    }
  }
  benchmark::Shutdown();
  return 0;
}

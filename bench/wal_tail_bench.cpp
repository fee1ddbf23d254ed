// A write-ahead-log tail body as it arrives: concatenated event objects of
// about 400 bytes, produced on the fly in 16 KiB pieces (as a response body
// hands them over), so that no side ever holds the whole stream. Each side
// turns every event into an event value handed to the same consumer:
// - ours: DecodeLoggerEvents (the chunked Decoder), the event's data kept
//   as its raw bytes;
// - nlohmann-json: its parser on each event (`operator>>`, the form of
//   nlohmann::json::parse that reads one value of a stream and leaves the
//   rest), reading one after the other from a stream over the same pieces, its fields taken out and the
//   data kept as a parsed value.
// Reported: events per second and the peak RSS above the run's start (the
// high-water mark is reset, after returning freed memory to the system,
// before each run), for 10,000 and 100,000 events: a bounded decoder shows
// the same peak for both lengths. Before timing, every event of both sides
// is compared once (ours' data parsed and compared as a value).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <istream>
#include <nlohmann/json.hpp>
#include <span>
#include <streambuf>
#include <string>
#include <vector>

#include "cluster/access/wal_tail.h"
#include "proc_status.h"

namespace bench {
namespace {

using corvanesync::Result;
using corvanesync::access::LoggerEvent;

constexpr size_t kPiece = 16 * 1024;
constexpr int kPool = 1000;

// The documents the events carry, cycled.
const std::vector<std::string>& Pool() {
  static const std::vector<std::string> pool = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kPool; ++i) {
      out.push_back(fmt::format(
          R"({{"_id":"customers/k{0}","_key":"k{0}","_rev":"_h{0:08x}-Z","active":{1},"address":{{"city":"Lyon )"
          R"({2}","street":"Rue de la R\u00e9publique {3}","zip":"{4:05d}"}},"email":"user{0}@example.com",)"
          R"("name":"Customer number {0}","score":{5},"ratio":{6}.25,"tags":["t{7}","t{8}","gold"]}})",
          i, i % 2 == 0 ? "true" : "false", i % 9, i % 120, (i * 37) % 100000, i * 7919 % 1000003, i % 100, i % 13,
          i % 17));
    }
    return out;
  }();
  return pool;
}

std::string Event(int i) {
  return fmt::format(R"({{"tick":"{}","type":{},"db":"shop","cuid":"h{}","tid":"{}","data":{}}})", 1000 + i,
                     i % 10 == 9 ? 2302 : 2300, 100 + i % 7, i % 5 == 0 ? 0 : 77 + i, Pool()[i % kPool]);
}

// The body of `events` events, produced as it is read.
class EventSource {
 public:
  explicit EventSource(int events) : events_(events) {}

  // Up to buf.size() bytes, at most one piece; 0 at the end.
  size_t Read(std::span<char> buf) {
    while (pending_.size() - pos_ < kPiece && next_ < events_) {
      pending_.erase(0, pos_);
      pos_ = 0;
      pending_ += Event(next_++);
    }
    const size_t n = std::min({buf.size(), kPiece, pending_.size() - pos_});
    std::memcpy(buf.data(), pending_.data() + pos_, n);
    pos_ += n;
    bytes_ += n;
    return n;
  }
  uint64_t bytes() const { return bytes_; }

 private:
  const int events_;
  int next_ = 0;
  std::string pending_;
  size_t pos_ = 0;
  uint64_t bytes_ = 0;
};

// A std::istream over the same pieces, for nlohmann-json.
class SourceBuf final : public std::streambuf {
 public:
  explicit SourceBuf(EventSource& src) : src_(src) {}

 protected:
  int_type underflow() override {
    const size_t n = src_.Read(buf_);
    if (n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  EventSource& src_;
  char buf_[kPiece];
};

struct NlEvent {
  std::string tick, db, cuid, tid;
  int type = 0;
  nlohmann::json data;
};

using OursSink = std::function<void(LoggerEvent&&)>;
using NlSink = std::function<void(NlEvent&&)>;

bool Ours(int events, const OursSink& sink, uint64_t& bytes) {
  EventSource src(events);
  const corvanesync::Status st =
      corvanesync::access::DecodeLoggerEvents([&](std::span<char> buf) -> Result<size_t> { return src.Read(buf); },
                                              [&](LoggerEvent&& e) {
                                                sink(std::move(e));
                                                return corvanesync::Ok();
                                              });
  bytes = src.bytes();
  return st.has_value();
}

bool Nlohmann(int events, const NlSink& sink, uint64_t& bytes) {
  EventSource src(events);
  SourceBuf buf(src);
  std::istream in(&buf);
  try {
    while ((in >> std::ws).peek() != std::char_traits<char>::eof()) {
      nlohmann::json j;
      in >> j;  // parses one value; json::parse would insist on the end of input after it
      NlEvent e;
      e.tick = j.at("tick").get<std::string>();
      e.type = j.at("type").get<int>();
      e.db = j.at("db").get<std::string>();
      e.cuid = j.at("cuid").get<std::string>();
      e.tid = j.at("tid").get<std::string>();
      e.data = std::move(j.at("data"));
      sink(std::move(e));
    }
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  bytes = src.bytes();
  return true;
}

template <class Sink, bool (*Side)(int, const Sink&, uint64_t&)>
void BM_Tail(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak RSS
  const long start = StatusKiB("VmRSS");
  uint64_t bytes = 0;
  for (auto _ : state) {
    int seen = 0;
    if (!Side(
            events,
            [&](auto&& e) {
              benchmark::DoNotOptimize(e);
              ++seen;
            },
            bytes) ||
        seen != events) {
      state.SkipWithError("decode failed");
    }
  }
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(events) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_above_start_MB"] = static_cast<double>(StatusKiB("VmHWM") - start) / 1024;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_Tail<OursSink, Ours>)
    ->Name("BM_WALTail_Decoder")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tail<NlSink, Nlohmann>)
    ->Name("BM_WALTail_NlohmannParse")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

// Both sides read the same events, field by field and data by value.
bool SameOutput() {
  constexpr int kEvents = 10'000;
  std::vector<LoggerEvent> ours;
  std::vector<NlEvent> theirs;
  uint64_t bytes = 0;
  const bool oursOk = Ours(
      kEvents, [&](LoggerEvent&& e) { ours.push_back(std::move(e)); }, bytes);
  const bool theirsOk = Nlohmann(
      kEvents, [&](NlEvent&& e) { theirs.push_back(std::move(e)); }, bytes);
  if (!oursOk || !theirsOk || ours.size() != kEvents || theirs.size() != kEvents) {
    std::fprintf(stderr, "decoded %zu (%s) and %zu (%s) events\n", ours.size(), oursOk ? "ok" : "failed", theirs.size(),
                 theirsOk ? "ok" : "failed");
    return false;
  }
  for (int i = 0; i < kEvents; ++i) {
    const LoggerEvent& a = ours[i];
    const NlEvent& b = theirs[i];
    if (a.Tick != b.tick || a.Type != b.type || a.DatabaseName != b.db || a.CollectionUID != b.cuid ||
        a.TransactionID != b.tid || nlohmann::json::parse(a.Data.View()) != b.data) {
      std::fprintf(stderr, "event %d differs\n", i);
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("events of about %zu bytes\n", bench::Event(0).size());
  const bool same = bench::SameOutput();
  if (!same) std::fprintf(stderr, "the two sides read different events\n");
  if (same) benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return same ? 0 : 1;
}

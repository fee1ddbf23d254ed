// A 100 MB array of 100,000 ~1 KB documents, each side turning every
// element into a Doc handed to the same consumer. Two pairs:
// - in memory, every side parsing the same buffer (loaded once, with the
//   padding simdjson reads past the end): our Decoder over the whole
//   buffer, simdjson on-demand with a parser reused from run to run (its
//   walk over the elements and their fields), nlohmann-json's parse and
//   get<>();
// - from the file: our Decoder reading it in 64 KiB pieces as it decodes,
//   against simdjson loading the whole file and then parsing it with its
//   reused parser.
// Each reports time, throughput and the rise of the process's peak RSS
// during the run above where it started (the high-water mark is reset,
// after returning freed memory to the system, before each run). The
// consumers' digests are compared once before the timed runs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#ifdef CORVANESYNC_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include "docs.h"
#include "json/codec.h"
#include "json/decoder.h"
#include "proc_status.h"

namespace bench {
namespace {

constexpr int kDocs = 100'000;

std::string& Path() {
  static std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/corvanesync-json-stream-" + std::to_string(getpid()) +
           ".json";
  }();
  return path;
}

bool WriteFile() {
  std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
  out << '[';
  for (int i = 0; i < kDocs; ++i) {
    if (i > 0) out << ',';
    out << corvanesync::json::Marshal(MakeDoc(i)).value();
  }
  out << ']';
  return static_cast<bool>(out);
}

std::size_t FileSize() {
  static const std::size_t size = [] {
    std::ifstream in(Path(), std::ios::binary | std::ios::ate);
    return static_cast<std::size_t>(in.tellg());
  }();
  return size;
}

// Where every side hands each decoded document. The timed runs only count
// them; the check folds every field into a digest (FNV-1a).
using Sink = std::function<void(const Doc&)>;

struct Digest {
  uint64_t h = 14695981039346656037ULL;
  std::size_t docs = 0;

  void Bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
  }
  void Str(const std::string& s) {
    Bytes(s.data(), s.size());
    Bytes("\0", 1);
  }
  template <class T>
  void Val(T v) {
    Bytes(&v, sizeof v);
  }
  void Add(const Doc& d) {
    ++docs;
    Str(d.key);
    Str(d.rev);
    Val(d.tick);
    Val(d.score);
    Val(d.deleted);
    for (const auto& t : d.tags) Str(t);
    for (const auto& p : d.parts) {
      Str(p.name);
      Val(p.size);
    }
    Str(d.body);
  }
  bool operator==(const Digest&) const = default;
};

// The file's bytes, read once, followed by zero bytes that simdjson may
// read past the end (it never looks at them as input).
constexpr std::size_t kPadding = 64;

std::string ReadAll() {
  std::ifstream in(Path(), std::ios::binary);
  std::string text(FileSize() + kPadding, '\0');
  in.read(text.data(), static_cast<std::streamsize>(FileSize()));
  return text;
}

const std::string& Buffer() {
  static const std::string text = ReadAll();
  return text;
}

std::string_view Text() { return std::string_view(Buffer()).substr(0, FileSize()); }

bool ReadArray(corvanesync::json::Decoder& d, const Sink& sink) {
  if (!d.NextToken()) return false;
  while (d.More()) {
    Doc doc;
    if (!d.Decode(doc)) return false;
    sink(doc);
  }
  return d.NextToken() && d.ExpectEnd();
}

bool OursInMemory(const Sink& sink) {
  corvanesync::json::Decoder d(Text());
  return ReadArray(d, sink);
}

bool OursFromFile(const Sink& sink) {
  std::ifstream in(Path(), std::ios::binary);
  corvanesync::json::Decoder d([&](std::span<char> buf) -> corvanesync::Result<std::size_t> {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.bad()) return corvanesync::Fail(corvanesync::errors::New("read failed"));
    return static_cast<std::size_t>(in.gcount());
  });
  return ReadArray(d, sink);
}

bool Nlohmann(const Sink& sink) {
  const auto docs = nlohmann::json::parse(Text()).get<std::vector<Doc>>();
  for (const Doc& d : docs) sink(d);
  return true;
}

#ifdef CORVANESYNC_BENCH_SIMDJSON
namespace sj = simdjson::ondemand;

// Fields in any order, unknown ones skipped: what our record decoding does.
// Keys are compared raw, as they stand in the input, which spares the
// unescaping copy (simdjson's fastest idiom for keys known to hold no
// escapes, as the writer's keys do).
simdjson::error_code ReadDoc(sj::object obj, Doc& d) {
  for (auto field : obj) {
    sj::raw_json_string key;
    if (auto e = field.key().get(key)) return e;
    sj::value v = field.value();
    simdjson::error_code e = simdjson::SUCCESS;
    std::string_view s;
    if (key == "_key") {
      if (!(e = v.get_string().get(s))) d.key = s;
    } else if (key == "_rev") {
      if (!(e = v.get_string().get(s))) d.rev = s;
    } else if (key == "tick") {
      e = v.get_int64().get(d.tick);
    } else if (key == "score") {
      e = v.get_double().get(d.score);
    } else if (key == "deleted") {
      e = v.get_bool().get(d.deleted);
    } else if (key == "tags") {
      for (auto t : v.get_array()) {
        if ((e = t.get_string().get(s))) break;
        d.tags.emplace_back(s);
      }
    } else if (key == "parts") {
      for (auto p : v.get_array()) {
        Inner in;
        for (auto pf : p.get_object()) {
          sj::raw_json_string pk;
          if ((e = pf.key().get(pk))) break;
          if (pk == "name") {
            if (!(e = pf.value().get_string().get(s))) in.name = s;
          } else if (pk == "size") {
            e = pf.value().get_int64().get(in.size);
          }
          if (e) break;
        }
        if (e) break;
        d.parts.push_back(std::move(in));
      }
    } else if (key == "body") {
      if (!(e = v.get_string().get(s))) d.body = s;
    }
    if (e) return e;
  }
  return simdjson::SUCCESS;
}

static_assert(simdjson::SIMDJSON_PADDING <= kPadding);

// One parser for every run, as a program decoding many inputs keeps it:
// its buffers are allocated by the first run only.
sj::parser& Parser() {
  static sj::parser parser;
  return parser;
}

bool SimdjsonWalk(const simdjson::padded_string_view text, const Sink& sink) {
  sj::document doc;
  if (Parser().iterate(text).get(doc)) return false;
  for (auto element : doc.get_array()) {
    sj::object obj;
    if (element.get_object().get(obj)) return false;
    Doc d;
    if (ReadDoc(obj, d)) return false;
    sink(d);
  }
  return true;
}

bool SimdjsonInMemory(const Sink& sink) {
  return SimdjsonWalk(simdjson::padded_string_view(Text(), Buffer().size()), sink);
}

bool SimdjsonFromFile(const Sink& sink) {
  simdjson::padded_string text;
  if (simdjson::padded_string::load(Path()).get(text)) return false;
  return SimdjsonWalk(text, sink);
}
#endif

template <bool (*Side)(const Sink&)>
void BM_Decode(benchmark::State& state) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak RSS
  const long start = StatusKiB("VmRSS");
  for (auto _ : state) {
    std::size_t docs = 0;
    if (!Side([&](const Doc& d) {
          benchmark::DoNotOptimize(d);
          ++docs;
        }) ||
        docs != kDocs) {
      state.SkipWithError("decode failed");
    }
  }
  state.counters["peak_rss_rise_MB"] = static_cast<double>(StatusKiB("VmHWM") - start) / 1024;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize()));
}

BENCHMARK(BM_Decode<OursInMemory>)->Name("BM_InMemory_Decoder")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<Nlohmann>)->Name("BM_InMemory_NlohmannParseAndGet")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<OursFromFile>)->Name("BM_FromFile_DecoderStreamed")->Unit(benchmark::kMillisecond);
#ifdef CORVANESYNC_BENCH_SIMDJSON
BENCHMARK(BM_Decode<SimdjsonInMemory>)->Name("BM_InMemory_SimdjsonOnDemand")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<SimdjsonFromFile>)->Name("BM_FromFile_SimdjsonLoadedWhole")->Unit(benchmark::kMillisecond);
#endif

// Every side reads the same documents.
bool SameOutput() {
  Digest want;
  for (int i = 0; i < kDocs; ++i) want.Add(MakeDoc(i));
  const std::pair<const char*, bool (*)(const Sink&)> sides[] = {
      {"decoder in memory", OursInMemory},      {"decoder from the file", OursFromFile},      {"nlohmann", Nlohmann},
#ifdef CORVANESYNC_BENCH_SIMDJSON
      {"simdjson in memory", SimdjsonInMemory}, {"simdjson from the file", SimdjsonFromFile},
#endif
  };
  bool same = true;
  for (const auto& [name, side] : sides) {
    Digest got;
    if (!side([&](const Doc& d) { got.Add(d); }) || got != want) {
      std::fprintf(stderr, "%s read other documents than were written\n", name);
      same = false;
    }
  }
  return same;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!bench::WriteFile()) {
    std::fprintf(stderr, "cannot write %s\n", bench::Path().c_str());
    return 1;
  }
  std::printf("%d documents, %zu bytes\n", bench::kDocs, bench::FileSize());
  const bool same = bench::SameOutput();
  if (same) benchmark::RunSpecifiedBenchmarks();
  std::remove(bench::Path().c_str());
  benchmark::Shutdown();
  return same ? 0 : 1;
}

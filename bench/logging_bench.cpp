// Log events per second: both line forms, five fields, to a file or to
// /dev/null, on one and on eight threads; to a writer that discards the line
// (the logger's own cost, without the system call); and the cost of an event
// below the logger's level.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "base/logging/logger.h"
#include "base/logging/rotating_writer.h"

namespace corvanesync::logging {
namespace {

namespace fs = std::filesystem;

enum Dest { kFile, kDevNull, kDiscard };

class DiscardWriter final : public Writer {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

// Removed when the program ends (declared before anything that uses it,
// so it outlives them).
struct BenchFilePath {
  fs::path path = fs::temp_directory_path() / fmt::format("logging-bench-{}.log", ::getpid());
  ~BenchFilePath() { fs::remove(path); }
} bench_file;

const fs::path& BenchFile() { return bench_file.path; }

RotatingWriter& WriterFor(Dest dest) {
  static auto file = RotatingWriter::Open(BenchFile().string(), true);
  static auto null = RotatingWriter::Open("/dev/null", true);
  auto& w = dest == kFile ? file : null;
  if (!w) {
    std::fprintf(stderr, "cannot open: %s\n", w.error().Message().c_str());
    std::exit(1);
  }
  return **w;
}

Logger LoggerFor(Format format, Dest dest) {
  // Writers live for the whole program; the logger only borrows them.
  static DiscardWriter discard;
  Writer* w = dest == kDiscard ? static_cast<Writer*>(&discard) : &WriterFor(dest);
  std::shared_ptr<Writer> borrowed(std::shared_ptr<Writer>{}, w);
  return NewLogger({{.writer = borrowed, .format = format, .color = false}})
      .With()
      .Str("component", "master.sync")
      .Build()
      .AtLevel(Level::kInfo);
}

constexpr const char* kDestNames[] = {"file", "/dev/null", "discard"};

void BM_LogFiveFields(benchmark::State& state) {
  const auto format = static_cast<Format>(state.range(0));
  const auto dest = static_cast<Dest>(state.range(1));
  if (state.thread_index() == 0 && dest == kFile) {
    // Start each run on an empty file; writers still on the old one are
    // safe, which is the point of the rotation lock.
    fs::remove(BenchFile());
    if (auto rotated = WriterFor(dest).Rotate(); !rotated) {
      state.SkipWithError(rotated.error().Message().c_str());
      return;
    }
  }
  const Logger log = LoggerFor(format, dest);
  const Error err = errors::New("connection reset by peer");
  int64_t n = 0;
  for (auto _ : state) {
    log.Info()
        .Str("shard", "s1000123")
        .Int("docs", n++)
        .Float("ratio", 0.875)
        .Bool("leader", true)
        .Err(err)
        .Msg("Shard progress");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(fmt::format("{} {}", format == Format::kJSON ? "json" : "console", kDestNames[dest]));
}
BENCHMARK(BM_LogFiveFields)
    ->ArgsProduct({{static_cast<int>(Format::kJSON), static_cast<int>(Format::kConsole)}, {kFile, kDevNull, kDiscard}})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_EventBelowLevel(benchmark::State& state) {
  const Logger log = LoggerFor(Format::kJSON, kDevNull);
  const Error err = errors::New("connection reset by peer");
  int64_t n = 0;
  for (auto _ : state) {
    log.Debug()
        .Str("shard", "s1000123")
        .Int("docs", n++)
        .Float("ratio", 0.875)
        .Bool("leader", true)
        .Err(err)
        .Msg("Shard progress");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventBelowLevel)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace corvanesync::logging

BENCHMARK_MAIN();

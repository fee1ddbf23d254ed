// The overlap scans of the receive-shard key-chunk comparison: every chunk
// of one list looked up in another sorted list of the same size, once by
// ContainsChunk (a scan from the front for every chunk) and once by a
// ChunkOverlapCursor (one pass in all). Both sides find the same chunks;
// the argument is the number of chunks per list. Run with repetitions and
// random interleaving; compare the medians.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "cluster/access/replication.h"

namespace {

using corvanesync::access::ChunkOverlapCursor;
using corvanesync::access::KeysChunkList;

// `n` chunks of 10 keys each, the second list shifted by half a chunk so
// every chunk overlaps two of the other list.
KeysChunkList Chunks(int64_t n, int shift) {
  KeysChunkList out;
  for (int64_t i = 0; i < n; ++i) {
    out.push_back({fmt::format("k{:09d}", i * 10 + shift), fmt::format("k{:09d}", i * 10 + shift + 9), "h"});
  }
  return out;
}

void BM_ContainsChunkFromTheFront(benchmark::State& state) {
  const KeysChunkList local = Chunks(state.range(0), 0);
  const KeysChunkList source = Chunks(state.range(0), 5);
  for (auto _ : state) {
    size_t found = 0;
    for (const auto& chunk : local) found += corvanesync::access::ContainsChunk(source, chunk).second.size();
    benchmark::DoNotOptimize(found);
    if (found != 2 * local.size() - 1) return state.SkipWithError("wrong overlaps");
  }
}
BENCHMARK(BM_ContainsChunkFromTheFront)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ChunkOverlapCursor(benchmark::State& state) {
  const KeysChunkList local = Chunks(state.range(0), 0);
  const KeysChunkList source = Chunks(state.range(0), 5);
  for (auto _ : state) {
    size_t found = 0;
    ChunkOverlapCursor cursor;
    for (const auto& chunk : local) found += cursor.Overlapping(source, chunk).second.size();
    benchmark::DoNotOptimize(found);
    if (found != 2 * local.size() - 1) return state.SkipWithError("wrong overlaps");
  }
}
BENCHMARK(BM_ChunkOverlapCursor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

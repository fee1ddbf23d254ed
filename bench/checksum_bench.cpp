// The master's own checksum of the users collection: CalculateCollectionChecksum
// over 100,000 user documents of a simulated cluster, against the same work
// written out by hand in the benchmark (a version-2 cursor over the same
// query, "_rev" dropped and the root user left out, canonical JSON, one
// SHA-256). Both sides produce the same checksum, checked before timing.
// Run with repetitions and random interleaving; compare the medians.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <fmt/format.h>

#include "cluster/access/digest.h"
#include "fixtures/checksum_clusters.h"
#include "json/canonical.h"
#include "master/checksums.h"

namespace {

using corvanesync::Background;
using corvanesync::Result;
using corvanesync::syncmaster::testing::ChecksumCluster;
namespace syncmaster = corvanesync::syncmaster;

constexpr int kChecksumBenchUsers = 100'000;

const ChecksumCluster& Users() {
  static const ChecksumCluster cluster = [] {
    ChecksumCluster c = ChecksumCluster::Start();
    std::vector<nlohmann::json> docs;
    docs.push_back({{"_key", "root"}, {"user", "root"}, {"authData", {{"simple", {{"hash", "h"}}}}}});
    for (int i = 0; i < kChecksumBenchUsers - 1; ++i) {
      docs.push_back(
          {{"_key", fmt::format("u{:06d}", i)},
           {"_rev", fmt::format("_r{}", i)},
           {"user", fmt::format("user-{:06d}", i)},
           {"active", i % 3 != 0},
           {"authData", {{"active", true}, {"simple", {{"hash", "0123456789abcdef"}, {"method", "sha256"}}}}},
           {"databases", {{"_system", "rw"}, {"shop", "ro"}}},
           {"extra", {{"age", i % 90}, {"score", i * 0.25}}}});
    }
    if (!c.Put("_users", docs)) std::abort();
    return c;
  }();
  return cluster;
}

Result<std::string> ByTheMaster() {
  return syncmaster::CalculateCollectionChecksum(Background(), Users().v2(), "_system", "_users",
                                                 syncmaster::documentAdjustments("_users", true));
}

Result<std::string> ByHand() {
  auto db = CS_TRY(Users().v2().Database(Background(), "_system"));
  const corvanesync::corvanedb::QueryOptions options{.BindVars = {{"@col", "_users"}}};
  auto cursor = CS_TRY(db->Query(Background(), "FOR d IN @@col SORT d._key RETURN d", &options));
  corvanesync::access::Sha256 digest;
  while (cursor->HasMore()) {
    nlohmann::json doc;
    CS_CHECK(cursor->ReadDocument(Background(), doc));
    if (doc["user"] == "root") continue;
    doc.erase("_rev");
    CS_CHECK(digest.Write(CS_TRY(corvanesync::json::CanonicalMarshal(doc))));
  }
  (void)cursor->Close();
  std::string hex = CS_TRY(digest.HexSum());
  return hex.substr(0, syncmaster::checksumHexDigits);
}

const std::string& Expected() {
  static const std::string want = [] {
    auto master = ByTheMaster();
    auto hand = ByHand();
    if (!master || !hand || *master != *hand) std::abort();
    return *master;
  }();
  return want;
}

void Run(benchmark::State& state, Result<std::string> (*checksum)()) {
  const std::string& want = Expected();
  for (auto _ : state) {
    auto got = checksum();
    if (!got || *got != want) return state.SkipWithError("wrong checksum");
  }
  state.SetItemsProcessed(state.iterations() * kChecksumBenchUsers);
}

void BM_CalculateCollectionChecksumUsers(benchmark::State& state) { Run(state, ByTheMaster); }
BENCHMARK(BM_CalculateCollectionChecksumUsers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CursorCanonicalHashByHand(benchmark::State& state) { Run(state, ByHand); }
BENCHMARK(BM_CursorCanonicalHashByHand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Many documents in one request, against the simulated cluster on
// loopback (one coordinator, two DB servers, no journal):
// - documents per second through the driver's many-document create of
//   1,000 and 10,000 ~1 KB documents (overwrite, ignore revisions and
//   restore mode on, as the restorers send them; every result read);
// - the driver's encoding of the request body alone beside
//   nlohmann::json's to_json + dump of the same array (the same JSON value,
//   checked once; nlohmann orders the keys by name);
// - the simulated cluster's own cost: the same 10,000-document body sent
//   as raw bytes to the document import and to a route that discards it.
// Run with repetitions and random interleaving; compare the medians. The
// large cases run a fixed, small number of iterations, which keeps the
// run short. The DB servers' write-ahead logs keep every write up to
// their bound (about 12 MB per 10,000 documents, the default bound of
// 256 MiB per server). Before the import cases, imports run untimed
// until every log has reached its bound, as on a cluster that has run for
// a while: from then on an import drops as much of the oldest log as it
// adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include "docs.h"
#include "driver/v2/connection/authentication.h"
#include "driver/v2/corvanedb/client.h"
#include "driver/v2/corvanedb/collection.h"
#include "fakecluster/fakecluster.h"
#include "fakecluster/routes.h"
#include "fixtures/driver_v2_connection.h"

namespace {

using namespace corvanesync;

struct Setup {
  std::unique_ptr<fakecluster::Cluster> cluster;
  std::unique_ptr<corvanedb::Collection> items;
};

Setup& Shared() {
  static Setup setup = [] {
    Setup s;
    // The journal is a test aid that a real coordinator does not keep.
    s.cluster =
        fakecluster::Cluster::Start({.coordinators = 1, .agents = 0, .dbservers = 2, .journal_capacity = 0}).value();
    fakecluster::Route(
        s.cluster->coordinator(0).router(), "POST", "/_api/discard",
        [](const Context&, const httpserver::Request&, httpserver::ResponseWriter& w, const httpserver::Params&) {
          fakecluster::WriteBody(w, 202, "[]", fakecluster::kJsonContentType);
        });
    auto conn = connection::NewHttpConnection(
                    {.Authentication = connection::NewHeaderAuth("Authorization", s.cluster->AuthorizationHeader()),
                     .Endpoint = std::make_shared<connection::testing::FixedEndpoint>(s.cluster->endpoints()[0])})
                    .value();
    auto client = corvanedb::Client::NewClient(conn);
    auto db = client->CreateDatabase(Background(), "bench", nullptr).value();
    corvanedb::CreateCollectionProperties props;
    props.NumberOfShards = 2;
    s.items = std::make_unique<corvanedb::Collection>(db->CreateCollection(Background(), "items", &props).value());
    return s;
  }();
  return setup;
}

const std::vector<bench::Doc>& Docs(size_t n) {
  static std::map<size_t, std::vector<bench::Doc>> cache;
  auto& docs = cache[n];
  if (docs.empty()) {
    for (size_t i = 0; i < n; ++i) docs.push_back(bench::MakeDoc(static_cast<int>(i)));
  }
  return docs;
}

void BM_CreateDocuments_Driver(benchmark::State& state) {
  const auto& docs = Docs(static_cast<size_t>(state.range(0)));
  const corvanedb::CollectionDocumentCreateOptions options{.Overwrite = true, .IgnoreRevs = true, .IsRestore = true};
  for (auto _ : state) {
    auto reader = Shared().items->CreateDocumentsWithOptions(Background(), docs, &options);
    if (!reader) return state.SkipWithError(reader.error().Message().c_str());
    corvanedb::CollectionDocumentCreateResponse r;
    size_t n = 0;
    for (Status st = reader->Read(r); st; st = reader->Read(r)) ++n;
    if (n != docs.size()) return state.SkipWithError("a document failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CreateDocuments_Driver)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_CreateDocuments_Driver)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

std::string EncodeOurs(const std::vector<bench::Doc>& docs) {
  return connection::jsonDecoder().Encode(corvanedb::DocumentList(docs).Body()).value();
}

std::string EncodeNlohmann(const std::vector<bench::Doc>& docs) { return nlohmann::json(docs).dump(); }

void BM_EncodeDocuments_Driver(benchmark::State& state) {
  const auto& docs = Docs(static_cast<size_t>(state.range(0)));
  if (nlohmann::json::parse(EncodeOurs(docs)) != nlohmann::json::parse(EncodeNlohmann(docs))) {
    return state.SkipWithError("the two sides differ");
  }
  for (auto _ : state) benchmark::DoNotOptimize(EncodeOurs(docs));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeDocuments_Driver)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_EncodeDocuments_NlohmannDump(benchmark::State& state) {
  const auto& docs = Docs(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(EncodeNlohmann(docs));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeDocuments_NlohmannDump)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

const std::string kImportPath = "/_db/bench/_api/document/items";

// Empties the collection an import fills.
bool Truncated() { return Shared().cluster->documents().Truncate("bench", "items").has_value(); }

// `body` to `path` of the coordinator, as raw HTTP; false when it is not
// accepted.
bool PostOnce(http::Transport& transport, const std::string& path, const std::string& body) {
  const fakecluster::Cluster& cluster = *Shared().cluster;
  http::Request req{.method = "POST", .url = cluster.endpoints()[0] + path, .body = body};
  req.header.Set("Authorization", cluster.AuthorizationHeader());
  req.header.Set("Content-Type", "application/json");
  auto resp = transport.Do(Background(), req);
  return resp && resp->status == 202;
}

// Imports `body` until every DB server's log has dropped an entry.
bool ReachSteadyState(http::Transport& transport, const std::string& body) {
  fakecluster::DocumentStore& store = Shared().cluster->documents();
  const auto full = [&] {
    return std::ranges::all_of(store.DBServers(), [&](const std::string& id) {
      const auto oldest = store.Log(id).Since(0, 1);
      return !oldest.empty() && oldest.front().index > 1;
    });
  };
  while (!full()) {
    if (!Truncated() || !PostOnce(transport, kImportPath, body)) return false;
  }
  return true;
}

// The same bytes to `path`; each import starts from an empty collection
// (truncated untimed), on both sides alike.
void Post(benchmark::State& state, const std::string& path) {
  static const std::string body = EncodeOurs(Docs(10000));
  auto transport = http::NewTransport({}).value();
  static const bool steady = ReachSteadyState(*transport, body);
  if (!steady) return state.SkipWithError("the import failed");
  for (auto _ : state) {
    state.PauseTiming();
    const bool truncated = Truncated();
    state.ResumeTiming();
    if (!truncated) return state.SkipWithError("truncate failed");
    if (!PostOnce(*transport, path, body)) return state.SkipWithError("request failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_Import10k_Store(benchmark::State& state) { Post(state, kImportPath); }
BENCHMARK(BM_Import10k_Store)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Import10k_DiscardRoute(benchmark::State& state) { Post(state, "/_db/bench/_api/discard"); }
BENCHMARK(BM_Import10k_DiscardRoute)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

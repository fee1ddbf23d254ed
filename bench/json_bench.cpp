// The record codec and the streaming tokenizer against nlohmann-json on the
// same data in the same run, each pair producing the same output (checked
// once before the timed runs):
// - a 20-field record: Marshal / Unmarshal vs to_json + dump / parse + get;
// - a 10,000-element array of ~1 KB documents: Decoder walking the array
//   into a std::vector<Doc> vs nlohmann::json::parse + get<std::vector<Doc>>;
//   into a generic nlohmann::json value both ways; only delimiting the
//   elements (ours alone); writing the array both ways.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "docs.h"
#include "json/codec.h"

namespace bench {

// Holds one field of each common JSON kind: strings, signed and unsigned integers, doubles, bools,
// a list of strings, a list of integers, a map and a nested record. The field list is repeated in
// CS_RECORD, to_json and from_json, so a new member has to be added in all of them. The defaulted
// operator== compares every member, which lets SameOutput notice one lost on the way, provided
// MakeRecord gives it a value other than its default.
struct Record20 {
  std::string id;
  std::string key;
  std::string rev;
  std::string collection;
  std::string database;
  std::string status;
  int64_t tick = 0;
  int64_t count = 0;
  int32_t shard = 0;
  uint64_t bytes = 0;
  double ratio = 0;
  double load = 0;
  bool active = false;
  bool persistent = false;
  bool waitForSync = false;
  std::vector<std::string> endpoints;
  std::vector<int64_t> ticks;
  std::map<std::string, std::string> labels;
  Inner owner;
  std::string message;
  bool operator==(const Record20&) const = default;
};
// Binds each member to its JSON key. The keys must match those in to_json and from_json, because
// both decoders read the text written from this list; note that key and rev are stored as "_key"
// and "_rev".
CS_RECORD(Record20, CS_FIELD(id, "id"), CS_FIELD(key, "_key"), CS_FIELD(rev, "_rev"),
          CS_FIELD(collection, "collection"), CS_FIELD(database, "database"), CS_FIELD(status, "status"),
          CS_FIELD(tick, "tick"), CS_FIELD(count, "count"), CS_FIELD(shard, "shard"), CS_FIELD(bytes, "bytes"),
          CS_FIELD(ratio, "ratio"), CS_FIELD(load, "load"), CS_FIELD(active, "active"),
          CS_FIELD(persistent, "persistent"), CS_FIELD(waitForSync, "waitForSync"), CS_FIELD(endpoints, "endpoints"),
          CS_FIELD(ticks, "ticks"), CS_FIELD(labels, "labels"), CS_FIELD(owner, "owner"), CS_FIELD(message, "message"))

// nlohmann's side reads and writes the same keys as ours; a missing key is
// an error there too (at() throws), never a silently empty field.
void to_json(nlohmann::json& j, const Record20& r) {
  // nlohmann turns a braced list into an object only if every entry is a pair starting with a
  // string; one malformed entry would make the whole value an array. The assignment copies every
  // field into a tree, a cost that counts in the encode timing.
  j = {{"id", r.id},
       {"_key", r.key},
       {"_rev", r.rev},
       {"collection", r.collection},
       {"database", r.database},
       {"status", r.status},
       {"tick", r.tick},
       {"count", r.count},
       {"shard", r.shard},
       {"bytes", r.bytes},
       {"ratio", r.ratio},
       {"load", r.load},
       {"active", r.active},
       {"persistent", r.persistent},
       {"waitForSync", r.waitForSync},
       {"endpoints", r.endpoints},
       {"ticks", r.ticks},
       {"labels", r.labels},
       {"owner", r.owner},
       {"message", r.message}};
}

// Called by get<Record20>() on a default-constructed record. Nothing here catches nlohmann's
// exceptions, so a missing key or a wrong type ends the program.
void from_json(const nlohmann::json& j, Record20& r) {
  j.at("id").get_to(r.id);
  j.at("_key").get_to(r.key);
  j.at("_rev").get_to(r.rev);
  j.at("collection").get_to(r.collection);
  j.at("database").get_to(r.database);
  j.at("status").get_to(r.status);
  j.at("tick").get_to(r.tick);
  j.at("count").get_to(r.count);
  j.at("shard").get_to(r.shard);
  j.at("bytes").get_to(r.bytes);
  j.at("ratio").get_to(r.ratio);
  j.at("load").get_to(r.load);
  j.at("active").get_to(r.active);
  j.at("persistent").get_to(r.persistent);
  j.at("waitForSync").get_to(r.waitForSync);
  j.at("endpoints").get_to(r.endpoints);
  j.at("ticks").get_to(r.ticks);
  j.at("labels").get_to(r.labels);
  j.at("owner").get_to(r.owner);
  j.at("message").get_to(r.message);
}

Record20 MakeRecord() {
  Record20 r;
  r.id = "products/123456";
  r.key = "123456";
  r.rev = "_gKxL3a2---";
  r.collection = "products";
  r.database = "shop";
  r.status = "running";
  // Needs more than 32 bits but stays below 2^53 (about 9.007e15), so it is exact even where a
  // reader passes through a double.
  r.tick = 1712345678901234;
  r.count = 42;
  r.shard = 7;
  r.bytes = 1u << 30;
  // 0.125 is exact in binary while 3.75e-3 is not, so the equality check on load also requires the
  // writer to emit enough digits to restore the same double.
  r.ratio = 0.125;
  r.load = 3.75e-3;
  r.active = true;
  r.waitForSync = true;
  r.endpoints = {"http://127.0.0.1:8529", "http://127.0.0.1:8530", "http://127.0.0.1:8531"};
  r.ticks = {1, 22, 333, 4444, 55555};
  r.labels = {{"region", "eu"}, {"tier", "gold"}};
  r.owner = {"sync-master", 3};
  r.message = "shard in sync";
  return r;
}

std::vector<Doc> MakeDocs(int n) {
  std::vector<Doc> docs;
  docs.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) docs.push_back(MakeDoc(i));
  return docs;
}

// Built once, on the first call, and then shared. Both decoders parse these same bytes, and both
// encoders use this length for their throughput, so the rates of a pair are comparable.
const std::string& RecordText() {
  static const std::string text = corvanesync::json::Marshal(MakeRecord()).value();
  return text;
}

// The documents live until the program ends, so callers may hold the reference across iterations.
const std::vector<Doc>& Docs() {
  static const std::vector<Doc> docs = MakeDocs(10000);
  return docs;
}

// Roughly 10 MB: 10,000 documents of about 1 KB each. SameOutput asks for it before the timed
// runs, so building it falls outside them.
const std::string& ArrayText() {
  static const std::string text = corvanesync::json::Marshal(Docs()).value();
  return text;
}

// --- 20-field record ---------------------------------------------------------

void BM_Record_Encode_Ours(benchmark::State& state) {
  const Record20 r = MakeRecord();
  for (auto _ : state) {
    auto text = corvanesync::json::Marshal(r);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * RecordText().size()));
}

void BM_Record_Encode_Nlohmann(benchmark::State& state) {
  const Record20 r = MakeRecord();
  for (auto _ : state) {
    // Each iteration builds the tree, writes it out and frees it again, since nlohmann has no
    // direct path from a record to text.
    std::string text = nlohmann::json(r).dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * RecordText().size()));
}

void BM_Record_Decode_Ours(benchmark::State& state) {
  const std::string& text = RecordText();
  for (auto _ : state) {
    // A fresh record for each iteration, so its strings and containers are allocated anew, as they
    // are with get<Record20>() on the other side.
    Record20 r;
    if (!corvanesync::json::Unmarshal(text, r)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Record_Decode_Nlohmann(benchmark::State& state) {
  const std::string& text = RecordText();
  for (auto _ : state) {
    // Two passes: parse builds a complete tree, then get copies the fields out of it.
    Record20 r = nlohmann::json::parse(text).get<Record20>();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// --- 10,000 documents of ~1 KB --------------------------------------------------

// Walks the array element by element, keeping every record.
corvanesync::Status DecodeArray(std::string_view text, std::vector<Doc>& docs) {
  // Drops what an earlier call left. The vector then grows as elements arrive, because the array's
  // length is not known in advance. Each element is appended before it is decoded, so after a
  // failure the last one may be incomplete.
  docs.clear();
  corvanesync::json::Decoder d(text);
  // Takes the opening bracket, so that More and Decode then work on the elements.
  CS_TRY(d.NextToken());
  while (d.More()) CS_CHECK(d.Decode(docs.emplace_back()));
  // Takes the closing bracket, after which only the end of the input may follow.
  CS_TRY(d.NextToken());
  return d.ExpectEnd();
}

void BM_Array_Decode_TokenizerIntoRecords(benchmark::State& state) {
  const std::string& text = ArrayText();
  for (auto _ : state) {
    std::vector<Doc> docs;
    if (!DecodeArray(text, docs)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(docs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Array_Decode_TokenizerRawElements(benchmark::State& state) {
  const std::string& text = ArrayText();
  for (auto _ : state) {
    corvanesync::json::Decoder d(text);
    if (!d.NextToken()) state.SkipWithError("no array");
    // Summing the sizes gives the walk a result that DoNotOptimize can keep alive.
    std::size_t bytes = 0;
    while (d.More()) {
      auto raw = d.DecodeRaw();
      if (!raw) state.SkipWithError("walk failed");
      bytes += raw->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Array_Decode_TokenizerIntoJson(benchmark::State& state) {
  const std::string& text = ArrayText();
  for (auto _ : state) {
    nlohmann::json v;
    // Fills nlohmann's own value type from our tokenizer, so the difference from
    // BM_Array_Decode_NlohmannParse lies in the parsing and not in the result.
    if (!corvanesync::json::Unmarshal(text, v)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Array_Decode_NlohmannParse(benchmark::State& state) {
  const std::string& text = ArrayText();
  for (auto _ : state) {
    nlohmann::json v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Array_Decode_NlohmannParseAndGet(benchmark::State& state) {
  const std::string& text = ArrayText();
  for (auto _ : state) {
    auto docs = nlohmann::json::parse(text).get<std::vector<Doc>>();
    benchmark::DoNotOptimize(docs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Array_Encode_Ours(benchmark::State& state) {
  const std::vector<Doc>& docs = Docs();
  for (auto _ : state) {
    auto text = corvanesync::json::Marshal(docs);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ArrayText().size()));
}

void BM_Array_Encode_Nlohmann(benchmark::State& state) {
  const std::vector<Doc>& docs = Docs();
  for (auto _ : state) {
    // Copies all 10,000 documents into a tree before writing, so peak work here is well above that
    // of writing the text alone.
    std::string text = nlohmann::json(docs).dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ArrayText().size()));
}

BENCHMARK(BM_Record_Encode_Ours);
BENCHMARK(BM_Record_Encode_Nlohmann);
BENCHMARK(BM_Record_Decode_Ours);
BENCHMARK(BM_Record_Decode_Nlohmann);
// One iteration covers the whole array, hence milliseconds in place of the default nanoseconds.
BENCHMARK(BM_Array_Decode_TokenizerIntoRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Array_Decode_TokenizerRawElements)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Array_Decode_TokenizerIntoJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Array_Decode_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Array_Decode_NlohmannParseAndGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Array_Encode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Array_Encode_Nlohmann)->Unit(benchmark::kMillisecond);

// Each pair's two sides give the same result on the benchmark's data.
bool SameOutput() {
  bool same = true;
  // Reports every mismatch and keeps going, so one run names all the pairs that differ.
  auto check = [&](bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "the two sides differ: %s\n", what);
    same = same && ok;
  };
  const Record20 record = MakeRecord();
  Record20 ours;
  // The comparison runs only after a successful decode.
  check(corvanesync::json::Unmarshal(RecordText(), ours) && ours == record, "record decode (ours)");
  check(nlohmann::json::parse(RecordText()).get<Record20>() == record, "record decode (nlohmann)");
  // Compares parsed values, not bytes: nlohmann's dump sorts object keys, so equal records may be
  // written as different texts.
  check(nlohmann::json::parse(corvanesync::json::Marshal(record).value()) ==
            nlohmann::json::parse(nlohmann::json(record).dump()),
        "record encode");
  std::vector<Doc> docs;
  check(DecodeArray(ArrayText(), docs) && docs == Docs(), "array decode (ours)");
  check(nlohmann::json::parse(ArrayText()).get<std::vector<Doc>>() == Docs(), "array decode (nlohmann)");
  nlohmann::json generic;
  check(corvanesync::json::Unmarshal(ArrayText(), generic) && generic == nlohmann::json::parse(ArrayText()),
        "array into a generic value");
  check(nlohmann::json::parse(corvanesync::json::Marshal(Docs()).value()) ==
            nlohmann::json::parse(nlohmann::json(Docs()).dump()),
        "array encode");
  return same;
}

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Runs before any timing, and also fills the shared texts and documents, so no benchmark pays
  // for building them.
  if (!bench::SameOutput()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The binary document format against nlohmann-json's CBOR and MessagePack,
// on the same data in the same run, each pair checked once before the
// timed runs to carry the same values:
// - building a ~10 MB corpus of ~1 KB documents from one in-memory
//   nlohmann::json: Builder vs to_cbor / to_msgpack;
// - reading it, visiting every member, key and scalar: Quobin in place vs
//   from_cbor / from_msgpack plus a walk of the decoded value;
// - looking up one key in sorted objects of 4, 40 and 1000 members: Get vs
//   from_cbor plus find, and find on the already decoded value (no goal).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "docs.h"
#include "quobin/builder.h"
#include "quobin/iterator.h"
#include "quobin/slice.h"
#include "quobin/value_testing.h"

namespace bench {

namespace quobin = corvanesync::quobin;

// 10 << 20 is 10,485,760 bytes. It is a threshold rather than an exact size, since whole documents
// are added until the total reaches it.
constexpr size_t kCorpusBytes = 10 << 20;

// Documents until their CBOR form passes kCorpusBytes.
const nlohmann::json& Corpus() {
  // Built on the first call and kept for the life of the process, so later calls return the same
  // object and references into it stay valid.
  static const nlohmann::json corpus = [] {
    nlohmann::json docs = nlohmann::json::array();
    size_t bytes = 0;
    // The total is tested before each document is added, so the last one may overshoot the limit.
    // It sums the documents' separate CBOR sizes and leaves out the header of the enclosing array.
    for (int i = 0; bytes < kCorpusBytes; ++i) {
      docs.push_back(nlohmann::json(MakeDoc(i)));
      bytes += nlohmann::json::to_cbor(docs.back()).size();
    }
    return docs;
  }();
  return corpus;
}

// Adds j to b, walking nlohmann's containers directly as to_cbor does.
void Add(quobin::Builder& b, const nlohmann::json& j) {
  bool ok = true;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      ok = bool(b.AddValue(quobin::Value(quobin::ValueType::Null)));
      break;
    case nlohmann::json::value_t::boolean:
      // get_ptr hands back a pointer to the stored value without converting it, and null when the
      // pointer type does not match the stored type. Each case must therefore ask for exactly the
      // type its label names.
      ok = bool(b.AddValue(quobin::NewBoolValue(*j.get_ptr<const bool*>())));
      break;
    case nlohmann::json::value_t::number_integer:
      ok = bool(b.AddValue(quobin::NewIntValue(*j.get_ptr<const int64_t*>())));
      break;
    case nlohmann::json::value_t::number_unsigned:
      ok = bool(b.AddValue(quobin::NewUIntValue(*j.get_ptr<const uint64_t*>())));
      break;
    case nlohmann::json::value_t::number_float:
      ok = bool(b.AddValue(quobin::NewDoubleValue(*j.get_ptr<const double*>())));
      break;
    case nlohmann::json::value_t::string:
      ok = bool(b.AddValue(quobin::NewStringValue(j.get_ref<const std::string&>())));
      break;
    case nlohmann::json::value_t::array:
      ok = bool(b.OpenArray());
      // Members go in between OpenArray and Close. The recursive call returns nothing to check,
      // because a failure inside it aborts there.
      for (const nlohmann::json& member : j.get_ref<const nlohmann::json::array_t&>()) Add(b, member);
      ok = ok && b.Close();
      break;
    case nlohmann::json::value_t::object:
      ok = bool(b.OpenObject());
      // nlohmann's default object_t is a std::map, so keys arrive in sorted order. Each key has to
      // be added immediately before its value.
      for (const auto& [key, member] : j.get_ref<const nlohmann::json::object_t&>()) {
        ok = ok && b.addInternalKey(key);
        Add(b, member);
      }
      ok = ok && b.Close();
      break;
    default:
      ok = false;
  }
  // A rejected value ends the process in every build type, so a partly built document is never
  // timed or compared.
  if (!ok) std::abort();
}

// Copies the finished bytes into a vector of their own, so that they outlive the local builder.
std::vector<uint8_t> BuildQuobin(const nlohmann::json& j) {
  quobin::Builder b;
  Add(b, j);
  const auto bytes = b.Bytes().value();
  return {bytes.begin(), bytes.end()};
}

// What a reader saw: every value and key counted, integers summed, string
// and key bytes counted. Both sides must agree.
struct Tally {
  // Containers count as values too, while keys add only their bytes: {"a":[1,2]} gives values 4,
  // integers 3 and textBytes 1.
  uint64_t values = 0;
  int64_t integers = 0;
  // Compared exactly by the defaulted ==. Floating-point addition depends on order, so readers
  // should meet the doubles in the same order.
  double doubles = 0;
  uint64_t textBytes = 0;
  uint64_t trues = 0;
  bool operator==(const Tally&) const = default;
};

// Walks the document recursively and must classify values just as the nlohmann overload below
// does, since SameOutput compares their tallies. A change to what one of them counts belongs in
// both.
void Visit(const quobin::Slice& s, Tally& t) {
  ++t.values;
  switch (s.Type()) {
    case quobin::ValueType::Array: {
      auto it = quobin::NewArrayIterator(s).value();
      while (it.IsValid()) {
        Visit(it.Value().value(), t);
        it.Next().value();
      }
      break;
    }
    case quobin::ValueType::Object: {
      auto it = quobin::NewObjectIterator(s, true).value();
      while (it.IsValid()) {
        t.textBytes += it.Key().value().GetStringUTF8().value().size();
        Visit(it.Value().value(), t);
        it.Next().value();
      }
      break;
    }
    // The format has several integer types where nlohmann has two. All go into one sum, so the
    // encoding picked for a number does not affect the tally.
    case quobin::ValueType::Int:
    case quobin::ValueType::UInt:
    case quobin::ValueType::SmallInt:
      t.integers += s.GetInt().value();
      break;
    case quobin::ValueType::Double:
      t.doubles += s.GetDouble().value();
      break;
    case quobin::ValueType::String:
      t.textBytes += s.GetStringUTF8().value().size();
      break;
    case quobin::ValueType::Bool:
      t.trues += s.IsTrue();
      break;
    // Null adds nothing beyond the count already taken on entry.
    default:
      break;
  }
}

void Visit(const nlohmann::json& j, Tally& t) {
  ++t.values;
  switch (j.type()) {
    case nlohmann::json::value_t::array:
      for (const auto& member : j) Visit(member, t);
      break;
    case nlohmann::json::value_t::object:
      for (const auto& [key, member] : j.items()) {
        t.textBytes += key.size();
        Visit(member, t);
      }
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      t.integers += j.get<int64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      t.doubles += j.get<double>();
      break;
    case nlohmann::json::value_t::string:
      t.textBytes += j.get_ref<const std::string&>().size();
      break;
    case nlohmann::json::value_t::boolean:
      t.trues += j.get<bool>();
      break;
    default:
      break;
  }
}

// Encoded once on first use, like the two below, so the read benchmarks share one buffer and the
// build benchmarks can ask for its size.
const std::vector<uint8_t>& CorpusQuobin() {
  static const std::vector<uint8_t> bytes = BuildQuobin(Corpus());
  return bytes;
}
const std::vector<uint8_t>& CorpusCBOR() {
  static const std::vector<uint8_t> bytes = nlohmann::json::to_cbor(Corpus());
  return bytes;
}
const std::vector<uint8_t>& CorpusMsgPack() {
  static const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(Corpus());
  return bytes;
}

void BM_Build_Quobin(benchmark::State& state) {
  for (auto _ : state) {
    // Uses a builder directly instead of BuildQuobin, which keeps that function's final copy out
    // of the timing.
    quobin::Builder b;
    Add(b, Corpus());
    benchmark::DoNotOptimize(b.Bytes().value().data());
  }
  // The rate is based on each format's own encoded size, so at equal speed a larger encoding shows
  // more bytes per second. Compare formats by time per iteration.
  state.SetBytesProcessed(state.iterations() * CorpusQuobin().size());
}

void BM_Build_CBOR(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::to_cbor(Corpus()));
  state.SetBytesProcessed(state.iterations() * CorpusCBOR().size());
}

void BM_Build_MsgPack(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::to_msgpack(Corpus()));
  state.SetBytesProcessed(state.iterations() * CorpusMsgPack().size());
}

void BM_Read_Quobin(benchmark::State& state) {
  const quobin::Slice s{std::span<const uint8_t>(CorpusQuobin())};
  for (auto _ : state) {
    Tally t;
    Visit(s, t);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(state.iterations() * CorpusQuobin().size());
}

void BM_Read_CBOR(benchmark::State& state) {
  for (auto _ : state) {
    Tally t;
    // The decoded tree is a temporary that lives until the end of this statement, so decoding,
    // walking and freeing it are all timed.
    Visit(nlohmann::json::from_cbor(CorpusCBOR()), t);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(state.iterations() * CorpusCBOR().size());
}

void BM_Read_MsgPack(benchmark::State& state) {
  for (auto _ : state) {
    Tally t;
    Visit(nlohmann::json::from_msgpack(CorpusMsgPack()), t);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(state.iterations() * CorpusMsgPack().size());
}

// A sorted object of n members "key-00000"... holding their numbers, and
// the key looked up: the one in the middle of the sort order's second half,
// which binary search does not probe first.
nlohmann::json SortedObject(int n) {
  nlohmann::json object = nlohmann::json::object();
  char key[16];
  for (int i = 0; i < n; ++i) {
    // Zero padding makes text order equal number order, key-00009 before key-00010, as long as n
    // is at most 100000.
    std::snprintf(key, sizeof key, "key-%05d", i);
    object[key] = i;
  }
  return object;
}
// Gives key-00003, key-00030 and key-00750 for 4, 40 and 1000 members. For n of at least 1 the
// index is below n, so the key exists; its format must match SortedObject's.
std::string LookedUp(int n) {
  char key[16];
  std::snprintf(key, sizeof key, "key-%05d", (3 * n) / 4);
  return key;
}

void BM_Lookup_QuobinGet(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<uint8_t> bytes = BuildQuobin(SortedObject(n));
  // The slice is made over bytes, which must stay alive and unchanged while the loop runs.
  const quobin::Slice s{std::span<const uint8_t>(bytes)};
  const std::string key = LookedUp(n);
  for (auto _ : state) benchmark::DoNotOptimize(s.Get(key).value().GetInt().value());
}

void BM_Lookup_CBORDecodeAndFind(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<uint8_t> bytes = nlohmann::json::to_cbor(SortedObject(n));
  const std::string key = LookedUp(n);
  for (auto _ : state) {
    const nlohmann::json j = nlohmann::json::from_cbor(bytes);
    // The iterator is dereferenced without a test against end(), relying on LookedUp naming a
    // member that is present.
    benchmark::DoNotOptimize(j.find(key)->get<int64_t>());
  }
}

void BM_Lookup_DecodedFind(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const nlohmann::json j = SortedObject(n);
  const std::string key = LookedUp(n);
  for (auto _ : state) benchmark::DoNotOptimize(j.find(key)->get<int64_t>());
}

BENCHMARK(BM_Build_Quobin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build_CBOR)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build_MsgPack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_Quobin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_CBOR)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_MsgPack)->Unit(benchmark::kMillisecond);
// These sizes should match the list in SameOutput, or a size would be timed without having been
// checked.
BENCHMARK(BM_Lookup_QuobinGet)->Arg(4)->Arg(40)->Arg(1000);
BENCHMARK(BM_Lookup_CBORDecodeAndFind)->Arg(4)->Arg(40)->Arg(1000);
BENCHMARK(BM_Lookup_DecodedFind)->Arg(4)->Arg(40)->Arg(1000);

// Each side carries the same values: the same tally from every reader, and
// each lookup's answer the key's number.
bool SameOutput() {
  bool same = true;
  auto check = [&](bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "outputs differ: %s\n", what);
    // Failures accumulate instead of returning at once, so one run reports every mismatch.
    same = same && ok;
  };
  Tally fromJson, fromQuobin, fromCBOR, fromMsgPack;
  Visit(Corpus(), fromJson);
  Visit(quobin::Slice(std::span<const uint8_t>(CorpusQuobin())), fromQuobin);
  Visit(nlohmann::json::from_cbor(CorpusCBOR()), fromCBOR);
  Visit(nlohmann::json::from_msgpack(CorpusMsgPack()), fromMsgPack);
  check(fromQuobin == fromJson, "quobin read");
  check(fromCBOR == fromJson, "cbor read");
  check(fromMsgPack == fromJson, "msgpack read");
  // Tallies are only sums and counts, so [1,2] and [2,1] look alike. Comparing the whole value
  // also catches misplaced values.
  check(quobin::ReadJSON(quobin::Slice(std::span<const uint8_t>(CorpusQuobin()))).value() == Corpus(), "quobin values");
  for (int n : {4, 40, 1000}) {
    const std::vector<uint8_t> bytes = BuildQuobin(SortedObject(n));
    const quobin::Slice s{std::span<const uint8_t>(bytes)};
    // SortedObject stores each key's number as its value, so the expected answer is the index
    // LookedUp used, for example 30 when n is 40.
    check(s.IsSorted() && s.Get(LookedUp(n)).value().GetInt().value() == (3 * n) / 4, "quobin lookup");
    check(nlohmann::json::from_cbor(nlohmann::json::to_cbor(SortedObject(n))).at(LookedUp(n)) == (3 * n) / 4,
          "cbor lookup");
  }
  // Goes to stderr, apart from the benchmark results on stdout.
  std::fprintf(stderr, "corpus: %zu documents; quobin %zu bytes, cbor %zu, msgpack %zu\n", Corpus().size(),
               CorpusQuobin().size(), CorpusCBOR().size(), CorpusMsgPack().size());
  return same;
}

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Runs before any timing and also fills the static corpus and its three encodings, so no
  // benchmark pays for creating them. A mismatch exits with 1 and nothing is timed.
  if (!bench::SameOutput()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

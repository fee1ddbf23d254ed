// The version-1 driver's graph codecs on a server's answers: a graph's
// replication factor (a number, or "tethra" for TethraGraph) alone and a
// whole graph definition holding one. What reads must write and read back
// to the same value; and every replication factor the first four bytes
// make must read back from what it writes.
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "driver/v1/graph_types.h"
#include "json/codec.h"
#include "json_rewrite.h"

namespace {

using namespace corvanesync;

void CheckReplicationFactorRoundTrip(driver::graphReplicationFactor factor) {
  auto written = json::Marshal(factor);
  CS_FUZZ_CHECK(written.has_value());
  CS_FUZZ_CHECK((factor.value == driver::TethraGraph) == (*written == "\"tethra\""));
  driver::graphReplicationFactor again{};
  CS_FUZZ_CHECK(json::Unmarshal(*written, again).has_value());
  CS_FUZZ_CHECK(again.value == factor.value);
}

void CheckGraphDefinition(std::string_view text) {
  driver::graphDefinition graph;
  if (!json::Unmarshal(text, graph)) return;
  CheckReplicationFactorRoundTrip(graph.ReplicationFactor);
  const auto again = fuzz::CheckJSONRewrite(graph);
  CS_FUZZ_CHECK(again.ReplicationFactor.value == graph.ReplicationFactor.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::string_view chosen = in.TakeBytes(sizeof(int32_t));
  int32_t value = 0;
  std::memcpy(&value, chosen.data(), chosen.size());
  CheckReplicationFactorRoundTrip({.value = value});
  const std::string_view text = in.Rest();
  driver::graphReplicationFactor factor{};
  if (json::Unmarshal(text, factor)) CheckReplicationFactorRoundTrip(factor);
  CheckGraphDefinition(text);
  return 0;
}

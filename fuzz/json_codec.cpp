// The JSON codec on a record with every kind of field the wire records
// use: whatever it reads must write, and what it writes must read back to
// a record that writes the same text.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_rewrite.h"

namespace corvanesync::fuzz {

// With a fixed underlying type and no enumerators, every int32_t is a valid value, so the codec
// meets numbers that have no name.
enum class FuzzedMode : int32_t {};

struct FuzzedInner {
  std::string name;
  std::optional<int64_t> count;
};
CS_RECORD(FuzzedInner, CS_FIELD(name, "name"), CS_FIELD(count, "count", omitempty))

struct FuzzedShared {
  std::string id;
  uint16_t port = 0;
};
CS_RECORD(FuzzedShared, CS_FIELD(id, "id"), CS_FIELD(port, "port", quoted))

struct FuzzedRecord {
  // Scalars carry initializers because a key missing from the input may leave its member
  // untouched, and the rewrite would then read an indeterminate value.
  bool flag = false;
  int8_t small = 0;
  uint32_t unsigned32 = 0;
  int64_t large = 0;
  uint64_t quotedLarge = 0;
  float single = 0;
  double number = 0;
  std::string text;
  std::vector<std::string> list;
  std::map<std::string, int32_t> byName;
  // JSON object keys are strings, so these integer keys must survive conversion to text and back.
  std::map<int64_t, std::string> byNumber;
  std::optional<FuzzedInner> inner;
  // This member makes the record move-only: CheckJSONRewrite takes it by reference and returns its
  // own local copy read back.
  std::unique_ptr<FuzzedInner> pointed;
  std::vector<FuzzedInner> inners;
  std::vector<uint8_t> bytes;
  std::chrono::nanoseconds duration{0};
  FuzzedMode mode{};
  nlohmann::json any;
  json::RawMessage raw;
  FuzzedShared shared;
};
// CS_EMBED, unlike CS_FIELD, is given no key for its member.
CS_RECORD(FuzzedRecord, CS_FIELD(flag, "flag"), CS_FIELD(small, "small", omitempty), CS_FIELD(unsigned32, "unsigned32"),
          CS_FIELD(large, "large"), CS_FIELD(quotedLarge, "quotedLarge", quoted), CS_FIELD(single, "single"),
          CS_FIELD(number, "number"), CS_FIELD(text, "text", omitempty), CS_FIELD(list, "list"),
          CS_FIELD(byName, "byName"), CS_FIELD(byNumber, "byNumber"), CS_FIELD(inner, "inner"),
          CS_FIELD(pointed, "pointed"), CS_FIELD(inners, "inners"), CS_FIELD(bytes, "bytes"),
          CS_FIELD(duration, "duration"), CS_FIELD(mode, "mode"), CS_FIELD(any, "any"), CS_FIELD(raw, "raw", omitempty),
          CS_EMBED(shared))

}  // namespace corvanesync::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvanesync;
  fuzz::FuzzedRecord record;
  // Input the codec refuses is a normal outcome, not a failure.
  if (!json::Unmarshal(fuzz::AsText(data, size), record)) return 0;
  // Only the two written texts are compared, never the input, so spacing may differ from what was
  // read.
  fuzz::CheckJSONRewrite(record);
  return 0;
}

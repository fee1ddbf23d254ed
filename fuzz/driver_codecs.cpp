// The database drivers' codecs on a server's answers; the first byte
// chooses: generic JSON values, an answer's members split for the
// version-1 driver (objects and arrays of them), index descriptions, and a
// database's inventory. Where the same form is written, what reads must
// write and read back to what writes the same.
#include <string>

#include <nlohmann/json.hpp>

#include "cluster/access/inventory.h"
#include "driver/v1/codec.h"
#include "driver/v1/http/response.h"
#include "driver/v2/corvanedb/index_types.h"
#include "json/codec.h"
#include "json/errors.h"
#include "json_rewrite.h"

namespace {

using namespace corvanesync;

void CheckGenericJson(std::string_view text) {
  auto value = driver::codec::ParseJson(text);
  if (!value) return;
  const std::string written = driver::codec::DumpJson(*value);
  auto again = driver::codec::ParseJson(written);
  CS_FUZZ_CHECK(again.has_value());
  CS_FUZZ_CHECK(driver::codec::DumpJson(*again) == written);
}

void CheckSplitMembers(std::string_view text) {
  if (auto fields = driver::http::SplitObject(text)) {
    (void)driver::http::ElementStatus(*fields);
    // Every member's text is one whole JSON value (empty for null). A
    // number beyond a double's range is such a value, which the reader
    // then refuses by type, never by syntax.
    for (const auto& [key, raw] : *fields) {
      if (raw.empty()) continue;
      auto value = driver::codec::ParseJson(raw);
      CS_FUZZ_CHECK(value || errors::As<json::UnmarshalTypeError>(value.error()) != nullptr);
    }
  }
  if (auto elements = driver::http::SplitArrayOfObjects(text)) {
    for (const auto& fields : *elements) (void)driver::http::ElementStatus(fields);
  }
}

// Index descriptions are only read (the writer's form of the record is not
// the server's), so reading is all there is to check.
void CheckIndexDescription(std::string_view text) {
  corvanedb::IndexResponse index;
  (void)corvanedb::ReadIndexResponse(text, index);
}

void CheckInventory(std::string_view text) {
  access::DatabaseInventory inventory;
  if (!json::Unmarshal(text, inventory)) return;
  fuzz::CheckJSONRewrite(inventory);
  (void)inventory.PlanVersion();
  (void)inventory.ViewByName("view");
  (void)inventory.CollectionByName("coll");
  (void)access::GetIndexNameFromIndexID(inventory.Collections, 12, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t kind = in.TakeByte();
  const std::string_view text = in.Rest();
  switch (kind % 4) {
    case 0:
      CheckGenericJson(text);
      break;
    case 1:
      CheckSplitMembers(text);
      break;
    case 2:
      CheckIndexDescription(text);
      break;
    default:
      CheckInventory(text);
      break;
  }
  return 0;
}

#include "cluster/agency/poll/records.h"

namespace corvanesync::json {

Status Codec<agency::poll::Item>::Decode(Decoder& d, agency::poll::Item& item) {
  RawMessage raw;
  CS_CHECK(DecodeValue(d, raw));
  // A null value reads as an empty message; as data it is still "null".
  if (raw.empty()) raw = RawMessage(std::string("null"));
  agency::poll::ItemLazy lazy;
  if (Unmarshal(raw.View(), lazy) && (lazy.Operation || lazy.Data)) {
    static_cast<agency::poll::ItemLazy&>(item) = std::move(lazy);
    return Ok();
  }
  item = agency::poll::Item{};
  item.Data = std::move(raw);
  return Ok();
}

}  // namespace corvanesync::json

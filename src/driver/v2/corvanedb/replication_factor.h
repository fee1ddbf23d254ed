// `ReplicationFactor`: a number of copies, or -1 for tethra collections. On
// the wire -1 is the text "tethra" and every other value a JSON number;
// reading takes a number (any fraction dropped) or exactly "tethra".
#pragma once

#include <cstdint>

#include "json/codec.h"

namespace corvanesync::corvanedb {

struct ReplicationFactor {
  int64_t value = 0;
  bool IsTethra() const { return value == -1; }
  friend bool operator==(const ReplicationFactor&, const ReplicationFactor&) = default;
};
inline constexpr ReplicationFactor ReplicationFactorTethra{-1};

}  // namespace corvanesync::corvanedb

template <>
struct corvanesync::json::Codec<corvanesync::corvanedb::ReplicationFactor> {
  static constexpr std::string_view kTypeName = "ReplicationFactor";
  static Status Encode(Writer& w, const corvanedb::ReplicationFactor& v);
  static Status Decode(Decoder& d, corvanedb::ReplicationFactor& v);
  static bool IsEmpty(const corvanedb::ReplicationFactor& v) { return v.value == 0; }
};

// The types of the binary document format and what each head byte says.
//
// A value is a run of bytes whose first byte, the head, alone decides its
// type and, for most types, its size. Every fixed-width number in the format
// is little-endian.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvanesync::quobin {

// Byte lengths, member counts and indexes.
using ValueLength = uint64_t;

enum class ValueType : uint8_t {
  None = 0,
  Illegal = 1,
  Null = 2,
  Bool = 3,
  Array = 4,
  Object = 5,
  Double = 6,
  UTCDate = 7,
  External = 8,
  MinKey = 9,
  MaxKey = 10,
  Int = 11,
  UInt = 12,
  SmallInt = 13,
  String = 14,
  Binary = 15,
  BCD = 16,
  Custom = 17,
};

// The type's name as error messages show it ("Array", "UTCDate"...).
std::string_view String(ValueType type);

// The type a head byte stands for; the unassigned heads (0x15, 0x16,
// 0xd8-0xef) are None, as is 0x00.
ValueType TypeOfHead(uint8_t head);

}  // namespace corvanesync::quobin

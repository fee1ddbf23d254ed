// The types of the binary document format and what each head byte says.
//
// A value is a run of bytes whose first byte, the head, alone decides its
// type and, for most types, its size. Every fixed-width number in the format
// is little-endian.
#pragma once

#include <array>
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

namespace detail {
consteval std::array<ValueType, 256> MakeHeadTypes() {
  std::array<ValueType, 256> types{};  // None unless a range below names it
  auto set = [&](int first, int last, ValueType t) {
    for (int h = first; h <= last; ++h) types[h] = t;
  };
  set(0x01, 0x09, ValueType::Array);
  set(0x0a, 0x12, ValueType::Object);
  set(0x13, 0x13, ValueType::Array);
  set(0x14, 0x14, ValueType::Object);
  set(0x17, 0x17, ValueType::Illegal);
  set(0x18, 0x18, ValueType::Null);
  set(0x19, 0x1a, ValueType::Bool);
  set(0x1b, 0x1b, ValueType::Double);
  set(0x1c, 0x1c, ValueType::UTCDate);
  set(0x1d, 0x1d, ValueType::External);
  set(0x1e, 0x1e, ValueType::MinKey);
  set(0x1f, 0x1f, ValueType::MaxKey);
  set(0x20, 0x27, ValueType::Int);
  set(0x28, 0x2f, ValueType::UInt);
  set(0x30, 0x3f, ValueType::SmallInt);
  set(0x40, 0xbf, ValueType::String);
  set(0xc0, 0xc7, ValueType::Binary);
  set(0xc8, 0xd7, ValueType::BCD);
  set(0xf0, 0xff, ValueType::Custom);
  return types;
}

inline constexpr std::array<ValueType, 256> kHeadTypes = MakeHeadTypes();
}  // namespace detail

// The type a head byte stands for; the unassigned heads (0x15, 0x16,
// 0xd8-0xef) are None, as is 0x00. Asked of every value read, so inline.
inline ValueType TypeOfHead(uint8_t head) { return detail::kHeadTypes[head]; }

}  // namespace corvanesync::quobin

#include "quobin/value_type.h"

#include <array>

namespace corvanesync::quobin {
namespace {

constexpr std::array<ValueType, 256> MakeHeadTypes() {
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

constexpr std::array<ValueType, 256> kHeadTypes = MakeHeadTypes();

constexpr std::array<std::string_view, 18> kTypeNames = {
    "None",   "Illegal", "Null", "Bool", "Array",    "Object", "Double", "UTCDate", "External",
    "MinKey", "MaxKey",  "Int",  "UInt", "SmallInt", "String", "Binary", "BCD",     "Custom",
};

}  // namespace

std::string_view String(ValueType type) { return kTypeNames[static_cast<uint8_t>(type)]; }

ValueType TypeOfHead(uint8_t head) { return kHeadTypes[head]; }

}  // namespace corvanesync::quobin

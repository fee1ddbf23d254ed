/*
 * Turns a value type into its display name, using the enumerator's number as the index into a
 * fixed table.
 */
#include "quobin/value_type.h"

#include <array>
#include <string_view>

namespace corvanesync::quobin {
namespace {

// The order must follow the ValueType numbers: Array is 4, so "Array" stands at index 4.
constexpr std::array<std::string_view, 18> kTypeNames = {
    "None",   "Illegal", "Null", "Bool", "Array",    "Object", "Double", "UTCDate", "External",
    "MinKey", "MaxKey",  "Int",  "UInt", "SmallInt", "String", "Binary", "BCD",     "Custom",
};

}  // namespace

std::string_view String(ValueType type) { return kTypeNames[static_cast<uint8_t>(type)]; }

}  // namespace corvanesync::quobin

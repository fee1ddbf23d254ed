// The names of the agency's key operations, as they travel in a
// transaction's operations and in the agency's log ("op").
#pragma once

#include <string>
#include <string_view>

namespace corvanesync::agency::transaction {

using Operation = std::string;

inline constexpr std::string_view OperationSet = "set";
inline constexpr std::string_view OperationReplace = "replace";
inline constexpr std::string_view OperationDelete = "delete";
inline constexpr std::string_view OperationIncrement = "increment";
inline constexpr std::string_view OperationDecrement = "decrement";
inline constexpr std::string_view OperationPush = "push";
inline constexpr std::string_view OperationPop = "pop";
inline constexpr std::string_view OperationErase = "erase";
inline constexpr std::string_view OperationObserve = "observe";
inline constexpr std::string_view OperationUnobserve = "unobserve";

}  // namespace corvanesync::agency::transaction

// The list tests the multi-document operations use to accept their input.
// Documents of arbitrary shape are nlohmann::json values; a list is a JSON
// array (an empty one included).
#pragma once

#include <nlohmann/json.hpp>

namespace corvanesync::utils {

inline bool IsList(const nlohmann::json& value) { return value.is_array(); }
// A reference to a list; a null reference is not one.
inline bool IsListPtr(const nlohmann::json* value) { return value != nullptr && value->is_array(); }

}  // namespace corvanesync::utils

// The plain text form of a generic JSON value, as messages show values of
// any kind: a text as it is, a list as "[a b]", an object as
// "map[key:value ...]" with its keys in order, null as "<nil>", numbers and
// booleans as JSON writes them. Pure, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace corvanesync::inventory {

std::string valueText(const nlohmann::json& value);

}  // namespace corvanesync::inventory

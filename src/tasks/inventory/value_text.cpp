/*
 * Renders a JSON value by walking it recursively, with all levels appending to the same string
 * that valueText owns and returns.
 */
#include "tasks/inventory/value_text.h"

namespace corvanesync::inventory {
namespace {

void append(std::string& out, const nlohmann::json& value) {
  // Strings need their own branch, since dump would add quotes and escapes.
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
  } else if (value.is_null()) {
    out += "<nil>";
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ' ';
      append(out, value[i]);
    }
    out += ']';
  } else if (value.is_object()) {
    // For example, {"b":[1,null],"a":"x"} gives map[a:x b:[1 <nil>]], as nlohmann::json keeps its
    // keys sorted.
    out += "map[";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ' ';
      first = false;
      out += key;
      out += ':';
      append(out, member);
    }
    out += ']';
  } else {
    out += value.dump();
  }
}

}  // namespace

std::string valueText(const nlohmann::json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace corvanesync::inventory

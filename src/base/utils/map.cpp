/*
 * Reads typed fields out of JSON objects and sorts string lists held in them. GetFieldFromMap
 * settles absence and null itself, then leaves the type check, the conversion and the type name in
 * the error text to the FieldType specialization for T. Its body is here and not in the header, so
 * callers can link only against the instantiations listed below it. SortSliceInMap edits the
 * document in place.
 */
#include "base/utils/map.h"

namespace corvanesync::utils {

namespace {

using json = nlohmann::json;

// Declared without a definition, so a T that has no specialization below fails to compile.
template <class T>
struct FieldType;

template <>
struct FieldType<double> {
  static constexpr std::string_view kName = "number";
  // Integers match as well as fractions, so 3 is read as 3.0; a JSON boolean does not match.
  static bool Matches(const json& v) { return v.is_number(); }
  static double Get(const json& v) { return v.get<double>(); }
};
template <>
struct FieldType<bool> {
  static constexpr std::string_view kName = "boolean";
  static bool Matches(const json& v) { return v.is_boolean(); }
  static bool Get(const json& v) { return v.get<bool>(); }
};
template <>
struct FieldType<std::string> {
  static constexpr std::string_view kName = "string";
  static bool Matches(const json& v) { return v.is_string(); }
  static std::string Get(const json& v) { return v.get<std::string>(); }
};
template <>
struct FieldType<json::array_t> {
  static constexpr std::string_view kName = "array";
  static bool Matches(const json& v) { return v.is_array(); }
  static json::array_t Get(const json& v) { return v.get<json::array_t>(); }
};
template <>
struct FieldType<std::vector<json::object_t>> {
  static constexpr std::string_view kName = "array of objects";
  // An empty array matches too, because all_of is true for no elements; Get then returns an empty
  // vector.
  static bool Matches(const json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_object(); });
  }
  static std::vector<json::object_t> Get(const json& v) {
    std::vector<json::object_t> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(e.get<json::object_t>());
    return out;
  }
};

}  // namespace

template <class T>
Result<T> GetFieldFromMap(const json& obj, std::string_view fieldName, T defaultValue, bool mustExist) {
  const json* value = nullptr;
  if (obj.is_object()) {
    // Points into obj, so nothing is copied until Get converts the value.
    if (auto it = obj.find(fieldName); it != obj.end()) value = &*it;
  }
  if (!value) {
    if (!mustExist) return defaultValue;
    return Fail(errors::Newf("could not find '{}' field", fieldName));
  }
  // Tested before the type, so a null that is present yields the default even when mustExist is
  // true.
  if (value->is_null()) return defaultValue;
  if (!FieldType<T>::Matches(*value)) {
    std::string got = value->is_array() ? "array" : value->type_name();
    return Fail(errors::Newf("expected '{}' field to be type of {}, got {}", fieldName, FieldType<T>::kName, got));
  }
  return FieldType<T>::Get(*value);
}

// A further T needs both a FieldType specialization above and a line here, or its callers fail to
// link.
template Result<double> GetFieldFromMap(const json&, std::string_view, double, bool);
template Result<bool> GetFieldFromMap(const json&, std::string_view, bool, bool);
template Result<std::string> GetFieldFromMap(const json&, std::string_view, std::string, bool);
template Result<json::array_t> GetFieldFromMap(const json&, std::string_view, json::array_t, bool);
template Result<std::vector<json::object_t>> GetFieldFromMap(const json&, std::string_view, std::vector<json::object_t>,
                                                             bool);

void SortSliceInMap(std::string_view field, json& m) {
  if (!m.is_object()) return;
  auto it = m.find(field);
  if (it == m.end() || !it->is_array() || it->empty()) return;
  // Checked before the conversion below, which would throw on an element that is not a string.
  if (!std::all_of(it->begin(), it->end(), [](const json& e) { return e.is_string(); })) return;
  std::vector<std::string> strings = it->get<std::vector<std::string>>();
  std::sort(strings.begin(), strings.end());
  *it = strings;
}

}  // namespace corvanesync::utils

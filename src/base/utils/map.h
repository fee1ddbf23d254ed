// Helpers for JSON documents decoded into generic values: typed field
// access with a default, sorting a list of strings kept in a document, and
// two list operations.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors/error.h"

namespace corvanesync::utils {

// The field `fieldName` of `obj` as T, one of: double (any JSON number),
// bool, std::string, nlohmann::json::array_t (a list of anything) or
// std::vector<nlohmann::json::object_t> (a list whose elements are all
// objects). Yields the default when the value is null, or when the field is
// absent (or obj is not an object) and not mustExist. Fails with:
// - "expected '<field>' field to be type of <T>, got <type>" when the value
//   is of another type;
// - "could not find '<field>' field" when the field is absent and mustExist.
// A caller that wants the default after a failure has it already.
template <class T>
Result<T> GetFieldFromMap(const nlohmann::json& obj, std::string_view fieldName, T defaultValue, bool mustExist = true);

// Sorts (byte-wise, ascending) the list stored in m under field when it is a
// non-empty list of strings; leaves anything else unchanged.
void SortSliceInMap(std::string_view field, nlohmann::json& m);

// The index of the first element equal to element, or -1.
template <class T>
std::ptrdiff_t IndexInSlice(const std::vector<T>& list, const T& element) {
  auto it = std::find(list.begin(), list.end(), element);
  return it == list.end() ? -1 : it - list.begin();
}

// list without its first element equal to element (order kept); list
// unchanged when there is none.
template <class T>
std::vector<T> RemoveFromSlice(std::vector<T> list, const T& element) {
  if (auto it = std::find(list.begin(), list.end(), element); it != list.end()) list.erase(it);
  return list;
}

}  // namespace corvanesync::utils

/*
 * Keeps fields in one vector that every lookup scans from the front, so repeated names stay in the
 * order they were added.
 */
#include "http/client/header.h"

#include <algorithm>

#include "base/utils/strings.h"

namespace corvanesync::http {

using utils::EqualFold;

void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::Set(std::string name, std::string value) {
  // Must come before the move below empties `name`; the new field then goes to the end, not the
  // old one's place.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  // A field with an empty value gives the same result; Has tells them apart.
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

}  // namespace corvanesync::http

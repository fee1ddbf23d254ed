/*
 * Formats version records, checks and splits document identifiers, and collects single members
 * from lists of document metadata. The identifier accessors do not call Validate: for "abc",
 * Collection gives "abc" and Key gives "".
 */
#include "driver/v1/version.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utils/strings.h"
#include "driver/v1/context.h"

namespace corvanesync::driver {
using utils::Split;

std::string VersionInfo::String() const {
  std::string out = fmt::format("{}, version {}, license {}", Server, Version.String(), License);
  std::vector<std::string> lines;
  lines.reserve(Details.size());
  for (const auto& [key, value] : Details) {
    lines.push_back(fmt::format("{}: {}", key, value.is_string() ? value.get<std::string>() : codec::DumpJson(value)));
  }
  // Sorts finished lines because key order can differ: key "a" precedes "a!", but the line "a!: 1"
  // precedes "a: 1", as "!" is below ":".
  std::ranges::sort(lines);
  for (const auto& line : lines) {
    out += '\n';
    out += line;
  }
  return out;
}

Status DocumentID::Validate() const {
  if (id_.empty()) return Fail(errors::New("DocumentID is empty"));
  const auto parts = Split(id_, '/');
  // "c/k/x" splits into three parts and fails here, so a slash inside a key must be escaped.
  if (parts.size() != 2) return Fail(errors::Newf("Expected 'collection/key', got '{}'", id_));
  if (parts[0].empty()) return Fail(errors::Newf("Collection part of '{}' is empty", id_));
  if (parts[1].empty()) return Fail(errors::Newf("Key part of '{}' is empty", id_));
  return Ok();
}

Status DocumentID::ValidateOrEmpty() const {
  if (id_.empty()) return Ok();
  return Validate();
}

std::string DocumentID::Collection() const { return pathUnescape(Split(id_, '/')[0]); }

// Splits before unescaping, so an escaped slash stays within the key instead of adding a part.
std::string DocumentID::Key() const {
  const auto parts = Split(id_, '/');
  return parts.size() == 2 ? pathUnescape(parts[1]) : "";
}

std::vector<std::string> DocumentMetaSlice::Keys() const {
  std::vector<std::string> out;
  for (const auto& m : *this) out.push_back(m.Key);
  return out;
}

std::vector<std::string> DocumentMetaSlice::Revs() const {
  std::vector<std::string> out;
  for (const auto& m : *this) out.push_back(m.Rev);
  return out;
}

std::vector<DocumentID> DocumentMetaSlice::IDs() const {
  std::vector<DocumentID> out;
  for (const auto& m : *this) out.push_back(m.ID);
  return out;
}

}  // namespace corvanesync::driver

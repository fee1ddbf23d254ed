// The ~1 KB document the JSON benchmarks decode (the shape of a
// write-ahead-log entry or cursor element), described for our codec and
// for nlohmann-json with the same keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/codec.h"

namespace bench {

struct Inner {
  std::string name;
  int64_t size = 0;
  bool operator==(const Inner&) const = default;
};
CS_RECORD(Inner, CS_FIELD(name, "name"), CS_FIELD(size, "size"))
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Inner, name, size)

struct Doc {
  std::string key;
  std::string rev;
  int64_t tick = 0;
  double score = 0;
  bool deleted = false;
  std::vector<std::string> tags;
  std::vector<Inner> parts;
  std::string body;
  bool operator==(const Doc&) const = default;
};
CS_RECORD(Doc, CS_FIELD(key, "_key"), CS_FIELD(rev, "_rev"), CS_FIELD(tick, "tick"), CS_FIELD(score, "score"),
          CS_FIELD(deleted, "deleted"), CS_FIELD(tags, "tags"), CS_FIELD(parts, "parts"), CS_FIELD(body, "body"))

// nlohmann's side reads and writes the same keys as ours; a missing key is
// an error there too (at() throws), never a silently empty field.
inline void to_json(nlohmann::json& j, const Doc& d) {
  j = {{"_key", d.key},        {"_rev", d.rev},  {"tick", d.tick},   {"score", d.score},
       {"deleted", d.deleted}, {"tags", d.tags}, {"parts", d.parts}, {"body", d.body}};
}

inline void from_json(const nlohmann::json& j, Doc& d) {
  j.at("_key").get_to(d.key);
  j.at("_rev").get_to(d.rev);
  j.at("tick").get_to(d.tick);
  j.at("score").get_to(d.score);
  j.at("deleted").get_to(d.deleted);
  j.at("tags").get_to(d.tags);
  j.at("parts").get_to(d.parts);
  j.at("body").get_to(d.body);
}

// The i-th document of a benchmark array.
inline Doc MakeDoc(int i) {
  Doc d;
  d.key = "doc-" + std::to_string(i);
  d.rev = "_rev" + std::to_string(i * 7919);
  d.tick = 1712345678900000 + i;
  d.score = i * 0.5 + 0.25;
  d.deleted = i % 10 == 0;
  d.tags = {"alpha", "beta", "gamma", "delta"};
  for (int k = 0; k < 8; ++k) d.parts.push_back({"part-" + std::to_string(k), int64_t{i} * 8 + k});
  d.body = std::string(640, static_cast<char>('a' + i % 26));
  return d;
}

}  // namespace bench

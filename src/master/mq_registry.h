// The leading master's registry of the topics it created in its local
// direct queue, so that a later leader knows which topics exist and the
// delete loop can remove those nothing uses any more.
//
// The stored form (JSON, under mqRegistryKey, version "0.1"):
//   {"structureVersion": "0.1", "topics": ["<topic>", ...]}
// The message-queue service reads it whole and writes one sub-key
// operation at a time (a push onto or an erase from topics, a set of
// structureVersion). Topic names compare as exact byte strings.
//
// No lock of its own: the message-queue service guards every call. Copies
// share nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace corvanesync::syncmaster {

// The version every registry this system writes carries.
inline constexpr std::string_view mqRegistryStructureVersion = "0.1";

struct MQRegistry {
  std::string StructureVersion = {};
  // In the order they were added, without duplicates.
  std::vector<std::string> TopicNames = {};

  bool Exists(const std::string& topic) const;
  // Appends an absent topic; true when it did.
  bool AddTopic(const std::string& topic);
  // Removes the first equal entry of each topic in turn; the given topics
  // that were found, in the given order.
  std::vector<std::string> RemoveTopics(const std::vector<std::string>& topics);
  // The topics the predicate holds for, in registry order.
  std::vector<std::string> FilterTopics(const std::function<bool(const std::string&)>& predicate) const;
};
CS_RECORD(MQRegistry, CS_FIELD(StructureVersion, "structureVersion"), CS_FIELD(TopicNames, "topics"))

}  // namespace corvanesync::syncmaster

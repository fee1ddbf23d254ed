/*
 * Searches and edits the topic list in place by linear scan, keeping the order of adding.
 */
#include "master/mq_registry.h"

#include <algorithm>

namespace corvanesync::syncmaster {

bool MQRegistry::Exists(const std::string& topic) const {
  return std::find(TopicNames.begin(), TopicNames.end(), topic) != TopicNames.end();
}

bool MQRegistry::AddTopic(const std::string& topic) {
  // This check is what keeps the list free of duplicates.
  if (Exists(topic)) return false;
  TopicNames.push_back(topic);
  return true;
}

std::vector<std::string> MQRegistry::RemoveTopics(const std::vector<std::string>& topics) {
  std::vector<std::string> found;
  for (const std::string& topic : topics) {
    // Searched anew for each topic, as erase invalidates iterators. From [a, b], removing {b, x,
    // b} returns {b}.
    auto it = std::find(TopicNames.begin(), TopicNames.end(), topic);
    if (it == TopicNames.end()) continue;
    TopicNames.erase(it);
    found.push_back(topic);
  }
  return found;
}

std::vector<std::string> MQRegistry::FilterTopics(const std::function<bool(const std::string&)>& predicate) const {
  std::vector<std::string> out;
  std::copy_if(TopicNames.begin(), TopicNames.end(), std::back_inserter(out), predicate);
  return out;
}

}  // namespace corvanesync::syncmaster

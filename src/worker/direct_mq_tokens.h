// The topic tokens a worker accepts for fetches and commits of its direct
// queue: one token per topic, handed over by the master each time a reader
// asks for the topic's endpoint. A token's lifetime is fixed when it is
// set; using it does not extend it, and a newer token for the topic
// replaces it at once. Held in memory only.
//
// Thread-safe: one lock serializes setting and testing; nothing blocks.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/runtime/clock.h"

namespace corvanesync::syncworker {

class directMQTokenList {
 public:
  explicit directMQTokenList(Clock& clock = RealClock()) : clock_(clock) {}

  // Makes `token` the topic's one valid token until now + ttl.
  void Set(std::string_view topic, std::string token, Duration ttl);

  // True when `token` is the topic's token and has not expired. A test
  // that finds the topic's token expired removes it.
  bool IsValid(std::string_view topic, std::string_view token);

 private:
  struct directMQToken {
    std::string token;
    MonoTime expiresAt{};
  };

  Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, directMQToken, std::less<>> tokens_;  // guarded by mutex_
};

}  // namespace corvanesync::syncworker

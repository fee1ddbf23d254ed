/*
 * Keeps one token per topic under a mutex: Set stores it with an absolute expiry, against which
 * IsValid checks a matching token.
 */
#include "worker/direct_mq_tokens.h"

#include "base/utils/strings.h"

namespace corvanesync::syncworker {

void directMQTokenList::Set(std::string_view topic, std::string token, Duration ttl) {
  const MonoTime expiresAt = AddSaturated(clock_.Monotonic(), ttl);
  std::lock_guard lock(mutex_);
  tokens_.insert_or_assign(std::string(topic), directMQToken{std::move(token), expiresAt});
}

bool directMQTokenList::IsValid(std::string_view topic, std::string_view token) {
  std::lock_guard lock(mutex_);
  const auto it = tokens_.find(topic);
  // A wrong token returns here, before the expiry check, so it never removes an entry.
  if (it == tokens_.end() || !utils::ConstantTimeEqual(it->second.token, token)) return false;
  if (clock_.Monotonic() > it->second.expiresAt) {
    tokens_.erase(it);
    return false;
  }
  return true;
}

}  // namespace corvanesync::syncworker

/*
 * Works out changes to a list of queue tokens and answers which tokens are live and which root
 * they descend from. Create, Renew and Clone only return an entry; until the caller puts it into
 * Tokens, later calls do not see it. Parent links make the tokens into trees, which RootOf climbs
 * and RemoveExpiredTokens prunes. Time comes from the clock passed to each call.
 */
#include "master/direct_mq_tokens.h"

#include <array>

#include <fmt/format.h>

#include "base/utils/random_text.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

Result<std::string> createDirectMQToken() {
  std::array<unsigned char, 32> bytes{};
  CS_CHECK(utils::RandomBytes(bytes));
  std::string out;
  out.reserve(2 * bytes.size());
  // Two digits per byte keep the leading zero, so byte 10 gives "0a" and the length stays 64.
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

Duration DirectMQTokenList::GetMinExpirationDuration(Duration defaultTTL, const Clock& clock) const {
  if (Tokens.empty()) return defaultTTL;
  WallTime earliest = WallTime::max();
  for (const auto& [token, entry] : Tokens) earliest = std::min(earliest, entry.ExpiresAt.ToWall());
  // An expiry 4 s in the past gives 0, not -4 s. Zero also comes at the exact moment of expiry,
  // when IsExpired still says no.
  return std::max(Duration::zero(), std::chrono::duration_cast<Duration>(earliest - clock.Now()));
}

Result<std::string> DirectMQTokenList::createUniqueToken() const {
  for (;;) {
    std::string token = CS_TRY(createDirectMQToken());
    if (!Tokens.contains(token)) return token;
  }
}

Result<DirectMQTokenChange> DirectMQTokenList::Create(Duration ttl, const Clock& clock) const {
  return DirectMQTokenChange{.Token = CS_TRY(createUniqueToken()),
                             .Entry = {.ParentToken = {}, .ExpiresAt = json::Time::FromWall(clock.Now() + ttl)}};
}

Result<DirectMQTokenChange> DirectMQTokenList::Renew(const std::string& token, Duration ttl, const Clock& clock) const {
  auto it = Tokens.find(token);
  if (it == Tokens.end()) return Fail(syncapi::NotFoundError());
  // An expired token may still be held until the next removal; this check keeps a renewal from
  // reviving it.
  if (it->second.IsExpired(clock)) return Fail(errors::Wrap(syncapi::BadRequestError(), "token is expired"));
  return DirectMQTokenChange{
      .Token = token,
      .Entry = {.ParentToken = it->second.ParentToken, .ExpiresAt = json::Time::FromWall(clock.Now() + ttl)}};
}

Result<DirectMQTokenChange> DirectMQTokenList::Clone(const std::string& parent, const Clock& clock) const {
  auto it = Tokens.find(parent);
  if (it == Tokens.end()) return Fail(syncapi::NotFoundError());
  if (it->second.IsExpired(clock)) return Fail(errors::Wrap(syncapi::BadRequestError(), "parent token is expired"));
  // The parent's expiry is copied once, so renewing the parent later does not extend the clone.
  return DirectMQTokenChange{.Token = CS_TRY(createUniqueToken()),
                             .Entry = {.ParentToken = parent, .ExpiresAt = it->second.ExpiresAt}};
}

bool DirectMQTokenList::IsTokenValid(const std::string& token, const Clock& clock) const {
  auto it = Tokens.find(token);
  return it != Tokens.end() && !it->second.IsExpired(clock);
}

std::string DirectMQTokenList::RootOf(const std::string& token) const {
  std::string at = token;
  // A chain longer than the list has a loop: a stored list this program
  // never writes.
  for (size_t steps = 0; steps <= Tokens.size(); ++steps) {
    auto it = Tokens.find(at);
    // Covers both an unknown token, at the first step, and a chain that breaks at a removed
    // parent.
    if (it == Tokens.end()) return {};
    if (it->second.ParentToken.empty()) return at;
    at = it->second.ParentToken;
  }
  // Only a loop gets here: two entries that name each other use up three look-ups without reaching
  // a root.
  return {};
}

std::vector<std::string> DirectMQTokenList::ValidTokensWithoutParent(const Clock& clock) const {
  std::vector<std::string> valid;
  for (const auto& [token, entry] : Tokens) {
    if (entry.ParentToken.empty() && !entry.IsExpired(clock)) valid.push_back(token);
  }
  return valid;
}

std::vector<std::string> DirectMQTokenList::RemoveExpiredTokens(const Clock& clock) {
  std::vector<std::string> removed;
  std::erase_if(Tokens, [&](const auto& item) {
    if (!item.second.IsExpired(clock)) return false;
    removed.push_back(item.first);
    return true;
  });
  // Orphans are looked for only once something expired: a stored token
  // whose parent is missing waits for the next expiry.
  if (removed.empty()) return removed;
  // Passes repeat because the map is ordered by token, not by descent. If a grandchild sorts
  // before its orphaned parent, the first pass removes only the parent, the second the grandchild,
  // and a third finds nothing and ends the loop.
  for (bool again = true; again;) {
    again = false;
    std::erase_if(Tokens, [&](const auto& item) {
      const std::string& parent = item.second.ParentToken;
      if (parent.empty() || Tokens.contains(parent)) return false;
      removed.push_back(item.first);
      again = true;
      return true;
    });
  }
  return removed;
}

}  // namespace corvanesync::syncmaster

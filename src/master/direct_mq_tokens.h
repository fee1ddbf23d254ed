// The queue tokens of the leading master's direct queue: bearer tokens
// with which a peer reads the master's direct queue. A peer gets one with a
// queue configuration, renews it before it runs out and clones it for the
// consumers it sets up; a clone shares its parent's expiry and goes with
// it.
//
// The stored form (JSON, under directMQTokensKey, version "0.2"):
//   {"structureVersion": "0.2",
//    "tokens": {"<token>": {"parent-token" (left out when empty),
//                           "expires-at" (RFC 3339)}}}
// The token service reads it whole and writes one sub-key at a time
// (tokens/<token>, structureVersion).
//
// The queries never change the list: create, renew and clone return the
// entry to write, which the token service writes to the agency first and
// only then puts into memory. Only RemoveExpiredTokens changes the list it
// is called on (the service calls it on a copy).
//
// No lock of its own: the token service guards every call. Copies share
// nothing.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "json/record.h"
#include "json/time.h"

namespace corvanesync::syncmaster {

// The version every token list this system writes carries.
inline constexpr std::string_view directMQTokensStructureVersion = "0.2";

// 64 lower-case hexadecimal characters from 32 bytes of the secure random
// source; the random source's error when it fails.
Result<std::string> createDirectMQToken();

struct DirectMQTokenEntry {
  // The token this one was cloned from; empty for a created one.
  std::string ParentToken = {};
  // The token is expired strictly after this moment.
  json::Time ExpiresAt = {};

  bool IsExpired(const Clock& clock) const { return clock.Now() > ExpiresAt.ToWall(); }
};
CS_RECORD(DirectMQTokenEntry, CS_FIELD(ParentToken, "parent-token", omitempty), CS_FIELD(ExpiresAt, "expires-at"))

// A token and the entry to store under it.
struct DirectMQTokenChange {
  std::string Token;
  DirectMQTokenEntry Entry;
};

struct DirectMQTokenList {
  std::string StructureVersion = {};
  std::map<std::string, DirectMQTokenEntry> Tokens = {};

  // --- queries (change nothing); times are read on `clock` ---
  // `defaultTTL` for an empty list, else the time until the earliest
  // expiry, at least 0.
  Duration GetMinExpirationDuration(Duration defaultTTL, const Clock& clock) const;
  // A new token, no parent, expiring now + ttl.
  Result<DirectMQTokenChange> Create(Duration ttl, const Clock& clock) const;
  // The token with its parent kept, expiring now + ttl. 404 "not found"
  // for an unknown token, 400 "token is expired: bad request" for an
  // expired one.
  Result<DirectMQTokenChange> Renew(const std::string& token, Duration ttl, const Clock& clock) const;
  // A new token under `parent`, with the parent's expiry. 404 for an
  // unknown parent, 400 "parent token is expired: bad request" for an
  // expired one.
  Result<DirectMQTokenChange> Clone(const std::string& parent, const Clock& clock) const;
  // Held and not expired (the parent is not consulted).
  bool IsTokenValid(const std::string& token, const Clock& clock) const;
  // The held token without a parent that `token` descends from (`token`
  // itself when it has none); empty when `token` is not held or its chain
  // reaches a parent no longer held.
  std::string RootOf(const std::string& token) const;
  // The held tokens without a parent (those handed out with a queue
  // configuration) that have not expired.
  std::vector<std::string> ValidTokensWithoutParent(const Clock& clock) const;

  // --- changes ---
  // Removes the expired tokens and, when there were any, every token whose
  // parent chain no longer reaches a held token; returns the expired ones
  // followed by the orphans.
  std::vector<std::string> RemoveExpiredTokens(const Clock& clock);

 private:
  // A token that is held by no entry; the random source's error.
  Result<std::string> createUniqueToken() const;
};
CS_RECORD(DirectMQTokenList, CS_FIELD(StructureVersion, "structureVersion"), CS_FIELD(Tokens, "tokens", omitempty))

}  // namespace corvanesync::syncmaster

// The agency's key-value tree: one JSON document addressed by
// slash-separated keys, written by transactions under preconditions.
//
// Read body: a list of queries, each a list of keys; the answer holds one
// tree per query, from the root down to each key read, so reading "/a/b"
// answers [{"a":{"b":<value>}}]. Along the path only what exists appears:
// a missing "b" gives {"a":{}}, a string at "a" gives {"a":"<string>"}.
//
// Write body: a list of transactions, each [operations] or
// [operations, preconditions] or [operations, preconditions, client ID].
// - Operations: {key: {"op": ...}}; an object without "op", or any other
//   value, sets the key to it. Ops: "set" ("new", "ttl" in seconds),
//   "delete", "push" / "prepend" ("new"; a non-array becomes [new]), "pop",
//   "shift", "erase" ("val": removes equal elements), "replace" ("val" by
//   "new"), "increment" / "decrement" ("step", default 1), "observe" and
//   "unobserve" (accepted, ignored). Setting through a non-object turns it
//   into an object.
// - Preconditions: {key: condition}. An object with "old", "oldNot",
//   "oldEmpty", "isArray", "in" or "notin" must meet each of them; any other
//   value must equal the key's value. An absent key equals nothing (not even
//   null), "oldEmpty": true holds only for an absent key.
// - A transaction whose preconditions hold applies all of its operations at
//   once and gets the next commit index: its operations become one entry of
//   the store's change log, whose index is the commit index. One that fails
//   gets 0 and changes nothing. The write answers {"results":[...]}, with status 412 when no
//   transaction was applied and 200 otherwise.
//
// Keys set with a TTL vanish once the clock passes their time; expiry is
// checked at every access (so a ManualClock's Advance takes effect on the
// next request) and is one write: a log entry {key: {"op":"delete"}, ...}
// of the keys that expired. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime/clock.h"
#include "fakecluster/change_log.h"
#include "fakecluster/reply.h"

namespace corvanesync::fakecluster {

class AgencyStore {
 public:
  explicit AgencyStore(Clock& clock) : clock_(clock) {}

  struct WriteOutcome {
    // Per transaction: its commit index, or 0 when its preconditions failed.
    std::vector<uint64_t> results;
    bool any_applied = false;
  };

  // The bodies of "/_api/agency/read" and "/_api/agency/write"; a malformed
  // body is a 400 error and changes nothing.
  ApiResult<nlohmann::json> Read(const nlohmann::json& queries);
  ApiResult<WriteOutcome> Write(const nlohmann::json& transactions);

  // For tests: the value at a key (null when absent), a plain set.
  nlohmann::json Get(std::string_view key);
  uint64_t Set(std::string_view key, nlohmann::json value);
  uint64_t CommitIndex() const { return log_.LastIndex(); }
  // The whole tree and the commit index it stands at, read together (TTL
  // expiries that are due applied first): the long poll's snapshot.
  struct Snapshot {
    uint64_t commitIndex = 0;
    nlohmann::json readDB;
  };
  Snapshot TakeSnapshot();
  // Applies the TTL expiries that are due (one log entry), so that a reader
  // of log() sees them; returns the time of the next expiry, if any.
  std::optional<WallTime> ExpireDue();
  // Every change applied, in commit order: what the agency's long poll
  // follows.
  const ChangeLog<nlohmann::json>& log() const { return log_; }

  // "/a//b/" -> {"a", "b"}.
  static std::vector<std::string> SplitKey(std::string_view key);

 private:
  // Called with mu_ held.
  void PurgeExpired();
  const nlohmann::json* Find(const std::vector<std::string>& path) const;
  bool Holds(const std::vector<std::string>& path, const nlohmann::json& condition) const;
  void Apply(const std::string& key, const nlohmann::json& op);
  // Applies a transaction's operations and logs them; returns the index.
  uint64_t Commit(const nlohmann::json& operations);
  void ForgetTtl(const std::string& key);

  Clock& clock_;
  mutable std::mutex mu_;
  nlohmann::json tree_ = nlohmann::json::object();
  // Normalized key ("/a/b") -> expiry.
  std::map<std::string, WallTime> expiry_;
  // Appended to with mu_ held, so that its order is the commit order.
  ChangeLog<nlohmann::json> log_;
};

}  // namespace corvanesync::fakecluster

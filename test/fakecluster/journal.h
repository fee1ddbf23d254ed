// The journal of requests the simulated cluster received, for assertions:
// every request that reached an endpoint is recorded before faults,
// authentication or routing act on it, so refused, hung and failed requests
// show up too. Connections refused at accept never reach it.
//
// It keeps the last `capacity` requests (a ring: the oldest goes first), so
// that a long run does not grow without end; the counts cover every
// request since the start or the last Clear.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime/clock.h"
#include "http/client/header.h"

namespace corvanesync::fakecluster {

struct JournalEntry {
  // Increasing from 1 over the whole cluster, in arrival order.
  uint64_t seq = 0;
  // The endpoint's name ("coordinator-0", "agent-2") and base URL.
  std::string endpoint = {};
  std::string url = {};
  std::string method = {};
  // The decoded path, "/_db/<name>" prefix included, and the raw query.
  std::string path = {};
  std::string query = {};
  http::Header header = {};
  std::string body = {};
  WallTime received = {};
};

inline constexpr size_t kDefaultJournalCapacity = 10'000;

class Journal {
 public:
  // A capacity of 0 keeps no entries, only the counts.
  explicit Journal(size_t capacity = kDefaultJournalCapacity) : capacity_(capacity) {}

  void Record(JournalEntry entry);
  // Whether Record keeps entries (a capacity above 0) or only counts them.
  bool KeepsEntries() const { return capacity_ > 0; }

  // Copies of the entries kept, or those the predicate selects, in order.
  std::vector<JournalEntry> Entries() const;
  std::vector<JournalEntry> Entries(const std::function<bool(const JournalEntry&)>& select) const;
  // The entries of one endpoint whose path equals `path` (all paths when empty).
  std::vector<JournalEntry> EntriesFor(std::string_view endpoint, std::string_view path = {}) const;
  // Requests received by the endpoint (with that method, when given) since
  // the start or the last Clear.
  uint64_t Hits(std::string_view endpoint, std::string_view method = {}) const;
  uint64_t TotalHits() const;
  // Forgets the entries and counts; sequence numbers go on.
  void Clear();

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<JournalEntry> entries_;
  // Per endpoint, per method.
  std::map<std::string, std::map<std::string, uint64_t, std::less<>>, std::less<>> hits_;
  uint64_t next_seq_ = 1;
};

}  // namespace corvanesync::fakecluster

// How a receive-shard task applies one batch of the source's
// write-ahead-log events: as few restorer calls as give the same end as
// the events one by one. Between two truncates, the removals go first, in
// one group, and the writes after them, in one group in log order; a write
// that a later removal of its key undoes is left out, and so is a removal
// of a key already gone; a truncate leaves out everything before it in the
// batch. One key's events thus keep their order, and every document a
// write meets on its way in is one the log's order had at that point too
// (or fewer), so a unique index refuses nothing the source accepted. A
// catch-up backlog of thousands of interleaved writes and removals is two
// requests instead of one per change of kind.
// The functions are pure; a walGrouping belongs to one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "cluster/access/replication.h"
#include "json/raw_message.h"

namespace corvanesync::shard {

inline constexpr Duration minRestoreTimeout = std::chrono::seconds(60);
inline constexpr Duration maxRestoreTimeout = std::chrono::seconds(1800);
// Granted when a write group runs long and its documents are large.
inline constexpr Duration longRestoreTimeout = std::chrono::seconds(3600);
inline constexpr Duration timeoutPer4k = std::chrono::milliseconds(100);
inline constexpr Duration restoreTimeoutPerDocument = std::chrono::milliseconds(50);
inline constexpr Duration minRemoveTimeout = std::chrono::seconds(60);
inline constexpr Duration maxRemoveTimeout = std::chrono::seconds(1800);
inline constexpr Duration removeTimeoutPerDocument = std::chrono::milliseconds(25);
inline constexpr Duration truncateTimeout = std::chrono::seconds(60);

// The time one attempt to write `documents` documents out of a message of
// `msgSize` bytes may take: 50 ms per document and 100 ms per whole 4096
// bytes, at least 60 s; above 1800 s it is 1800 s, or 3600 s when the
// documents average more than 100000 bytes.
Duration createRestoreTimeout(size_t documents, size_t msgSize);
// 25 ms per key, within 60 s and 1800 s.
Duration createRemoveTimeout(size_t keys);

enum class walGroupKind { restore, remove, truncate };

// One restorer call: the keys (and, to write, the documents in the same
// order) of a run of events of one kind; a truncate has none.
struct walGroup {
  walGroupKind kind = walGroupKind::restore;
  std::vector<std::string> keys = {};
  std::vector<json::RawMessage> docs = {};

  bool operator==(const walGroup&) const;
};

// Gathers the groups of one batch as its events come, in log order: a
// backlog of tens of thousands of events is grouped as its message is read
// (receive_wal_batch.h) instead of being held as a list of events first.
// The keys sit in one array, found through an open-addressed index instead
// of a node allocated per key; a key's writes are chained through the
// batch's list of writes rather than kept in a list of their own; the
// documents are the events' own bytes, shared.
class walGrouping {
 public:
  explicit walGrouping(logging::Logger log) : log_(std::move(log)) {}

  // Events without a usable "_key" ("Failed to extract _key, _rev") and
  // of other types ("Unknown event type") are skipped with a warning.
  void add(const access::LoggerEvent& event);
  // The events added, skipped ones included.
  size_t events() const { return events_; }
  // The groups, in the order to apply them (above); their documents are
  // handed over, so the grouping is reset or dropped after.
  std::vector<walGroup> finish();
  // Forgets every event added.
  void reset();

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct keyState {
    std::string key;
    size_t hash;
    uint32_t lastWrite = kNone;  // in writes_, since the key's last removal
    bool removed = false;        // in removals_, or a truncate removed it
    size_t truncates = 0;        // the batch's truncates before the key's last event
  };
  struct pendingWrite {
    uint32_t key;       // in keys_
    uint32_t previous;  // the key's write before, as lastWrite
    json::RawMessage doc;
    bool undone = false;
  };

  void write(std::string key, const json::RawMessage& doc);
  void remove(std::string key);
  void truncate();
  keyState& state(std::string key);
  void growIndex();

  logging::Logger log_;
  size_t events_ = 0;
  std::vector<keyState> keys_;
  std::vector<uint32_t> slots_;  // index of keys_, or kNone; at least twice as many as keys
  std::vector<uint32_t> removals_;
  std::vector<pendingWrite> writes_;
  size_t truncates_ = 0;  // met so far
};

// A batch means the shard is in sync when it has no events and the source
// database was read-only when it was read.
bool isInSync(size_t events, bool databaseReadOnly);

}  // namespace corvanesync::shard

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
// Pure functions: safe from any thread.
#pragma once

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

// The events' groups, in the order to apply them (above). Events without
// a usable "_key" ("Failed to extract _key, _rev") and of other types
// ("Unknown event type") are skipped with a warning on `log`.
std::vector<walGroup> groupLoggerEvents(const std::vector<access::LoggerEvent>& events, const logging::Logger& log);

// A batch means the shard is in sync when it has no events and the source
// database was read-only when it was read.
bool isInSync(const std::vector<access::LoggerEvent>& events, bool databaseReadOnly);

}  // namespace corvanesync::shard

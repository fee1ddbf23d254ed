// A LoggerMonitor follows the write-ahead log of one database on one DB
// server and hands its events, in batches, to any number of listeners (the
// send-shard tasks of that database's shards on that server). The log is
// read once per chunk; each listener filters the chunk in memory from its
// own position.
//
// The tail loop runs only while there are listeners: the first Listen
// starts it on a context of its own (no caller's context ends it), the
// departure of the last listener cancels it. Between fetches it waits 2 s,
// or nothing when the server announced more data, or 1 s after a failure;
// a joining listener wakes it. Every fetch runs under a timeout that starts
// at 300 s, doubles after each fetch that ran into it and shrinks by a tenth
// after each successful fetch until it is back at 300 s.
//
// When the server no longer holds the log from the asked position, answers
// 400/405/500/501, lost the database, or a listener does not take a batch
// within 120 s, every listener is stopped with ErrWALLockExpired and must
// start over. The cluster service stops them too, with its own error, when
// the DB server leaves the cluster or reboots.
//
// What a listener may rely on: batches arrive in log order, once each, none
// dropped; every event in a batch is later than the listener's previous
// position; a listener's position only ever moves forward; its batch
// channel is closed exactly once, by the monitor, just before Listen
// returns.
//
// Thread-safety: every operation is safe from any thread. One mutex guards
// the monitor and its listeners; it is held while a batch is handed to a
// listener (at most 120 s), so a listener must keep reading its channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/channel.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "base/trigger/trigger.h"
#include "cluster/access/replication.h"
#include "cluster/access/replication_client.h"
#include "cluster/access/status_tracker.h"
#include "cluster/service/status_checker.h"

namespace corvanesync::cluster {

using access::LoggerEvent;
using access::Tick;

// What a listener receives for one fetched chunk.
struct LoggerEventBatch {
  // The events selected for this listener, in log order; may be empty.
  std::vector<LoggerEvent> Events;
  // Ticks of the first and last event of the whole chunk, before
  // selection; empty when the fetch returned no events.
  Tick FirstTick;
  Tick LastTick;
  // The local server mode was "readonly" when the chunk was fetched.
  bool DatabaseReadOnly = false;
  // The listener is to pass this batch on to its peer: it carries events,
  // or follows a batch that did, or the server mode changed since the last.
  bool SendToReceiver = false;
};

using LoggerEventPredicate = std::function<bool(const LoggerEvent&)>;
using LoggerEventBatches = Channel<LoggerEventBatch>;

inline constexpr Duration loggerMonitorFetchTimeout = std::chrono::seconds(300);
inline constexpr Duration loggerMonitorPublishTimeout = std::chrono::seconds(120);
inline constexpr Duration loggerMonitorStopTimeout = std::chrono::seconds(30);

class LoggerMonitor {
 public:
  struct Options {
    // The "cluster.logger-events" logger with "dbserver" and "database".
    logging::Logger log;
    // The DB server's replication API.
    std::shared_ptr<access::Replication> client;
    // The cluster service; must outlive the monitor.
    const StatusChecker* clusterClient = nullptr;
    std::string database;
    // Bytes per WAL-tail request.
    int chunkSize = 0;
    // Receives the outcome of every WAL-tail request.
    std::shared_ptr<access::StatusTracker> dbserverTracker;
    Clock* clock = &RealClock();
  };

  explicit LoggerMonitor(Options options);
  LoggerMonitor(const LoggerMonitor&) = delete;
  LoggerMonitor& operator=(const LoggerMonitor&) = delete;
  // Ends the tail loop and joins it.
  ~LoggerMonitor();

  // Listens from `from` (exclusive) with the replication client ID
  // `serverID`, which all listeners of a monitor share. Blocks until the
  // listener ends: with "listener got error" around the error the monitor
  // was stopped with, or "listener cancelled" around the context's error.
  // `eventBatches` is closed before it returns, except when it fails at
  // once: without a filter ("filter must be provided to the logger monitor
  // listener") or with another server ID ("failed to add a new listener").
  Status Listen(const Context& ctx, int64_t serverID, Tick from, LoggerEventPredicate filter,
                std::shared_ptr<LoggerEventBatches> eventBatches);

  // Hands `err` to every current listener (waiting at most 30 s for each)
  // and forgets them all; their Listen calls return with it.
  void stop(const Error& err);

 private:
  struct loggerMonitorListener {
    Tick from;
    std::shared_ptr<LoggerEventBatches> eventBatches;
    std::shared_ptr<Channel<Error>> errors;
    LoggerEventPredicate filter;
    WallTime lastUpdateServerMode{};
    bool started = false;
    bool lastEvents = false;
  };
  using Listener = std::shared_ptr<loggerMonitorListener>;
  struct fetchResult {
    Duration delay;
    Error err;
  };

  Status addListener(const Listener& l, int64_t serverID);
  void removeListener(const Listener& l);
  Tick getLowestTick();
  bool tryLock();
  void unlock();
  // `previous` is the thread of the loop before this one; joined once that
  // loop has let go of the monitor.
  void run(Context ctx, std::jthread previous);
  fetchResult fetchEvents(const Context& ctx, int64_t serverID, const Tick& from, Duration prevDelay);
  // Called with mu_ held. Moves the listener over the chunk and builds
  // its batch; nullopt when the listener gets none.
  std::optional<LoggerEventBatch> batchFor(loggerMonitorListener& l, const std::vector<LoggerEvent>& events,
                                           int64_t lastScannedNext, bool readOnly, WallTime modeUpdate);

  const Options opt_;
  Clock& clock_;
  trigger::Trigger listenerAdded_;

  std::mutex mu_;
  std::optional<std::set<Listener>> listeners_;  // guarded by mu_
  bool running_ = false;                         // guarded by mu_
  int64_t serverID_ = 0;                         // guarded by mu_
  Tick lastScanned_;                             // guarded by mu_
  std::optional<CancelFunc> cancel_;             // guarded by mu_
  std::jthread loop_;                            // guarded by mu_; the newest loop's thread
};

}  // namespace corvanesync::cluster

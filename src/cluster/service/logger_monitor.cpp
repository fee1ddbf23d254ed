/*
 * Runs one tail loop for a set of listeners that share mu_. Listen registers a listener and sleeps
 * on its error channel, while the loop thread takes the lowest listener position, fetches a chunk
 * from there and lets batchFor move each started listener over it and cut out its batch. When the
 * log cannot be followed any further, fetchEvents reports it to run, which calls stop; the errors
 * wake the Listen calls, and these remove their listeners and close the channels.
 */
#include "cluster/service/logger_monitor.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/runtime/thread.h"
#include "base/utils/duration.h"
#include "cluster/access/errors.h"
#include "cluster/service/errors.h"

namespace corvanesync::cluster {

namespace {

// Later than `tick`: true only when both parse and `other` is greater.
bool IsLater(std::string_view tick, std::string_view other) {
  auto cmp = access::CompareTick(tick, other);
  return cmp && *cmp > 0;
}

}  // namespace

LoggerMonitor::LoggerMonitor(Options options) : opt_(std::move(options)), clock_(*opt_.clock) {}

LoggerMonitor::~LoggerMonitor() {
  std::jthread loop;
  {
    // Only the cancel and the move happen under the lock. The thread is joined when `loop` is
    // destroyed after this block: run takes mu_ on its way out, so a join under the lock would
    // hang.
    std::lock_guard lock(mu_);
    if (cancel_) (*cancel_)();
    loop = std::move(loop_);
  }
}

Status LoggerMonitor::Listen(const Context& ctx, int64_t serverID, Tick from, LoggerEventPredicate filter,
                             std::shared_ptr<LoggerEventBatches> eventBatches) {
  if (!filter) return Fail(errors::New("filter must be provided to the logger monitor listener"));
  auto errs = std::make_shared<Channel<Error>>(16);
  auto l = std::make_shared<loggerMonitorListener>(loggerMonitorListener{
      .from = std::move(from), .eventBatches = std::move(eventBatches), .errors = errs, .filter = std::move(filter)});
  CS_CHECK_WRAP(addListener(l, serverID), "failed to add a new listener");
  Error result;
  for (;;) {
    // The error channel is looked at before the context, so a listener that was both stopped and
    // cancelled reports the stop error.
    if (auto err = errs->TryReceive()) {
      result = errors::Wrap(*err, "listener got error");
      break;
    }
    if (ctx.Err()) {
      result = errors::Wrap(ctx.Err(), "listener cancelled");
      break;
    }
    WaitAny({ctx.Done(), errs->Readable()});
  }
  removeListener(l);
  return Fail(result);
}

Status LoggerMonitor::addListener(const Listener& l, int64_t serverID) {
  std::lock_guard lock(mu_);
  // The first listener fixes the server ID for the monitor's whole life; it is not reset when the
  // listeners leave. After 42, a Listen with 43 fails.
  if (serverID_ == 0) {
    serverID_ = serverID;
  } else if (serverID_ != serverID) {
    return Fail(errors::Newf("invalid serverID: required={}, got={}", serverID_, serverID));
  }
  if (!listeners_) listeners_.emplace();
  listeners_->insert(l);
  if (cancel_) {
    listenerAdded_.Fire();
    return Ok();
  }
  // The loop outlives every caller's context: only the last listener's
  // departure ends it.
  auto [ctx, cancel] = WithCancel(Background());
  // The old thread, which may still be winding down after its cancel, is handed to the new one to
  // join, so adding a listener does not wait for it under mu_.
  auto thread = StartThread([this](Context c, std::jthread previous) { run(std::move(c), std::move(previous)); }, ctx,
                            std::move(loop_));
  if (!thread) {
    listeners_->erase(l);
    return Fail(thread.error());
  }
  loop_ = std::move(*thread);
  cancel_ = cancel;
  return Ok();
}

void LoggerMonitor::removeListener(const Listener& l) {
  opt_.log.Debug().Msg("removing listener");
  // fetchEvents sends under the same lock, so a channel cannot be closed in the middle of a send.
  // The price is that removal may wait for a slow listener's batch.
  std::lock_guard lock(mu_);
  if (listeners_) listeners_->erase(l);
  if (l->eventBatches) l->eventBatches->Close();
  if (l->errors) l->errors->Close();
  l->eventBatches.reset();
  l->errors.reset();
  // Clearing cancel_ marks the loop as ended, so the next addListener starts a new one instead of
  // waking this one.
  if ((!listeners_ || listeners_->empty()) && cancel_) {
    (*cancel_)();
    cancel_.reset();
  }
}

void LoggerMonitor::stop(const Error& err) {
  opt_.log.Info().Err(err).Msg("Stopping LoggerMonitor");
  std::lock_guard lock(mu_);
  if (!listeners_) return;
  for (const auto& l : *listeners_) {
    if (!l->errors) continue;
    ScopedContext sendCtx(WithTimeoutOn(Background(), loggerMonitorStopTimeout, clock_));
    if (!l->errors->Send(sendCtx.ctx(), err)) {
      opt_.log.Error().Err(err).Msg("We were not able to publish error into listeners errors channel in time");
    }
  }
  // With the set gone, the first Listen call to reach removeListener finds no listeners and
  // cancels the loop, unless a new one has joined by then.
  listeners_.reset();
}

Tick LoggerMonitor::getLowestTick() {
  std::lock_guard lock(mu_);
  Tick lowest;
  if (!listeners_) return lowest;
  for (const auto& l : *listeners_) {
    // The set is ordered by pointer, not by position, so every listener is compared: positions
    // 120, 80 and 100 give 80.
    if (lowest.empty()) {
      lowest = l->from;
    } else if (auto cmp = access::CompareTick(lowest, l->from); cmp && *cmp <= 0) {
      lowest = l->from;
    }
    if (!l->started) {
      // A newcomer may stand behind the scan position: scan afresh.
      l->started = true;
      lastScanned_.clear();
    }
  }
  return lowest;
}

// Claims the monitor for one loop through a flag, so that mu_ itself stays free while the loop
// fetches and waits.
bool LoggerMonitor::tryLock() {
  std::lock_guard lock(mu_);
  if (running_) return false;
  running_ = true;
  return true;
}

void LoggerMonitor::unlock() {
  std::lock_guard lock(mu_);
  running_ = false;
}

void LoggerMonitor::run(Context ctx, std::jthread previous) {
  while (!tryLock()) {
    opt_.log.Info().Msg("waiting for previous database monitor to be finished");
    // Returning here leaves running_ alone, since it belongs to the other loop; `previous` is
    // still joined, by its destructor.
    if (trigger::WaitWithContext(ctx, std::chrono::milliseconds(500), clock_) == trigger::Action::ContextDone) return;
  }
  // The previous loop has let go of the monitor and is on its way out.
  if (previous.joinable()) previous.join();
  struct Leave {
    LoggerMonitor* m;
    ~Leave() {
      m->opt_.log.Info().Msg("Ended LoggerMonitor Run");
      m->unlock();
    }
  } leave{this};

  opt_.log.Info().Msg("Running LoggerMonitor");
  Duration fetchTimeout = loggerMonitorFetchTimeout;
  Duration delay = std::chrono::nanoseconds(1);
  for (;;) {
    const Tick from = getLowestTick();
    int64_t serverID = 0;
    logging::Logger passLog;
    {
      std::lock_guard lock(mu_);
      serverID = serverID_;
      passLog = opt_.log.With().Str("from", from).Str("lastScanned", lastScanned_).Build();
    }
    fetchResult fetched;
    bool deadlinePassed = false;
    {
      ScopedContext fetchCtx(WithTimeoutOn(ctx, fetchTimeout, clock_));
      fetched = fetchEvents(fetchCtx.ctx(), serverID, from, delay);
      // Read before the fetch context goes out of scope, to tell a fetch that ran out of time from
      // one that failed by itself.
      deadlinePassed = errors::IsContextDeadlineExpired(fetchCtx.ctx().Err());
    }
    if (fetched.err) {
      // The last listener's departure cancels ctx and makes a fetch in progress fail; that is a
      // normal end, not an error to log.
      if (ctx.Err()) return;
      if (errors::IsSentinel(fetched.err, eventBatchesPublishTimeoutError()) || IsWALLockExpired(fetched.err) ||
          access::IsDatabaseNotFound(fetched.err)) {
        passLog.Warn().Err(fetched.err).Msg("fetchEvents failed");
        stop(ErrWALLockExpired());
        continue;
      }
      if (deadlinePassed) {
        fetchTimeout *= 2;
        passLog.Warn()
            .Err(fetched.err)
            .Msgf("Ran into timeout when fetching events, increasing timeout to {}...",
                  utils::FormatDuration(fetchTimeout));
      } else {
        passLog.Error().Err(fetched.err).Msg("Failed to fetch logger events");
      }
      delay = std::chrono::seconds(1);
    } else {
      if (fetchTimeout > loggerMonitorFetchTimeout) {
        // After one timeout the limit is 600 s; successes bring it to 540, 486 and so on, and the
        // seventh would give about 287 s, which the lower bound lifts to 300.
        fetchTimeout = std::max(loggerMonitorFetchTimeout, fetchTimeout * 9 / 10);
        passLog.Info().Msgf("Decreasing timeout for fetching events to {}.", utils::FormatDuration(fetchTimeout));
      }
      delay = fetched.delay;
    }
    delay = std::min<Duration>(delay, std::chrono::seconds(2));
    if (trigger::WaitWithContextAndTrigger(ctx, delay, listenerAdded_, clock_) == trigger::Action::ContextDone) return;
  }
}

LoggerMonitor::fetchResult LoggerMonitor::fetchEvents(const Context& ctx, int64_t serverID, const Tick& from,
                                                      Duration prevDelay) {
  const auto [mode, modeUpdate] = opt_.clusterClient->ServerMode();
  // A zero update time means that no server mode is known yet, so nothing is fetched and no
  // listener moves; the next try comes in 2 s.
  if (modeUpdate == WallTime{}) return {std::chrono::seconds(2), {}};

  Tick lastScanned;
  {
    std::lock_guard lock(mu_);
    lastScanned = lastScanned_;
  }
  auto tail = opt_.client->WALTail(ctx, serverID, opt_.database, from, lastScanned, opt_.chunkSize);
  if (!tail) {
    // Only failures are told: a success in between would reset the run of
    // 503s, and "DBServer unavailable" must come at every sixth in a row.
    opt_.dbserverTracker->Track(opt_.log, tail.error());
    static constexpr std::array<int, 4> kExpiredCodes = {400, 405, 500, 501};
    for (int code : kExpiredCodes) {
      if (access::IsCorvaneErrorWithCode(tail.error(), code)) {
        return {prevDelay, errors::Wrapf(ErrWALLockExpired(), "error {}", code)};
      }
    }
    return {prevDelay, errors::Wrap(access::DescribeError(tail.error()), "WALTail failed in fetchEvents")};
  }
  if (!tail->fromPresent) {
    return {prevDelay, errors::Wrap(ErrWALLockExpired(), "WAL lock expired (x-corvane-replication-frompresent=false)")};
  }

  const auto& events = tail->events;
  const bool readOnly = mode == corvanedb::ServerModeReadOnly;
  bool published = false;
  std::lock_guard lock(mu_);
  if (events.empty()) lastScanned_.clear();
  if (listeners_) {
    for (const auto& l : *listeners_) {
      // A listener that joined after getLowestTick ran has not been counted in `from`, so this
      // chunk may begin past its position. It waits for the next pass.
      if (!l->eventBatches || !l->started) continue;
      auto batch = batchFor(*l, events, tail->lastScanned, readOnly, modeUpdate);
      if (!batch) continue;
      ScopedContext sendCtx(WithTimeoutOn(Background(), loggerMonitorPublishTimeout, clock_));
      // batchFor has already moved the listener past this batch, so it cannot be sent again. A
      // failed send therefore ends in run stopping all listeners rather than in a retry.
      if (!l->eventBatches->Send(sendCtx.ctx(), std::move(*batch)))
        return {prevDelay, eventBatchesPublishTimeoutError()};
      // Noted only after a successful send, so a mode change counts as new until a batch has
      // carried it.
      l->lastUpdateServerMode = modeUpdate;
      published = true;
    }
  }
  if (published) opt_.log.Debug().Str("from", from).Str("lastScanned", lastScanned).Msg("sending batch to listener");
  if (!events.empty() && tail->lastScanned > 0) lastScanned_ = std::to_string(tail->lastScanned);
  return {tail->checkMore ? Duration(std::chrono::nanoseconds(1)) : Duration(std::chrono::seconds(2)), {}};
}

std::optional<LoggerEventBatch> LoggerMonitor::batchFor(loggerMonitorListener& l,
                                                        const std::vector<LoggerEvent>& events, int64_t lastScannedNext,
                                                        bool readOnly, WallTime modeUpdate) {
  // A listener starts with the zero time, so the first known mode counts as a change for it.
  const bool modeChanged = modeUpdate > l.lastUpdateServerMode;
  LoggerEventBatch batch;
  batch.DatabaseReadOnly = readOnly;
  batch.SendToReceiver = true;
  if (events.empty()) {
    if (lastScannedNext > 0) {
      // Only forward: a listener ahead of the fetch position (it joined
      // later, from a later tick) must not be sent back over events it
      // already has.
      Tick scanned = std::to_string(lastScannedNext - 1);
      if (l.from.empty() || IsLater(l.from, scanned)) l.from = std::move(scanned);
    }
    // One empty batch follows the last one with events; after that, empty fetches yield a batch
    // only when the mode changed.
    if (l.lastEvents) {
      l.lastEvents = false;
      return batch;
    }
    if (modeChanged) return batch;
    return std::nullopt;
  }

  batch.FirstTick = events.front().Tick;
  batch.LastTick = events.back().Tick;
  // The chunk starts at the slowest listener's position, so another may be past all or part of it.
  // At position 50, a chunk of ticks 40 to 60 is taken up from the first tick above 50, and one
  // ending at 50 gives no batch.
  if (!IsLater(l.from, batch.LastTick)) return std::nullopt;
  auto it = std::find_if(events.begin(), events.end(), [&](const LoggerEvent& e) { return IsLater(l.from, e.Tick); });
  batch.Events.reserve(static_cast<size_t>(events.end() - it));
  for (; it != events.end(); ++it) {
    if (l.filter(*it)) batch.Events.push_back(*it);
    // The position also moves over events the filter rejects; otherwise a listener with few
    // matches would hold back the lowest tick for everyone.
    l.from = it->Tick;
  }
  if (!batch.Events.empty()) {
    l.lastEvents = true;
  } else if (l.lastEvents) {
    l.lastEvents = false;
  } else {
    // The second chunk in a row without a match is still delivered, so the listener sees its
    // ticks, but is marked for passing on only if the mode changed.
    batch.SendToReceiver = modeChanged;
  }
  return batch;
}

}  // namespace corvanesync::cluster

/*
 * Turns each group into a call on the target and the first failure into a reason text for the
 * caller. A restore or removal group takes its time-out and failure text from planOf and its call
 * from applyOnce, which runs inside the retry; a truncate group branches off earlier and goes
 * through the callback. Both paths reach count only after success, so a batch that stops midway
 * has still counted the groups before the failing one.
 */
#include "tasks/shard/receive_wal_apply.h"

#include <fmt/format.h>

#include "base/retry/retry.h"
#include "tasks/shard/counters.h"

namespace corvanesync::shard {

namespace {

std::string_view kindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kLeaf:
      return "leaf";
    case ErrorKind::kStack:
      return "withStack";
    case ErrorKind::kWrapped:
      return "wrapped";
    case ErrorKind::kMessage:
      return "withMessage";
    case ErrorKind::kPermanent:
      return "permanent";
    case ErrorKind::kErrno:
      return "errno";
    case ErrorKind::kResponse:
      return "response";
    case ErrorKind::kNetOp:
      return "netOp";
    case ErrorKind::kDnsConfig:
      return "dnsConfig";
    case ErrorKind::kSyscall:
      return "syscall";
    case ErrorKind::kUrl:
      return "url";
  }
  return "unknown";
}

struct groupPlan {
  Duration timeout;
  std::string_view failure;  // log text and reason prefix
};

// The plan of a write or removal group.
groupPlan planOf(const walGroup& group, size_t msgSize) {
  if (group.kind == walGroupKind::restore) {
    return {createRestoreTimeout(group.keys.size(), msgSize), "Failed to restore documents"};
  }
  // Truncate would also land here, so the caller has to branch it off before asking for a plan.
  return {createRemoveTimeout(group.keys.size()), "Failed to remove documents"};
}

// One attempt sends the whole group, so a retry sends again the keys an earlier attempt may
// already have applied.
Status applyOnce(const Context& ctx, const walGroup& group, const access::Restorer& restorer,
                 const access::Collection& col) {
  if (group.kind == walGroupKind::restore) return restorer.RestoreDocuments(ctx, col, group.keys, group.docs);
  return restorer.RemoveDocuments(ctx, col, group.keys);
}

// Runs once per applied group, outside the retry, so repeated attempts do not inflate the totals.
// Documents are counted by key, a truncation as one however much it removed.
void count(const walGroup& group) {
  switch (group.kind) {
    case walGroupKind::restore:
      restoredDocsCounter().Add(group.keys.size());
      return;
    case walGroupKind::remove:
      removedDocsCounter().Add(group.keys.size());
      return;
    case walGroupKind::truncate:
      truncatedCollectionsCounter().WithLabelValues("wal").Inc();
      return;
  }
}

}  // namespace

std::string errorDiagnostic(const Error& err) {
  if (!err) return "<nil>";
  std::string inner;
  // A cause takes precedence over an inner error, and only one of them is followed, so the output
  // is a single nested chain.
  if (Error cause = err.CauseLink()) {
    inner = ", cause: " + errorDiagnostic(cause);
  } else if (Error in = err.Inner()) {
    inner = ", inner: " + errorDiagnostic(in);
  }
  // The {:?} format quotes and escapes the message, so quotes or line breaks in it cannot blur the
  // nesting.
  return fmt::format("&errors.{}{{msg: {:?}{}}}", kindName(err.Kind()), err.Message(), inner);
}

std::optional<std::string> applyLoggerEventGroups(const Context& ctx, const std::vector<walGroup>& groups,
                                                  size_t msgSize, const access::Restorer& restorer,
                                                  const access::Collection& col, const ShardTruncater& truncateShard,
                                                  access::StatusTracker& coordinatorTracker,
                                                  const logging::Logger& log) {
  for (const walGroup& group : groups) {
    if (group.kind == walGroupKind::truncate) {
      log.Debug().Str("action", "truncate").Msg("Truncating shard");
      // Called once with the batch's own context: the callback does its own retrying and tracking.
      if (Status st = truncateShard(ctx); !st) {
        constexpr std::string_view failure = "Failed to truncate collection";
        log.Error().Err(st.error()).Msg(failure);
        return fmt::format("{}: {}", failure, errorDiagnostic(st.error()));
      }
      count(group);
      continue;
    }
    const groupPlan plan = planOf(group, msgSize);
    const Status st = retry::RetryWithContext(
        ctx,
        [&](const Context& attemptCtx) -> Status {
          Status attempt = applyOnce(attemptCtx, group, restorer, col);
          // Tracked inside the attempt, so a failure is reported even when the next attempt
          // succeeds.
          if (!attempt) coordinatorTracker.Track(log, attempt.error());
          return attempt;
        },
        2 * plan.timeout, 2);
    if (!st) {
      log.Error().Err(st.error()).Dur("timeout", plan.timeout).Msg(plan.failure);
      return fmt::format("{}: {}", plan.failure, errorDiagnostic(st.error()));
    }
    count(group);
  }
  return std::nullopt;
}

}  // namespace corvanesync::shard

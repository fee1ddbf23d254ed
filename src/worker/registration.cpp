// The worker's registration with its master, and the master endpoint loop.
#include <algorithm>

#include "base/retry/retry.h"
#include "base/trigger/trigger.h"
#include "syncapi/errors.h"
#include "worker/worker.h"

namespace corvanesync::syncworker {

Result<Duration> SyncWorker::registerWorker(const Context& ctx) {
  syncapi::WorkerRegistrationResponse answer;
  Status registered = retry::Retry(
      ctx,
      [&]() -> Status {
        // CS_TRY returns the error from the lambda only, so Retry sees it and can try again within
        // registerTimeout.
        answer = CS_TRY(masterClient_->Master()->RegisterWorker(ctx, config_.MyEndpoint, masterAuthToken_, hostID_,
                                                                config_.DBServerAffinity));
        return Ok();
      },
      registerTimeout);
  if (!registered) {
    registrationLog_.Debug().Err(registered.error()).Msg("RegisterWorker failed");
    return Fail(registered.error());
  }
  // Checked outside the retry: an invalid answer is not asked for again here, but after the loop's
  // registrationRetryDelay.
  if (Status st = answer.Validate(); !st) {
    registrationLog_.Error().Err(st.error()).Msg("RegisterWorker returned invalid registration");
    return Fail(st.error());
  }
  if (!checkRegistration(answer)) return Fail(errors::WithStack(ErrRegistrationHasChanged()));
  tasks_.SetMessageTimeout(answer.MessageTimeout);
  // Renewing after a third of the lifetime leaves room for failed attempts: a registration that
  // expires after 60 s is renewed after 20 s.
  return answer.ExpiresDuration / 3;
}

// The first accepted answer fixes the worker and server IDs; every later one must repeat both. On
// a mismatch the stored IDs stay as they were.
bool SyncWorker::checkRegistration(const syncapi::WorkerRegistrationResponse& answer) {
  std::unique_lock lock(registration_.mutex);
  if (registration_.workerID.empty() || registration_.serverID == 0) {
    registration_.workerID = answer.ID;
    registration_.serverID = answer.ServerID;
    return true;
  }
  if (registration_.workerID == answer.ID && registration_.serverID == answer.ServerID) return true;
  registrationLog_.Error()
      .Str("workerID", registration_.workerID)
      .Str("new-workerID", answer.ID)
      .Str("serverID", std::to_string(registration_.serverID))
      .Str("new-serverID", std::to_string(answer.ServerID))
      .Msg("RegisterWorker returned changed registration data");
  return false;
}

Status SyncWorker::runRegistrationLoop(const Context& ctx) {
  Clock& clock = ctx.GetClock();
  Status result = Ok();
  for (;;) {
    registrationLog_.Debug().Msg("Registering worker with master...");
    // Holds for a failed attempt; a successful one replaces it with the renewal period.
    Duration wait = registrationRetryDelay;
    if (auto period = registerWorker(ctx); period) {
      wait = *period;
    } else if (errors::IsSentinel(period.error(), ErrRegistrationHasChanged())) {
      registrationLog_.Error().Msg("Registration changed, stopping worker");
      result = Fail(period.error());
      break;
    } else {
      registrationLog_.Info().Err(period.error()).Msg("Registration failed, retrying");
    }
    if (trigger::WaitWithContext(ctx, wait, clock) == trigger::Action::ContextDone) break;
  }
  // Both exits pass here. After a changed registration, the ID withdrawn is the first one, as
  // checkRegistration did not overwrite it.
  unregisterWorker(clock);
  return result;
}

void SyncWorker::unregisterWorker(Clock& clock) {
  const std::string workerID = WorkerID();
  // Without an ID there is no registration to withdraw.
  if (workerID.empty()) return;
  registrationLog_.Info().Str("worker", workerID).Msg("Unregistering worker");
  // The loop's context has ended: withdraw on a fresh one.
  const Context ctx = Background();
  Status st = retry::Retry(
      [&]() -> Status {
        Status done = masterClient_->Master()->UnregisterWorker(ctx, workerID);
        // The master does not know the worker, so the goal is already met: Ok stops the retries.
        if (!done && syncapi::IsNotFound(done.error())) {
          registrationLog_.Warn().Str("worker", workerID).Msg("UnregisterWorker failed because of NotFound");
          return Ok();
        }
        if (!done) registrationLog_.Debug().Err(done.error()).Str("worker", workerID).Msg("UnregisterWorker failed");
        return done;
      },
      unregisterTimeout, clock);
  if (!st) registrationLog_.Warn().Err(st.error()).Str("worker", workerID).Msg("Failed to unregister worker");
}

void SyncWorker::runSynchronizeMasterEndpointsLoop(const Context& ctx) {
  Duration delay = minMasterEndpointsDelay;
  auto grow = [&] {
    // Each failed or unchanged round lengthens the delay by half, within the two limits: 10 s
    // would become 15 s, then 22.5 s. Multiplying before dividing matters, as 3 / 2 alone is 1 in
    // integers.
    delay = std::clamp(std::chrono::duration_cast<Duration>(delay * 3 / 2), minMasterEndpointsDelay,
                       maxMasterEndpointsDelay);
  };
  for (;;) {
    auto changed = masterClient_->SynchronizeMasterEndpoints(ctx);
    if (!changed) {
      workerLog_.Debug().Err(changed.error()).Msg("failed to synchronize master endpoints");
      grow();
    } else if (*changed) {
      workerLog_.Info().Strs("endpoints", masterClient_->Endpoint().Entries()).Msg("Master endpoints changed");
      // Back to the shortest delay, so that further changes are noticed soon.
      delay = minMasterEndpointsDelay;
    } else {
      grow();
    }
    if (trigger::WaitWithContext(ctx, delay, ctx.GetClock()) == trigger::Action::ContextDone) return;
  }
}

}  // namespace corvanesync::syncworker

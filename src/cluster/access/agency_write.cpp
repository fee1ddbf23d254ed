#include "cluster/access/agency_write.h"

#include "base/retry/retry.h"
#include "base/utils/duration.h"
#include "cluster/access/errors.h"

namespace corvanesync::access {

Status WriteTransaction(const Context& ctx, const KeyChangers& keysToChange, AgencyController& controller,
                        AgencyMetricsNotifier* notifier, StatusTracker& tracker, const logging::Logger& log) {
  auto agency = controller.Agency(ctx);
  if (!agency) {
    tracker.Track(log, agency.error());
    if (notifier != nullptr) notifier->NotifyGetAgencyError();
    return Fail(errors::Wrap(agency.error(), "Agency get failed"));
  }
  driver::agency::Transaction tx(controller.GetAgencyClientID());
  for (const auto& key : keysToChange) tx.AddKey(key);
  for (const auto& [fullKey, condition] : controller.GetConditions()) {
    CS_CHECK(tx.AddConditionByFullKey(fullKey, condition));
  }
  Status written = (*agency)->WriteTransaction(ctx, tx);
  if (written) {
    if (notifier != nullptr) notifier->NotifyWriteAgency(Error());
    return Ok();
  }
  const Error& err = written.error();
  if (IsPreconditionFailed(err)) controller.PreconditionFailed();
  tracker.Track(log, err);
  if (notifier != nullptr) log.Error().Err(err).Msg(notifier->NotifyWriteAgency(err));
  return Fail(errors::Wrap(err, "WriteTransaction failed"));
}

Status UpdateAgencyRetry(const Context& ctx, const KeyChangers& changes, const AgencyUpdate& update) {
  if (changes.empty()) return Ok();
  Status st = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Status {
        Status updated = update(attempt, changes);
        if (!updated && IsPreconditionFailed(updated.error())) return Fail(retry::Permanent(updated.error()));
        return updated;
      },
      agencyWriteTimeout);
  if (!st)
    return Fail(errors::Wrapf(st.error(), "RetryWithContext timeout `{}`", utils::FormatDuration(agencyWriteTimeout)));
  return Ok();
}

}  // namespace corvanesync::access

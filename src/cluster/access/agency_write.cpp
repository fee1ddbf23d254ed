/*
 * Sends conditional transactions to the agency, checks the same conditions by reading when the
 * effect lies elsewhere, and repeats an update until it succeeds, a precondition fails or the time
 * runs out. The client, client ID and conditions are asked of the controller on each call, so a
 * repeated write carries the conditions of its own attempt. Both the write and the check report a
 * failed precondition to the controller.
 */
#include "cluster/access/agency_write.h"

#include <algorithm>
#include <string>
#include <vector>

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
  // The one call both counts the failure and yields the text to log, so without a notifier this
  // function logs nothing itself.
  if (notifier != nullptr) log.Error().Err(err).Msg(notifier->NotifyWriteAgency(err));
  return Fail(errors::Wrap(err, "WriteTransaction failed"));
}

Status CheckConditions(const Context& ctx, AgencyController& controller) {
  const driver::agency::ConditionsMap conditions = controller.GetConditions();
  if (conditions.empty()) return Ok();
  auto agency = controller.Agency(ctx);
  if (!agency) return Fail(errors::Wrap(agency.error(), "Agency get failed"));
  for (const auto& [fullKey, condition] : conditions) {
    std::vector<std::string> segments;
    // Splits the path on slashes and drops empty parts: for "/a/b", position 0 adds nothing,
    // position 1 gives "a" and position 3 gives "b". Without the min, a last part with no slash
    // after it would make next + 1 wrap to 0 and the loop start over.
    for (size_t at = 0; at < fullKey.size();) {
      const size_t next = std::min(fullKey.find('/', at), fullKey.size());
      if (next > at) segments.emplace_back(fullKey.substr(at, next - at));
      at = next + 1;
    }
    driver::Json stored;
    Status read = (*agency)->ReadKey(ctx, driver::agency::Key(std::move(segments)), stored);
    // A missing key is not a read failure here: it falls through to the next test, where it counts
    // as a condition that does not hold.
    if (!read && !driver::agency::IsKeyNotFound(read.error())) return read;
    if (condition->GetName() != "old" || !read || stored != condition->GetValue()) {
      controller.PreconditionFailed();
      return Fail(
          errors::Wrapf(driver::agency::preconditionFailedError(), "condition on \"{}\" does not hold", fullKey));
    }
  }
  return Ok();
}

Status UpdateAgencyRetry(const Context& ctx, const KeyChangers& changes, const AgencyUpdate& update) {
  if (changes.empty()) return Ok();
  Status st = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Status {
        Status updated = update(attempt, changes);
        // Permanent ends the retrying; other errors go back unchanged and lead to another attempt.
        if (!updated && IsPreconditionFailed(updated.error())) return Fail(retry::Permanent(updated.error()));
        return updated;
      },
      agencyWriteTimeout);
  if (!st)
    return Fail(errors::Wrapf(st.error(), "RetryWithContext timeout `{}`", utils::FormatDuration(agencyWriteTimeout)));
  return Ok();
}

}  // namespace corvanesync::access

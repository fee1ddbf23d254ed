// The write side of the agency through which the sync master stores its
// state: one conditional transaction carrying the controller's conditions
// (the master's leadership, see agency/election) and client ID, and a
// retried update that stops at once when a precondition fails.
//
//   Status st = WriteTransaction(ctx, {NewKeySet(key, value, 0s)}, cluster, &saveNotify, tracker, log);
//   Status st = UpdateAgencyRetry(ctx, changes, [&](const Context& c, const KeyChangers& k) {
//     return WriteTransaction(c, k, cluster, &saveNotify, tracker, log);
//   });
//
// Neither keeps state of its own; both may run from many tasks at once.
// What they share (the controller, the tracker, the notifier) is guarded
// by its owner.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/logging/logger.h"
#include "cluster/access/status_tracker.h"
#include "driver/v1/agency/agency.h"

namespace corvanesync::access {

// What a writer of the agency needs from the cluster service.
class AgencyController {
 public:
  virtual ~AgencyController() = default;
  // The agency client, or why there is none.
  virtual Result<std::shared_ptr<driver::agency::Agency>> Agency(const Context& ctx) = 0;
  // Put into every transaction; empty: none.
  virtual std::string GetAgencyClientID() = 0;
  // Preconditions by full key path, added to every write.
  virtual driver::agency::ConditionsMap GetConditions() = 0;
  // Told after a write failed on a precondition (the leadership may be
  // lost: the cluster service wakes the election loop).
  virtual void PreconditionFailed() = 0;
};

using KeyChangers = std::vector<std::shared_ptr<const driver::agency::KeyChanger>>;

// The most a retried update takes.
inline constexpr Duration agencyWriteTimeout = std::chrono::seconds(120);

// Sends the key operations, in the order given, as one transaction with
// the controller's client ID and one precondition per condition. Blocks
// for the agency's answer.
// - No agency client: the tracker records the error, the notifier hears
//   NotifyGetAgencyError; "Agency get failed" around it; nothing is sent.
// - Success: the notifier hears NotifyWriteAgency without error.
// - Failure: on a failed precondition the controller is told first; the
//   tracker records the error; with a notifier, its message for the error
//   is logged at error level. "WriteTransaction failed" around the error,
//   which IsPreconditionFailed still recognises.
// `notifier` may be null.
Status WriteTransaction(const Context& ctx, const KeyChangers& keysToChange, AgencyController& controller,
                        AgencyMetricsNotifier* notifier, StatusTracker& tracker, const logging::Logger& log);

// For an effect outside the agency (a cluster call) that must follow the
// same conditions as the controller's writes, right before it: reads the
// key of each condition, each an equality ("old"), and compares. A
// condition that no longer holds fails as a refused write does (the
// controller is told; IsPreconditionFailed recognises the error); so does
// a condition of another kind, which no read can check. Errors: the
// agency's.
Status CheckConditions(const Context& ctx, AgencyController& controller);

using AgencyUpdate = std::function<Status(const Context&, const KeyChangers&)>;

// Calls update with the changes until it succeeds, within agencyWriteTimeout
// (or the context's time left, when shorter); each attempt may take half of
// it and the pauses between them grow up to a third. A failed precondition
// ends the retrying at once. No changes: success without a call. Failure:
// "RetryWithContext timeout `2m0s`" around the last error (a failed
// precondition stays recognisable).
Status UpdateAgencyRetry(const Context& ctx, const KeyChangers& changes, const AgencyUpdate& update);

}  // namespace corvanesync::access

// Every master's announcement of its endpoint under masters/<server ID>,
// and the list of all masters' endpoints read back from there.
#include <map>

#include "base/backoff/error_backoff.h"
#include "cluster/access/errors.h"
#include "cluster/access/status_tracker.h"
#include "master/agency_keys.h"
#include "master/sync_master.h"
#include "syncapi/endpoint.h"

namespace corvanesync::syncmaster {

namespace {

// The announcement lives this long in the agency unless renewed, every
// kAnnouncementRenewal.
constexpr Duration kAnnouncementTTL = std::chrono::seconds(30);
// A third of the TTL: after a write at 0 s, the attempts at 10 s and 20 s can both fail and the
// key still lives until 30 s. It is also the upper bound of the retry backoff.
constexpr Duration kAnnouncementRenewal = std::chrono::seconds(10);
constexpr Duration kAnnouncementMinDelay = std::chrono::milliseconds(100);
constexpr Duration kEndpointsMinDelay = std::chrono::milliseconds(500);
constexpr Duration kEndpointsMaxDelay = std::chrono::seconds(300);
// After a failure other than the agency's unavailability.
constexpr Duration kEndpointsFailureDelay = std::chrono::seconds(5);

// Gives the tracker an empty Error on success, so that successes are reported to it as well as
// failures.
Error trackedError(const Status& st) { return st ? Error{} : st.error(); }

}  // namespace

// Each pass fetches a client, writes the key and picks the next wait from the outcome: the renewal
// interval after success, a growing delay while the agency is unavailable, a fixed one after other
// errors. Only the end of ctx stops the loop.
Status SyncMaster::updateMasterEndpointLoop(const Context& ctx) {
  const logging::Logger log = masterLog_.With().Str("serverID", serverID_).Build();
  const driver::agency::Key key = masterEndpointsKeyPrefix.CreateSubKey({serverID_});
  Duration delay = kAnnouncementMinDelay;
  for (;;) {
    auto agency = cluster_.Agency(ctx);
    access::AgencyTracker().Track(log, agency ? Error{} : agency.error());
    // Computed from the previous pass's delay, before the branches below overwrite it.
    const Duration next = backoff::IncreaseDelay(delay, 1.5, kAnnouncementMinDelay, kAnnouncementRenewal);
    if (agency) {
      // Passing the TTL with every write restarts the lifetime of the key.
      Status written = (*agency)->WriteKey(ctx, key, config_.ServerEndpoint, kAnnouncementTTL);
      access::AgencyTracker().Track(log, trackedError(written));
      if (written) {
        delay = kAnnouncementRenewal;
      } else if (access::IsServiceUnavailable(written.error())) {
        delay = next;
      } else {
        log.Warn().Err(written.error()).Msg("Failed to write endpoint");
        delay = kEndpointsFailureDelay;
      }
    } else {
      delay = next;
    }
    // Breaks instead of returning, so that the removal below still runs. By then ctx is done,
    // which is why the removal uses Background().
    if (trigger::WaitWithContext(ctx, delay, clock_) == trigger::Action::ContextDone) break;
  }
  // Leave no announcement behind for the others to read; one that cannot
  // be removed expires with its TTL.
  if (auto agency = cluster_.Agency(Background())) {
    (void)(*agency)->RemoveKeyIfEqualTo(Background(), key, config_.ServerEndpoint);
  }
  log.Debug().Msg("stopped updating master endpoint");
  return Fail(ctx.Err());
}

Status SyncMaster::updateEndpointsLoop(const Context& ctx) {
  const logging::Logger log = masterLog_.With().Str("serverID", serverID_).Build();
  Duration delay = kEndpointsMinDelay;
  syncapi::Endpoint lastList = LocalMasterEndpoints(true);
  for (;;) {
    auto agency = cluster_.Agency(ctx);
    access::AgencyTracker().Track(log, agency ? Error{} : agency.error());
    // Used both while the agency is unavailable and while the list stays the same, so a quiet list
    // is read less and less often.
    const Duration next = backoff::IncreaseDelay(delay, 1.5, kEndpointsMinDelay, kEndpointsMaxDelay);
    if (!agency) {
      delay = next;
    } else {
      nlohmann::json masters;
      Status read = (*agency)->ReadKey(ctx, masterEndpointsKeyPrefix, masters);
      access::AgencyTracker().Track(log, trackedError(read));
      // Unavailability has to be tested first, since the next branch takes every remaining read
      // error.
      if (!read && access::IsServiceUnavailable(read.error())) {
        delay = next;
      } else if (!read) {
        log.Warn().Err(read.error()).Msg("Failed to read endpoints");
        delay = kEndpointsFailureDelay;
      } else {
        std::vector<std::string> found;
        if (masters.is_object()) {
          for (const auto& [id, value] : masters.items()) {
            // One malformed entry is skipped without spoiling the rest of the list.
            if (value.is_string() && syncapi::Endpoint{value.get<std::string>()}.Validate()) {
              found.push_back(value.get<std::string>());
            }
          }
        }
        // Starting from the configured endpoint keeps this master in the list even when its own
        // announcement is absent.
        syncapi::Endpoint list = syncapi::Endpoint{config_.ServerEndpoint}.Merge(found);
        if (list.Equals(lastList)) {
          delay = next;
        } else {
          {
            std::unique_lock lock(localMasters_.mutex);
            // Copied, not moved, because the log line and lastList still need the list.
            localMasters_.endpoint = list;
          }
          log.Info().Strs("endpoints", list.Entries()).Msg("Master endpoints changed");
          lastList = std::move(list);
          delay = kEndpointsMinDelay;
        }
      }
    }
    trigger::Expiry expiry(delay, clock_);
    // Index 0 is ctx.Done(). The expiry and the change trigger both lead to another read, so a
    // trigger cuts even a long delay short.
    if (expiry.Wait({ctx.Done(), cluster_.GetAgencySyncmasterEndpointsChangeTrigger()}) == 0) return Fail(ctx.Err());
  }
}

}  // namespace corvanesync::syncmaster

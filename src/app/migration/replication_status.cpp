/*
 * Derives the state checks and the display text from a replication status. The checks combine
 * Started with the phase, because a phase by itself does not settle the state. Text flows from
 * tryParseStatusMessage through tryParseDBSyncErrorsMessage, and joinStrings puts the lines
 * together, as it does for String().
 */
#include "app/migration/replication_status.h"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "app/platform/replication.h"
#include "json/codec.h"

namespace corvanesync::migration {

std::string CancellationOptions::String() const {
  return fmt::format("EnsureInSync={}, SourceServerMode={}", EnsureInSync, SourceServerMode);
}

bool DeploymentReplicationStatus::IsInProgress() const {
  return Started && Phase == platformapi::DeploymentReplicationPhaseInProgress;
}

bool DeploymentReplicationStatus::IsStopping() const {
  return !Started && Phase == platformapi::DeploymentReplicationPhaseStopping;
}

bool DeploymentReplicationStatus::IsFailed() const {
  return !Started && Phase == platformapi::DeploymentReplicationPhaseFailed;
}

bool DeploymentReplicationStatus::IsFinished() const {
  return !Started && (Phase == platformapi::DeploymentReplicationPhaseFailed ||
                      Phase == platformapi::DeploymentReplicationPhaseCompleted);
}

bool DeploymentReplicationStatus::AllInSync() const {
  // Truncation means 0.999 counts as 0 and is not in sync, while 1.0 is.
  return std::trunc(static_cast<double>(Progress)) >= 1 && !IsFinished();
}

std::string DeploymentReplicationStatus::String() const {
  std::string phase = !Phase.empty() ? "Phase: " + Phase : Started ? "Initializing..." : "Not started";
  std::string progress;
  if (Progress > 0) {
    // Multiplied in single precision, as the platform's figure is one.
    const float percent = std::floor(Progress * 100.0f);
    progress = fmt::format("Progress: {:.0f}%", percent);
  }
  return joinStrings({std::move(phase), std::move(progress), Message});
}

std::string tryParseStatusMessage(std::string_view text) {
  platformapi::Message message;
  if (!message.FromJSON(text)) return std::string(text);
  // The database errors are JSON text inside a JSON string, hence the second parse.
  return joinStrings({message.reason, tryParseDBSyncErrorsMessage(message.db_errors), message.sync_errors});
}

std::string tryParseDBSyncErrorsMessage(std::string_view text) {
  std::map<std::string, std::vector<std::string>> byDatabase;
  if (!json::Unmarshal(text, byDatabase)) return std::string(text);
  std::vector<std::string> lines;
  // The map is sorted, so lines come out in order of database name.
  for (const auto& [database, errs] : byDatabase) {
    for (const auto& err : errs) lines.push_back(fmt::format("DB {} sync error: {}", database, err));
  }
  return joinStrings(lines);
}

std::string joinStrings(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    // Skipping empty parts avoids blank lines: "", "a", "", "b" gives "a\nb".
    if (part.empty()) continue;
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

}  // namespace corvanesync::migration

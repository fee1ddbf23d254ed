// What the platform reports in a deployment replication record: its phases
// and its structured status message.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "json/record.h"

namespace corvanesync::platformapi {

inline constexpr std::string_view DeploymentReplicationPhaseInProgress = "In-Progress";
inline constexpr std::string_view DeploymentReplicationPhaseStopping = "Stopping";
inline constexpr std::string_view DeploymentReplicationPhaseFailed = "Failed";
inline constexpr std::string_view DeploymentReplicationPhaseCompleted = "Completed";

// The structured form of a replication status message: the record's
// message holds this record's JSON text instead of free text.
struct Message {
  std::string reason;
  // Itself JSON text: database name -> list of error texts.
  std::string db_errors;
  std::string sync_errors;

  // The JSON text; empty when it cannot be encoded.
  std::string AsJSON() const;
  // Fills this record from JSON text (unknown keys are ignored, null leaves
  // it empty); fails on anything that is not an object or null.
  Status FromJSON(std::string_view text);
};

CS_RECORD(Message, CS_FIELD(reason, "reason", omitempty), CS_FIELD(db_errors, "db_errors", omitempty),
          CS_FIELD(sync_errors, "sync_errors", omitempty))

}  // namespace corvanesync::platformapi

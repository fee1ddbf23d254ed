// The tool's view of a deployment's replication record on the platform:
// the status the commands decide on, and the display text.
//
// Plain values; safe to copy between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanesync::migration {

// A database server mode: "default" or "readonly".
using ServerMode = std::string;

inline constexpr std::string_view ServerModeDefault = "default";
inline constexpr std::string_view ServerModeReadOnly = "readonly";

// How a stop of the replication is carried out.
struct CancellationOptions {
  bool EnsureInSync = true;
  ServerMode SourceServerMode = std::string(ServerModeDefault);

  bool Equal(const CancellationOptions& other) const {
    return EnsureInSync == other.EnsureInSync && SourceServerMode == other.SourceServerMode;
  }
  // "EnsureInSync=<true|false>, SourceServerMode=<mode>".
  std::string String() const;
};

// The TLS material with which the platform side reaches the agent.
struct AccessPackage {
  std::string AgentCA = {};
  std::string ClientAuthKeyfile = {};

  bool Equals(const AccessPackage& other) const {
    return AgentCA == other.AgentCA && ClientAuthKeyfile == other.ClientAuthKeyfile;
  }
};

struct DeploymentReplicationStatus {
  bool Started = false;
  std::string ForwarderEndpoint = {};
  float Progress = 0;
  std::string Phase = {};
  // The platform's message, structured messages already turned into lines.
  std::string Message = {};
  AccessPackage Access = {};
  migration::CancellationOptions CancellationOptions = {};

  bool IsInProgress() const;
  bool IsStopping() const;
  bool IsFailed() const;
  bool IsFinished() const;
  // Progress has reached 1 and the replication is not finished.
  bool AllInSync() const;
  // The phase (or "Initializing..." / "Not started"), the progress when
  // above 0 ("Progress: 42%"), and the message, one per line.
  std::string String() const;
};

// The platform's status message for display: a structured message becomes
// its reason, one "DB <name> sync error: <error>" line per database error
// and its sync errors; any other text is returned unchanged.
std::string tryParseStatusMessage(std::string_view text);
// The lines of a "db_errors" text; a text that is no such object is
// returned unchanged.
std::string tryParseDBSyncErrorsMessage(std::string_view text);
// The non-empty entries joined with "\n".
std::string joinStrings(const std::vector<std::string>& parts);

}  // namespace corvanesync::migration

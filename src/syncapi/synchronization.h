// The requests that start, check and cancel a synchronization, and the
// result of a compatibility check. Plain values; copies are independent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/event.h"
#include "driver/v1/server_info.h"
#include "json/record.h"
#include "syncapi/endpoint.h"
#include "syncapi/tls_authentication.h"

namespace corvanesync::syncapi {

// Asks a master to become the target of a synchronization from a source
// cluster (body of the synchronize and compatibility requests).
struct SynchronizationRequest {
  // Endpoints of the source's sync masters.
  Endpoint Source;
  // How to reach the source.
  syncapi::TLSAuthentication Authentication;
  // Absent means forced.
  std::optional<bool> Force;

  bool IsForce() const { return Force.value_or(true); }
  SynchronizationRequest Clone() const { return *this; }
  // The source lists share an endpoint (normalised) and certificate, key
  // and CA certificate are equal; tokens and Force are not compared.
  bool IsSame(const SynchronizationRequest& other) const;
  // The first of: "source missing", "Invalid source: <why>",
  // "clientCertificate missing", "clientKey missing", "caCertificate
  // missing", each wrapped around BadRequestError. No token is required.
  Status Validate() const;
};
CS_RECORD(SynchronizationRequest, CS_FIELD(Source, "source"), CS_FIELD(Authentication, "authentication"),
          CS_FIELD(Force, "force", omitempty))

// Body of the cancel request sent to the target's master.
struct CancelSynchronizationRequest {
  // How long the master waits for the synchronization to become inactive.
  Duration WaitTimeout{};
  bool Force = false;
  // Time limit of a forced cancellation.
  Duration ForceTimeout{};
  // Server modes to set on the clusters afterwards.
  driver::ServerMode TargetServerMode = {};
  driver::ServerMode SourceServerMode = {};
};
CS_RECORD(CancelSynchronizationRequest, CS_FIELD(WaitTimeout, "wait_timeout", omitempty),
          CS_FIELD(Force, "force", omitempty), CS_FIELD(ForceTimeout, "force_timeout", omitempty),
          CS_FIELD(TargetServerMode, "target_server_mode", omitempty),
          CS_FIELD(SourceServerMode, "source_server_mode", omitempty))

struct CancelSynchronizationResponse {
  bool Aborted = false;
  Endpoint Source;
  std::string ClusterID;
  // The cancellation is still in progress.
  bool Cancelling = false;
  std::string Message;
};
CS_RECORD(CancelSynchronizationResponse, CS_FIELD(Aborted, "aborted", omitempty), CS_FIELD(Source, "source", omitempty),
          CS_FIELD(ClusterID, "cluster_id", omitempty), CS_FIELD(Cancelling, "cancelling", omitempty),
          CS_FIELD(Message, "message", omitempty))

// The result of a compatibility check between two clusters.
struct SyncCompatibility {
  // Reasons that forbid the synchronization.
  std::vector<std::string> Errors;
  // Reasons that only a forced synchronization may ignore.
  std::vector<std::string> Warnings;

  bool IsCompatible(bool force) const { return Errors.empty() && (force || Warnings.empty()); }
  // No error when nothing is left (with `force` the warnings are dropped
  // first); otherwise an error whose text is the record's compact JSON.
  Status ConvertToError(bool force) const;
};
CS_RECORD(SyncCompatibility, CS_FIELD(Errors, "errors", omitempty), CS_FIELD(Warnings, "warnings", omitempty))

}  // namespace corvanesync::syncapi

// The platform's side of a migration, built from this project's own sync
// master and sync worker: the master accepts incoming synchronization, the
// worker runs the receiving tasks, both on the deployment's simulated
// cluster and each serving the sync REST API over plain HTTP on loopback.
//
// The platform asks the master through its API (Master(), a REST client
// with the master's secret), as an operator asks a target master. The
// source's master calls back on this master at the endpoint it is told
// (token copies, the target's queue); the agent reaches it directly, as
// both run on this host.
//
//   auto target = CS_TRY(TargetSide::Start(*deploymentCluster, {.LogFile = "target.log"}));
//   CS_CHECK(target->Master()->Synchronize(ctx, request));
//
// Everything runs on threads of its own until destruction, which ends the
// worker, then the master, and joins them. Master() and Failure() are safe
// from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "fakecluster/fakecluster.h"
#include "syncapi/peer_api.h"

namespace corvanesync::fakeplatform {

struct TargetSideOptions {
  // Where the master, the worker and their services log; empty: nowhere.
  std::string LogFile = {};
};

class TargetSide {
 public:
  // Builds the master and the worker on `cluster` (which must outlive the
  // side) and starts them without waiting: the master's server listens a
  // moment later, and the worker registers once the master leads.
  static Result<std::unique_ptr<TargetSide>> Start(const fakecluster::Cluster& cluster, TargetSideOptions options);
  ~TargetSide();
  TargetSide(const TargetSide&) = delete;
  TargetSide& operator=(const TargetSide&) = delete;

  // The master's REST client; it may outlive the side, whose end fails
  // its calls.
  std::shared_ptr<syncapi::MasterAPI> Master() const;
  // The first error of a service that ended, or none while all run.
  Status Failure() const;

  struct Impl;

 private:
  explicit TargetSide(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanesync::fakeplatform

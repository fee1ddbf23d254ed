// What the simulated platform does with a started replication: once the
// agent's tunnel stands, it runs the target side (target_side.h) on the
// deployment's cluster, asks the target master whether the agent's master
// is compatible and then to synchronize from it, reaching it through the
// forwarder's local port, and reports the target master's status as the
// replication's phase, progress and message. A stop cancels the
// synchronization and reports "Stopping", then "Completed" once the
// target is inactive (or "Failed").
//
// The platform learns what `start` hands it: the agent's CA certificate
// and the client key file, which become the synchronization's credentials
// towards the agent's master. The agent's master serves plain HTTP and the
// simulated forwarder passes raw bytes to it, so no TLS handshake happens
// on the way and the client certificate is never checked: the master
// admits every caller on the routes that take a certificate.
//
// The course runs on a thread of its own until it has finished or the
// object is destroyed. Every method is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime/context.h"
#include "base/runtime/event.h"
#include "fakecluster/fakecluster.h"
#include "fakeforwarder/fakeforwarder.h"
#include "fakeplatform/target_side.h"
#include "syncapi/sync_info.h"
#include "syncapi/synchronization.h"

namespace corvanesync::fakeplatform {

// One report of the replication's status.
struct ReplicationReport {
  std::string phase = {};
  float progress = 0;
  std::string message = {};
};

// The share of the target's shards in sync: in-sync shards over the
// larger of the shard total the source reported and the shards known; 0
// without shards.
float replicationProgress(const syncapi::SyncInfo& status);

// The client certificate chain and the private key of a key file's text
// (key_file.h's form), each as its PEM blocks; empty parts when absent.
syncapi::TLSClientAuthentication splitKeyfile(const std::string& keyfile);

struct TargetReplicationOptions {
  // Both must outlive the replication.
  fakeforwarder::FakeForwarder* forwarder = nullptr;
  const fakecluster::Cluster* cluster = nullptr;
  // What `start` handed the platform: the agent's CA certificate and the
  // client key file.
  std::string caCertificate = {};
  std::string keyfile = {};
  TargetSideOptions target = {};
  // How often the course reads the target master's status.
  Duration statusInterval = std::chrono::seconds(1);
  // The wait between the agent master's first answer and the synchronize
  // request.
  Duration synchronizeAfter = Duration::zero();
  // Called from the course's thread with each new status.
  std::function<void(const ReplicationReport&)> report = nullptr;
};

class TargetReplication {
 public:
  explicit TargetReplication(TargetReplicationOptions options);
  // Ends the course where it stands and stops the target side.
  ~TargetReplication();
  TargetReplication(const TargetReplication&) = delete;
  TargetReplication& operator=(const TargetReplication&) = delete;

  // Cancels the synchronization with these settings (the first call
  // counts).
  void Stop(syncapi::CancelSynchronizationRequest request);
  // Whether the course has reported its last status.
  bool Finished() const;

  // The target master's answer to the compatibility check, once it came.
  std::optional<syncapi::SyncCompatibility> Compatibility() const;
  // The target master's status as last read.
  std::optional<syncapi::SyncInfo> TargetStatus() const;
  // The target master's REST client, as the platform asks it, once the
  // target side runs (null before); its calls fail once the course ended.
  std::shared_ptr<syncapi::MasterAPI> TargetMaster() const;
  // When the course first asked the target master to synchronize.
  std::optional<std::chrono::steady_clock::time_point> SynchronizeRequested() const;

 private:
  void Run();
  // Waits for `interval`, or less when stopped or ended; false once ended.
  bool Pause(Duration interval);
  // Calls `call` until it succeeds, reporting each failure; false when
  // stopped or ended first.
  bool Until(const std::function<Status(const Context&)>& call, const std::string& failing);
  bool Stopping() const { return stop_.Signaled(); }
  void Report(ReplicationReport report);
  // Follows the cancellation to its end.
  void Cancel(TargetSide& side);

  const TargetReplicationOptions options_;
  ScopedContext running_{WithCancel(Background())};
  Event stop_;
  Event finished_;

  mutable std::mutex mu_;
  std::optional<syncapi::CancelSynchronizationRequest> cancel_;                // guarded by mu_
  std::optional<syncapi::SyncCompatibility> compatibility_;                    // guarded by mu_
  std::optional<syncapi::SyncInfo> status_;                                    // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> synchronizeRequested_;  // guarded by mu_
  std::shared_ptr<syncapi::MasterAPI> master_;                                 // guarded by mu_
  float progress_ = 0;                                                         // guarded by mu_

  std::jthread thread_;
};

}  // namespace corvanesync::fakeplatform

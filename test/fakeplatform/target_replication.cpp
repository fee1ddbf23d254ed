#include "fakeplatform/target_replication.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/platform/replication.h"
#include "base/utils/defer.h"

namespace corvanesync::fakeplatform {
namespace {

// How often the course looks at the tunnel, and asks the target again
// after a failed call.
constexpr Duration kReplicationTunnelPoll = std::chrono::milliseconds(100);
constexpr Duration kReplicationRetryInterval = std::chrono::seconds(1);
// Each call to the target master, which may in turn wait for the agent's.
constexpr Duration kReplicationCallBound = std::chrono::seconds(60);

std::string replicationStatusMessage(const syncapi::SyncInfo& status) {
  const int inSync =
      static_cast<int>(std::ranges::count_if(status.Shards, [](const syncapi::ShardSyncInfo& s) { return s.InSync; }));
  const int total = std::max(status.TotalShardsCount, static_cast<int>(status.Shards.size()));
  const std::string state = status.Status.IsInactiveOrEmpty() ? "inactive" : status.Status.String();
  return fmt::format("Synchronization {}: {} of {} shards in sync", state, inSync, total);
}

}  // namespace

float replicationProgress(const syncapi::SyncInfo& status) {
  const auto inSync = std::ranges::count_if(status.Shards, [](const syncapi::ShardSyncInfo& s) { return s.InSync; });
  const auto total = std::max<std::ptrdiff_t>(status.TotalShardsCount, std::ssize(status.Shards));
  return total == 0 ? 0 : static_cast<float>(inSync) / static_cast<float>(total);
}

syncapi::TLSClientAuthentication splitKeyfile(const std::string& keyfile) {
  syncapi::TLSClientAuthentication out;
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  for (size_t at = keyfile.find(kBegin); at != std::string::npos; at = keyfile.find(kBegin, at)) {
    const size_t typeEnd = keyfile.find("-----", at + kBegin.size());
    if (typeEnd == std::string::npos) break;
    const std::string type = keyfile.substr(at + kBegin.size(), typeEnd - at - kBegin.size());
    const std::string endLine = fmt::format("{}{}-----", kEnd, type);
    const size_t end = keyfile.find(endLine, typeEnd);
    if (end == std::string::npos) break;
    const std::string block = keyfile.substr(at, end + endLine.size() - at) + "\n";
    (type.ends_with("PRIVATE KEY") ? out.ClientKey : out.ClientCertificate) += block;
    at = end + endLine.size();
  }
  return out;
}

TargetReplication::TargetReplication(TargetReplicationOptions options)
    : options_(std::move(options)), thread_([this] { Run(); }) {}

TargetReplication::~TargetReplication() {
  running_.cancel()();
  thread_.join();
}

void TargetReplication::Stop(syncapi::CancelSynchronizationRequest request) {
  {
    std::lock_guard lock(mu_);
    if (cancel_) return;
    cancel_ = std::move(request);
  }
  stop_.Signal();
}

bool TargetReplication::Finished() const { return finished_.Signaled(); }

std::optional<syncapi::SyncCompatibility> TargetReplication::Compatibility() const {
  std::lock_guard lock(mu_);
  return compatibility_;
}

std::optional<syncapi::SyncInfo> TargetReplication::TargetStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::shared_ptr<syncapi::MasterAPI> TargetReplication::TargetMaster() const {
  std::lock_guard lock(mu_);
  return master_;
}

std::optional<std::chrono::steady_clock::time_point> TargetReplication::SynchronizeRequested() const {
  std::lock_guard lock(mu_);
  return synchronizeRequested_;
}

void TargetReplication::Report(ReplicationReport report) {
  {
    std::lock_guard lock(mu_);
    progress_ = report.progress;
  }
  options_.report(report);
}

bool TargetReplication::Pause(Duration interval) {
  // Once stopping, the stop no longer cuts a pause short.
  const Event wake[] = {running_.ctx().Done(), Stopping() ? NeverEvent() : stop_};
  return WaitAny(wake, std::chrono::steady_clock::now() + interval) != 0;
}

bool TargetReplication::Until(const std::function<Status(const Context&)>& call, const std::string& failing) {
  while (!Stopping() && !running_.ctx().Err()) {
    const ScopedContext bounded(WithTimeout(running_.ctx(), kReplicationCallBound));
    const Status done = call(bounded.ctx());
    if (done) return true;
    Report({.phase = std::string(platformapi::DeploymentReplicationPhaseInProgress),
            .message = fmt::format("{}: {}", failing, done.error().Message())});
    if (!Pause(kReplicationRetryInterval)) return false;
  }
  return false;
}

void TargetReplication::Run() {
  const utils::Defer finish([this] { finished_.Signal(); });
  const std::string inProgress(platformapi::DeploymentReplicationPhaseInProgress);
  Report({.phase = inProgress, .message = "Waiting for the migration agent to connect"});
  while (options_.forwarder->OpenTunnels() == 0) {
    const Event wake[] = {running_.ctx().Done(), stop_};
    if (WaitAny(wake, std::chrono::steady_clock::now() + kReplicationTunnelPoll) >= 0) break;
  }
  if (running_.ctx().Err()) return;
  if (Stopping()) {
    Report({.phase = std::string(platformapi::DeploymentReplicationPhaseCompleted)});
    return;
  }

  auto side = TargetSide::Start(*options_.cluster, options_.target);
  if (!side) {
    Report({.phase = std::string(platformapi::DeploymentReplicationPhaseFailed),
            .message = fmt::format("Failed to start the target side: {}", side.error().Message())});
    return;
  }
  TargetSide& target = **side;
  {
    std::lock_guard lock(mu_);
    master_ = target.Master();
  }
  syncapi::SynchronizationRequest request;
  request.Source = syncapi::Endpoint{fmt::format("http://127.0.0.1:{}", options_.forwarder->LocalPort())};
  static_cast<syncapi::TLSClientAuthentication&>(request.Authentication) = splitKeyfile(options_.keyfile);
  request.Authentication.CACertificate = options_.caCertificate;
  // The control process checked the deployment before it started the
  // replication; warnings do not hold the migration up.
  request.Force = true;

  const bool compatible = Until(
      [&](const Context& ctx) -> Status {
        auto found = CS_TRY(target.Master()->CheckCompatibility(ctx, request));
        std::lock_guard lock(mu_);
        compatibility_ = std::move(found);
        return Ok();
      },
      "Waiting for the migration agent's sync master");
  const auto synchronize = [&](const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (!synchronizeRequested_) synchronizeRequested_ = std::chrono::steady_clock::now();
    }
    return target.Master()->Synchronize(ctx, request);
  };
  const bool settled = compatible && Pause(options_.synchronizeAfter);
  const bool synchronizing = settled && Until(synchronize, "Failed to start the synchronization");
  while (synchronizing && !Stopping()) {
    if (const Status failed = target.Failure(); !failed) {
      Report({.phase = std::string(platformapi::DeploymentReplicationPhaseFailed),
              .message = fmt::format("The target side failed: {}", failed.error().Message())});
      return;
    }
    const ScopedContext bounded(WithTimeout(running_.ctx(), kReplicationCallBound));
    auto status = target.Master()->Status(bounded.ctx(), syncapi::GetSyncStatusDetails("full"));
    if (status) {
      {
        std::lock_guard lock(mu_);
        status_ = *status;
      }
      Report({.phase = inProgress,
              .progress = replicationProgress(*status),
              .message = replicationStatusMessage(*status)});
    }
    if (!Pause(options_.statusInterval)) return;
  }
  if (running_.ctx().Err()) return;
  if (!synchronizing) {
    Report({.phase = std::string(platformapi::DeploymentReplicationPhaseCompleted)});
    return;
  }
  Cancel(target);
}

void TargetReplication::Cancel(TargetSide& target) {
  syncapi::CancelSynchronizationRequest request;
  float progress = 0;
  {
    std::lock_guard lock(mu_);
    request = *cancel_;
    progress = progress_;
  }
  const std::string stopping(platformapi::DeploymentReplicationPhaseStopping);
  Report({.phase = stopping, .progress = progress, .message = "Cancelling the synchronization"});
  for (;;) {
    const ScopedContext bounded(WithTimeout(running_.ctx(), kReplicationCallBound));
    auto cancelled = target.Master()->CancelSynchronization(bounded.ctx(), request);
    if (cancelled) break;
    Report({.phase = stopping,
            .progress = progress,
            .message = fmt::format("Failed to cancel the synchronization: {}", cancelled.error().Message())});
    if (!Pause(kReplicationRetryInterval)) return;
  }
  for (;;) {
    const ScopedContext bounded(WithTimeout(running_.ctx(), kReplicationCallBound));
    auto status = target.Master()->Status(bounded.ctx(), syncapi::GetSyncStatusDetails("short"));
    if (status) {
      std::lock_guard lock(mu_);
      status_ = *status;
    }
    if (status && status->Status.IsInactiveOrEmpty()) {
      Report({.phase = std::string(platformapi::DeploymentReplicationPhaseCompleted), .progress = progress});
      return;
    }
    if (status) {
      Report({.phase = stopping, .progress = progress, .message = replicationStatusMessage(*status)});
    }
    if (!Pause(kReplicationRetryInterval)) return;
  }
}

}  // namespace corvanesync::fakeplatform

/*
 * Serves the synchronization status and the shard requests, cancellations and totals that go with
 * it, and lets tests delay, hold or refuse shard requests. A shard request passes through three
 * stages: it is recorded and counted under the mutex, waits without it, then takes it again to be
 * refused or added to the set. Setters and getters use the same mutex, so they work while requests
 * wait.
 */
#include "fakemaster/sync_routes.h"

#include "base/trigger/trigger.h"
#include "fakemaster/route.h"
#include "syncapi/server/respond.h"
#include "syncapi/shard_status.h"

namespace corvanesync::fakemaster {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr const char* kShardPath = "/_api/sync/database/:db/collection/:col/shard/:shardIndex";

std::string ShardName(const Params& p) { return p.Get("db") + "/" + p.Get("col") + "/" + p.Get("shardIndex"); }

}  // namespace

void SyncRoutes::Register(httpserver::Router& router) {
  auto route = [&](const char* method, const char* path, auto handle) {
    AuthorizedRoute(router, method, path, authorized_, handle);
  };
  route("GET", "/_api/sync", [this](const Request&, ResponseWriter& w, const Params&) {
    std::lock_guard lock(mu_);
    ++statusCalls_;
    (void)server::sendJSON(w, 200, status_);
  });
  route("POST", kShardPath, [this](const Request&, ResponseWriter& w, const Params& p) {
    Duration latency;
    // Copied out under the lock and waited on outside it; otherwise ReleaseShardRequests could not
    // take the mutex to signal, and other requests could not overlap.
    std::optional<Event> held;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(ShardName(p));
      // Counted on arrival: a second request that comes while the first waits raises inFlight_ to
      // 2, and the maximum stays 2 after both are done.
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      latency = latency_;
      held = held_;
    }
    if (held) WaitAny({*held});
    // Simulated work of the master, so that overlapping requests overlap here.
    trigger::WaitWithContext(Background(), latency);
    std::lock_guard lock(mu_);
    --inFlight_;
    // Decided after the waits, so a refusal set while requests are held still applies to them, in
    // the order in which they get the lock again.
    if (refuse_ > 0) {
      --refuse_;
      return server::writeError(w, 503, "shard request refused");
    }
    synchronized_.insert(ShardName(p));
    (void)server::sendJSON(w, 200);
  });
  route("DELETE", kShardPath, [this](const Request&, ResponseWriter& w, const Params& p) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = onCancellation_;
    }
    // Runs without the lock, so the hook may call this object's methods; it still finds the shard
    // in the set and the cancellation unrecorded.
    if (hook) hook(ShardName(p));
    std::lock_guard lock(mu_);
    cancellations_.push_back(ShardName(p));
    if (synchronized_.erase(ShardName(p)) == 0) return server::writeError(w, 404, "shard is not synchronized");
    (void)server::sendJSON(w, 200);
  });
  route("PUT", "/_api/sync/status", [this](const Request& r, ResponseWriter& w, const Params&) {
    syncapi::UpdateIncomingSynchronizationStatusRequest in;
    if (Status st = server::parseBody(r, in); !st) return server::handleError(w, st.error());
    std::lock_guard lock(mu_);
    totals_.push_back(in.TotalNumberOfShards);
    (void)server::sendJSON(w, 200);
  });
}

void SyncRoutes::SetStatus(syncapi::SyncInfo status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}
void SyncRoutes::SetShardRequestLatency(Duration latency) {
  std::lock_guard lock(mu_);
  latency_ = latency;
}
void SyncRoutes::HoldShardRequests() {
  std::lock_guard lock(mu_);
  // A second hold keeps the first event, so requests already waiting on it are still released.
  if (!held_) held_.emplace();
}
void SyncRoutes::ReleaseShardRequests() {
  std::lock_guard lock(mu_);
  // Signalled before the reset, which drops the event so that later requests do not wait.
  if (held_) held_->Signal();
  held_.reset();
}
void SyncRoutes::OnCancellation(std::function<void(const std::string& shard)> hook) {
  std::lock_guard lock(mu_);
  onCancellation_ = std::move(hook);
}
void SyncRoutes::RefuseShardRequests(int n) {
  std::lock_guard lock(mu_);
  refuse_ = n;
}
void SyncRoutes::AddSynchronizedShard(const std::string& shard) {
  std::lock_guard lock(mu_);
  synchronized_.insert(shard);
}
std::vector<std::string> SyncRoutes::ShardRequests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
std::vector<std::string> SyncRoutes::Cancellations() const {
  std::lock_guard lock(mu_);
  return cancellations_;
}
int SyncRoutes::MaxConcurrentShardRequests() const {
  std::lock_guard lock(mu_);
  return maxInFlight_;
}
std::set<std::string> SyncRoutes::SynchronizedShards() const {
  std::lock_guard lock(mu_);
  return synchronized_;
}
std::vector<int> SyncRoutes::Totals() const {
  std::lock_guard lock(mu_);
  return totals_;
}
int SyncRoutes::StatusCalls() const {
  std::lock_guard lock(mu_);
  return statusCalls_;
}

}  // namespace corvanesync::fakemaster

/*
 * Plays the master for a worker's own calls: it hands out configuration, identity and tasks, and
 * records what the worker asks and reports. Each route checks the JWT, parses the body if it needs
 * one, and then works under one mutex until the answer is sent. Configuration and identity are
 * looked up by the worker's endpoint first, with the common value as fallback. Setters take effect
 * from the next request that gets the mutex, and getters return copies.
 */
#include "fakemaster/worker_routes.h"

#include <algorithm>

#include "base/jwt/jwt.h"
#include "fakemaster/route.h"
#include "syncapi/errors.h"
#include "syncapi/server/respond.h"

namespace corvanesync::fakemaster {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;

bool WorkerRoutes::HasValidJWT(const Request& req) const {
  // The worker signs with the real time; the test clock may be elsewhere.
  return static_cast<bool>(jwt::VerifyCorvaneSyncJwtAuthorization(req.header.Get("Authorization"), jwtSecret_));
}

void WorkerRoutes::Register(httpserver::Router& router) {
  // Each route checks the JWT, then runs `handle` with the request.
  auto route = [&](const char* method, const char* path, auto handle) {
    AuthorizedRoute(
        router, method, path, [this](const Request& r) { return HasValidJWT(r); }, handle);
  };
  route("POST", "/_api/worker/configure", [this](const Request& r, ResponseWriter& w, const Params&) {
    syncapi::ConfigureWorkerRequest in;
    if (Status st = server::parseBody(r, in); !st) return server::handleError(w, st.error());
    std::lock_guard lock(mu_);
    // Counted before the outcome is known, so 503 answers count as well.
    ++configureCalls_;
    // A configuration of the endpoint's own is answered even while the common one is unset.
    if (const auto it = configs_.find(in.Endpoint); it != configs_.end()) {
      // The cast gives this return the same type as the others, which the deduced return type of
      // the lambda requires.
      return (void)server::sendJSON(w, 200, it->second);
    }
    if (!config_) return server::writeError(w, 503, "master not ready");
    (void)server::sendJSON(w, 200, *config_);
  });
  route("PUT", "/_api/worker", [this](const Request& r, ResponseWriter& w, const Params&) {
    syncapi::WorkerRegistrationRequest in;
    if (Status st = server::parseBody(r, in); !st) return server::handleError(w, st.error());
    std::lock_guard lock(mu_);
    registrations_.push_back({in, clock_.Monotonic()});
    const auto it = identities_.find(in.Endpoint);
    // Refers into the map or to the member, so it is valid only because the lock is held until the
    // answer is sent.
    const Identity& identity = it != identities_.end() ? it->second : identity_;
    // Keyed by the ID given out, so two endpoints without an identity of their own both land on
    // the common ID and the later one replaces the earlier; registrations_ keeps both.
    registered_[identity.workerID] = in;
    syncapi::WorkerRegistrationResponse out;
    out.ID = identity.workerID;
    out.Endpoint = in.Endpoint;
    out.ServerID = identity.serverID;
    out.HostID = in.HostID;
    out.ExpiresDuration = expires_;
    out.MessageTimeout = messageTimeout_;
    (void)server::sendJSON(w, 200, out);
  });
  route("DELETE", "/_api/worker/:id", [this](const Request&, ResponseWriter& w, const Params& p) {
    std::lock_guard lock(mu_);
    // Recorded whatever the answer, and without checking the ID; registered_ is left alone, so
    // RegisteredWorker still finds the worker afterwards.
    unregistered_.push_back(p.Get("id"));
    if (unregisterStatus_ != 200) return server::writeError(w, unregisterStatus_, "unregister refused");
    (void)server::sendJSON(w, 200);
  });
  route("GET", "/_api/task", [this](const Request&, ResponseWriter& w, const Params&) {
    std::lock_guard lock(mu_);
    ++taskListCalls_;
    (void)server::sendJSON(w, 200, syncapi::TasksResponse{.Tasks = tasks_});
  });
  route("GET", "/_api/task/id/:id", [this](const Request&, ResponseWriter& w, const Params& p) {
    std::lock_guard lock(mu_);
    lookups_.push_back(p.Get("id"));
    // Takes the first match, so a task added again under an ID already in the list stays hidden
    // here until SetTasks replaces the list.
    const auto it =
        std::find_if(tasks_.begin(), tasks_.end(), [&](const syncapi::TaskInfo& t) { return t.ID == p.Get("id"); });
    if (it == tasks_.end()) return server::writeError(w, 404, "task not found");
    (void)server::sendJSON(w, 200, *it);
  });
  route("PUT", "/_api/task/:id/completed", [this](const Request& r, ResponseWriter& w, const Params& p) {
    syncapi::TaskCompletedRequest in;
    if (Status st = server::parseBody(r, in); !st) return server::handleError(w, st.error());
    std::lock_guard lock(mu_);
    // Comes before the recording, unlike in the other refusing routes, so a refused report leaves
    // no trace in Completed.
    if (refuseCompletions_) return server::writeError(w, 503, "completions refused");
    // The ID is not checked against tasks_, and the task stays in the list.
    completed_.emplace_back(p.Get("id"), in.Error);
    (void)server::sendJSON(w, 200);
  });
  route("PUT", "/_api/sync/database/:db/collection/:col/shard/:shardIndex/reset",
        [this](const Request&, ResponseWriter& w, const Params& p) {
          std::lock_guard lock(mu_);
          resets_.push_back(p.Get("db") + "/" + p.Get("col") + "/" + p.Get("shardIndex"));
          // After RefuseResets(1), a reset and its retry get 503 and then 200, and Resets holds
          // the shard twice.
          if (refuseResets_ > 0) {
            --refuseResets_;
            return server::writeError(w, 503, "not now");
          }
          (void)server::sendJSON(w, 200);
        });
}

void WorkerRoutes::RefuseResets(int n) {
  std::lock_guard lock(mu_);
  refuseResets_ = n;
}

std::vector<std::string> WorkerRoutes::Resets() const {
  std::lock_guard lock(mu_);
  return resets_;
}

void WorkerRoutes::SetConfiguration(std::optional<syncapi::WorkerConfiguration> config) {
  std::lock_guard lock(mu_);
  // An empty value takes the common configuration away, so workers without their own get 503
  // again.
  config_ = std::move(config);
}

void WorkerRoutes::SetConfigurationFor(const std::string& workerEndpoint, syncapi::WorkerConfiguration config) {
  std::lock_guard lock(mu_);
  configs_[workerEndpoint] = std::move(config);
}

void WorkerRoutes::SetIdentity(std::string workerID, int64_t serverID) {
  std::lock_guard lock(mu_);
  identity_ = {std::move(workerID), serverID};
}

void WorkerRoutes::SetIdentityFor(const std::string& workerEndpoint, std::string workerID, int64_t serverID) {
  std::lock_guard lock(mu_);
  identities_[workerEndpoint] = {std::move(workerID), serverID};
}

void WorkerRoutes::SetRegistrationTimes(Duration expires, Duration messageTimeout) {
  std::lock_guard lock(mu_);
  // Affects later registrations only; nothing here expires a worker when its time is up.
  expires_ = expires;
  messageTimeout_ = messageTimeout;
}

void WorkerRoutes::SetUnregisterStatus(int status) {
  std::lock_guard lock(mu_);
  unregisterStatus_ = status;
}

void WorkerRoutes::SetTasks(std::vector<syncapi::TaskInfo> tasks) {
  std::lock_guard lock(mu_);
  tasks_ = std::move(tasks);
}

void WorkerRoutes::AddTask(syncapi::TaskInfo task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
}

void WorkerRoutes::RefuseCompletions(bool refuse) {
  std::lock_guard lock(mu_);
  refuseCompletions_ = refuse;
}

int WorkerRoutes::ConfigureCalls() const {
  std::lock_guard lock(mu_);
  return configureCalls_;
}

int WorkerRoutes::TaskListCalls() const {
  std::lock_guard lock(mu_);
  return taskListCalls_;
}

std::vector<WorkerRoutes::Registration> WorkerRoutes::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::optional<syncapi::WorkerRegistrationRequest> WorkerRoutes::RegisteredWorker(const std::string& workerID) const {
  std::lock_guard lock(mu_);
  const auto it = registered_.find(workerID);
  if (it == registered_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> WorkerRoutes::TaskLookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}

std::vector<std::string> WorkerRoutes::Unregistered() const {
  std::lock_guard lock(mu_);
  return unregistered_;
}

std::vector<std::pair<std::string, bool>> WorkerRoutes::Completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

}  // namespace corvanesync::fakemaster

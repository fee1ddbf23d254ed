// The master routes a sync worker calls for itself, as part of FakeMaster:
//
//   POST   /_api/worker/configure       the worker configuration: the one
//          set for the asking worker's endpoint, else the common one (503
//          "master not ready" until one is set)
//   PUT    /_api/worker                 a registration: the identity set
//          for the worker's endpoint, else the common one; the set
//          lifetime and message timeout
//   DELETE /_api/worker/:id             unregisters (the set answer code)
//   GET    /_api/task                   the set task list
//   GET    /_api/task/id/:id            one task of it (recorded), else 404
//   PUT    /_api/task/:id/completed     records the report (or answers 503
//          while reports are refused)
//   PUT    /_api/sync/database/:db/collection/:col/shard/:shardIndex/reset
//          records "db/col/shard" (503 for the first refused ones)
//
// Requests must carry a JWT signed with the master's secret, else 401.
// Every call is recorded with the fake master's clock reading.
//
// Thread-safe: tests change the settings while the master serves.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/clock.h"
#include "http/server/router.h"
#include "syncapi/task_records.h"
#include "syncapi/worker_records.h"

namespace corvanesync::fakemaster {

class WorkerRoutes {
 public:
  WorkerRoutes(Clock& clock, std::string jwtSecret) : clock_(clock), jwtSecret_(std::move(jwtSecret)) {}
  void Register(httpserver::Router& router);

  // Whether the request carries a JWT of the master's secret.
  bool HasValidJWT(const httpserver::Request& req) const;

  void SetConfiguration(std::optional<syncapi::WorkerConfiguration> config);
  // The configuration of the worker whose endpoint is `workerEndpoint`.
  void SetConfigurationFor(const std::string& workerEndpoint, syncapi::WorkerConfiguration config);
  // What registrations answer (first: "worker-1", 7, 60 s, 1 h).
  void SetIdentity(std::string workerID, int64_t serverID);
  // The identity of the worker whose endpoint is `workerEndpoint`.
  void SetIdentityFor(const std::string& workerEndpoint, std::string workerID, int64_t serverID);
  void SetRegistrationTimes(Duration expires, Duration messageTimeout);
  void SetUnregisterStatus(int status);
  void SetTasks(std::vector<syncapi::TaskInfo> tasks);
  // Adds one task to the list.
  void AddTask(syncapi::TaskInfo task);
  void RefuseCompletions(bool refuse);
  // Answers the next `n` shard resets with 503.
  void RefuseResets(int n);

  struct Registration {
    syncapi::WorkerRegistrationRequest request;
    MonoTime at;
  };
  int ConfigureCalls() const;
  // How many task lists were served.
  int TaskListCalls() const;
  std::vector<Registration> Registrations() const;
  // The latest registration that was given `workerID`, if any.
  std::optional<syncapi::WorkerRegistrationRequest> RegisteredWorker(const std::string& workerID) const;
  // Every task ID looked up one by one, in arrival order.
  std::vector<std::string> TaskLookups() const;
  std::vector<std::string> Unregistered() const;
  // Accepted reports: task ID and its error flag.
  std::vector<std::pair<std::string, bool>> Completed() const;
  // Every reset asked for, refused ones included.
  std::vector<std::string> Resets() const;

 private:
  Clock& clock_;
  const std::string jwtSecret_;
  mutable std::mutex mu_;
  struct Identity {
    std::string workerID;
    int64_t serverID = 0;
  };
  std::optional<syncapi::WorkerConfiguration> config_;                    // guarded by mu_
  std::map<std::string, syncapi::WorkerConfiguration> configs_;           // by endpoint; guarded by mu_
  Identity identity_{"worker-1", 7};                                      // guarded by mu_
  std::map<std::string, Identity> identities_;                            // by endpoint; guarded by mu_
  std::map<std::string, syncapi::WorkerRegistrationRequest> registered_;  // by worker ID; guarded by mu_
  std::vector<std::string> lookups_;                                      // guarded by mu_
  Duration expires_ = std::chrono::seconds(60);                           // guarded by mu_
  Duration messageTimeout_ = std::chrono::hours(1);                       // guarded by mu_
  int unregisterStatus_ = 200;                                            // guarded by mu_
  std::vector<syncapi::TaskInfo> tasks_;                                  // guarded by mu_
  bool refuseCompletions_ = false;                                        // guarded by mu_
  int configureCalls_ = 0;                                                // guarded by mu_
  int taskListCalls_ = 0;                                                 // guarded by mu_
  std::vector<Registration> registrations_;                               // guarded by mu_
  std::vector<std::string> unregistered_;                                 // guarded by mu_
  std::vector<std::pair<std::string, bool>> completed_;                   // guarded by mu_
  int refuseResets_ = 0;                                                  // guarded by mu_
  std::vector<std::string> resets_;                                       // guarded by mu_
};

}  // namespace corvanesync::fakemaster

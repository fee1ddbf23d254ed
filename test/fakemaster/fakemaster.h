// A stand-in sync master for tests and benchmarks, serving over loopback
// the routes through which a remote direct queue reads a topic:
//
//   GET  /_api/endpoints                        its own endpoint
//   GET  /_api/role                             "master", to a JWT of its
//        secret only
//   GET  /_api/mq/direct/channel/:name/endpoint the topic's endpoint and a
//        fresh topic token, handed first to the owning worker
//        (SetDirectMQTopicToken over the worker API)
//   POST /_api/mq/direct/token/renew            extends a client token
//   POST /_api/mq/direct/token/clone            a new client token of the
//        same time to live
//
// the routes of OutgoingShardRoutes for a target master, and, for a sync
// worker, the routes of WorkerRoutes, SyncRoutes and StatusRoutes.
// AssignTasks routes a synchronization's tasks to their workers as a
// master does.
//
// Every request must carry a client token the master accepts as bearer
// token or a JWT of the master's secret (kJWTSecret), else it is answered
// 401. Unlike a real master, which answers with
// its own endpoints and passes fetches and commits on, this one answers
// with the owning worker's endpoint: readers must not pin the master's
// endpoints, and they then fetch from the worker directly.
//
// Thread-safe: tests change its settings while it serves.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime/clock.h"
#include "fakemaster/outgoing_shard_routes.h"
#include "fakemaster/status_routes.h"
#include "fakemaster/sync_routes.h"
#include "fakemaster/worker_routes.h"
#include "http/server/router.h"
#include "http/server/testing.h"
#include "syncapi/task_records.h"

namespace corvanesync::fakemaster {

class FakeMaster {
 public:
  // Token expiries are measured on `clock`.
  explicit FakeMaster(Clock& clock = RealClock());
  ~FakeMaster();

  // "http://127.0.0.1:<port>".
  std::string Endpoint() const;

  // The secret with which workers sign their requests.
  static constexpr const char* kJWTSecret = "fake-master-jwt-secret";
  // The worker-facing routes' settings and records.
  WorkerRoutes& Workers() { return workers_; }
  // The synchronization routes' settings and records.
  SyncRoutes& Sync() { return sync_; }
  // The shard status reports.
  StatusRoutes& Statuses() { return statuses_; }
  // The shards a target master announces and cancels.
  OutgoingShardRoutes& OutgoingShards() { return outgoingShards_; }

  // Routes the tasks of a synchronization as a master does: every task
  // joins the task list, the channel each publishes on (the data channel
  // of a sending task, the control channel of a receiving one) becomes a
  // topic of its worker, and a client token valid for 6 h is issued for
  // each task's remote queue, which reads through this master; only then
  // is each task's worker (the one that registered under the assignment's
  // worker ID) asked over the worker API to start it, in the given order,
  // so that no task looks for its peer's topic before the master knows it.
  // Fails when no worker registered under an assigned ID (starting
  // nothing), or with the first worker's refusal. Blocks on the workers'
  // answers.
  Status AssignTasks(const Context& ctx, const std::vector<syncapi::TaskInfo>& tasks);

  // Accepts `token` as a queue's client token until now + ttl; a renewal
  // extends it by ttl.
  void AddClientToken(const std::string& token, Duration ttl);
  // Refuses `token` from now on.
  void RevokeClientToken(const std::string& token);
  // The topic belongs to the worker at `workerEndpoint`, which accepts
  // `workerMasterToken` from its master.
  void SetTopicOwner(const std::string& topic, const std::string& workerEndpoint, const std::string& workerMasterToken);
  // The time to live of topic tokens handed out from now on (6 h first).
  void SetTopicTokenTTL(Duration ttl);
  // How many renewals were asked for.
  int RenewCalls() const;
  // How many copies of client tokens were asked for.
  int CloneCalls() const;
  // How many topic endpoints were asked for a topic without an owner.
  int UnownedTopicRequests() const;

 private:
  struct ClientToken {
    MonoTime expiresAt;
    Duration ttl;
  };
  struct Owner {
    std::string endpoint;
    std::string masterToken;
  };
  // 401 unless Accepts the request.
  bool Authorized(const httpserver::Request& req, httpserver::ResponseWriter& w);
  // The request carries an accepted, unexpired client token or a JWT of
  // the master's secret.
  bool Accepts(const httpserver::Request& req);
  void Endpoints(httpserver::ResponseWriter& w);
  void TopicEndpoint(const Context& ctx, const std::string& topic, httpserver::ResponseWriter& w);
  void Renew(const httpserver::Request& req, httpserver::ResponseWriter& w);
  void CloneToken(const httpserver::Request& req, httpserver::ResponseWriter& w);

  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, ClientToken> clientTokens_;  // guarded by mu_
  std::map<std::string, Owner> owners_;              // guarded by mu_
  Duration topicTokenTTL_ = std::chrono::hours(6);   // guarded by mu_
  int renewCalls_ = 0;                               // guarded by mu_
  int cloneCalls_ = 0;                               // guarded by mu_
  int unownedTopicRequests_ = 0;                     // guarded by mu_
  WorkerRoutes workers_;
  SyncRoutes sync_;
  StatusRoutes statuses_;
  OutgoingShardRoutes outgoingShards_;
  httpserver::Router router_;
  std::unique_ptr<httpserver::testing::ServerThread> server_;
};

}  // namespace corvanesync::fakemaster

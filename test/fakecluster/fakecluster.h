// A simulated database cluster on loopback for tests and the demo: servers
// of each role (roles.h: coordinators, agents, DB servers), each on its own
// port, sharing the cluster's in-memory state, answering the request and
// reply shapes of a real cluster.
//
//   fakecluster::ClusterOptions opts;       // 3 coordinators, 3 agents
//   opts.jwt_secret = "s3cret";
//   auto cluster = CS_TRY(fakecluster::Cluster::Start(opts));
//   cluster->endpoints();                   // {"http://127.0.0.1:41231", ...}
//   cluster->AuthorizationHeader();         // "bearer <superuser JWT>"
//   cluster->coordinator(0).InjectFault(fakecluster::Fault::NotLeader().Times(1));
//   CS_CHECK(cluster->server(fakecluster::Role::kDBServer, 0).Restart());  // in place
//   cluster->journal().Hits("coordinator-0");
//
// Served by every server: POST /_open/auth, GET /_api/version,
// /_admin/server/role, /_admin/server/id, /_admin/echo,
// /_api/cluster/endpoints. Coordinators also serve the administration
// routes (/_admin/server/mode, /_admin/log/level, /_admin/log/entries,
// /_admin/statistics, /_admin/shutdown, /_admin/metrics/v2), databases
// (/_api/database...), users and grants (/_api/user...), the cluster's
// health (/_admin/cluster/health), its server administration
// (/_admin/cluster/numberOfServers, cleanOutServer, resignLeadership,
// moveShard, removeServer: only the cleaned-out servers are remembered,
// each job started is pending), asynchronous jobs (/_api/job/...) and
// JavaScript transactions (/_api/transaction: canned results for the
// action texts the system sends, 501 for any other), and the collections,
// documents and indexes of the document store (/_api/collection...,
// /_api/document..., /_api/import, /_api/index...; see document_store.h: collections
// need DB servers, ClusterOptions::dbservers), views (/_api/view...),
// analyzers (/_api/analyzer...), named graphs (/_api/velkor..., graphs.h),
// stream transactions
// (/_api/transaction/begin, /_api/transaction/<id>) and queries over the
// documents (/_api/cursor..., /_api/query, /_api/explain; the accepted
// forms are in README.md; a cursor lives on the coordinator that made
// it); agents serve the
// agency (/_api/agency/read, /write, /transient, /config, see agency.h;
// the long poll /_api/agency/poll, see agency_poll_routes.cpp).
// DB servers serve the replication API (batches, key exchanges, shard
// checksums, the write-ahead-log tail; see replication_routes.cpp): a
// batch holds its database as it stood when the batch was made, and key
// exchanges on it list that, not later writes. Every path may carry a
// "/_db/<name>" prefix.
// Every request except "/_open/..." needs credentials (see auth.h);
// failures answer the error envelope
// {"error":true,"code":..,"errorNum":..,"errorMessage":..}.
//
// A server restarts in place (Endpoint::Restart): its listener and
// connections drop, what it held only in memory is lost (a coordinator's
// cursors, a DB server's replication batches; the DB server's reboot ID
// rises) and the same port listens again, the data kept. A cluster run as
// its own process takes these faults at run time through its control
// routes (control.h).
//
// Threads: each endpoint serves on threads of its own; every method here is
// safe to call from any thread while the cluster runs. Stop (or the
// destructor) closes every endpoint; requests in flight are cut.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "fakecluster/admin_store.h"
#include "fakecluster/agency.h"
#include "fakecluster/auth.h"
#include "fakecluster/databases.h"
#include "fakecluster/document_store.h"
#include "fakecluster/endpoint.h"
#include "fakecluster/faults.h"
#include "fakecluster/jobs.h"
#include "fakecluster/journal.h"
#include "fakecluster/options.h"
#include "fakecluster/replication_batches.h"
#include "fakecluster/roles.h"
#include "fakecluster/users.h"

namespace corvanesync::fakecluster {

class Cluster {
 public:
  // Binds every endpoint and starts serving. Fails when a port cannot be
  // bound or the TLS settings do not load; nothing is left running then.
  static Result<std::unique_ptr<Cluster>> Start(ClusterOptions options = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Closes every endpoint. Idempotent.
  void Stop();

  // Base URLs ("http://127.0.0.1:<port>") of a role's servers, in index
  // order; endpoints() are the coordinators', agents() the agents'.
  std::vector<std::string> urls(Role role) const;
  std::vector<std::string> endpoints() const { return urls(Role::kCoordinator); }
  std::vector<std::string> agents() const { return urls(Role::kAgent); }
  // A role's server by index; throws std::out_of_range for a bad index.
  Endpoint& server(Role role, size_t i);
  Endpoint& coordinator(size_t i) { return server(Role::kCoordinator, i); }
  Endpoint& agent(size_t i) { return server(Role::kAgent, i); }
  // Every server, role by role (the order of kRoles).
  std::vector<Endpoint*> all_endpoints();
  // By name ("coordinator-1", "agent-0", "dbserver-2"); null when unknown.
  Endpoint* Find(std::string_view name);

  // Clears the faults of every endpoint (listeners closed by a refusal
  // listen again on their ports).
  Status ClearAllFaults();

  Journal& journal();
  AdminStore& admin();
  DatabaseStore& databases();
  UserStore& users();
  // The collections, documents, indexes and DB servers' logs.
  DocumentStore& documents();
  JobStore& jobs();
  Clock& clock();

  // The JWT secrets. Rotation takes effect for the next request.
  std::string jwt_secret() const;
  Status SetJwtSecret(std::string active, std::vector<std::string> passive = {});
  // A superuser token signed with `secret` (any secret, so that tests can
  // make tokens the cluster refuses); empty for an empty secret.
  std::string TokenFor(std::string_view secret) const;
  // "bearer " and a superuser token signed with the active secret.
  std::string AuthorizationHeader() const;

  // The agency's persistent and transient trees, for seeding and
  // assertions (see agency.h).
  AgencyStore& agency();
  AgencyStore& transient_agency();
  // The DB servers' replication batches.
  ReplicationBatches& batches();

  // The index of the agent that leads the agency; the others answer
  // agency requests with 307 to it.
  int agency_leader() const;
  void SetAgencyLeader(int index);

  // The bound ports as JSON: {"coordinators":[{"name":..,"url":..,
  // "endpoint":..,"port":..,"id":..}],"agents":[...],"dbservers":[...],
  // "leader":0}.
  std::string DescribeJson() const;

 private:
  explicit Cluster(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvanesync::fakecluster

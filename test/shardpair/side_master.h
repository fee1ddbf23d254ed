// A real sync master on one side of a shard pair, assembled as the agent
// assembles its own: its cluster service, its local direct queue, its side
// of the sync REST API behind the leader gate, served over plain HTTP on
// loopback, all on the real clock. It tells its workers the side's cluster
// and its own queue. The shard status reports its workers send are kept,
// in arrival order, besides being handled as always.
//
//   SideMaster master({.name = "source", .cluster = &cluster, ...});   // returns once it leads
//   ClusterWorker worker({.masterEndpoint = Endpoint{master.Endpoint()},
//                         .masterJWTSecret = master.JWTSecret(), ...});
//
// Thread-safety: construct and destroy on one thread; the accessors and
// the reports may be used from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logging/service.h"
#include "base/runtime/context.h"
#include "cluster/service/cluster.h"
#include "cluster/service/config.h"
#include "fakecluster/fakecluster.h"
#include "master/served_master.h"
#include "queue/direct/local.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/peer_api.h"
#include "syncapi/server/server.h"

namespace corvanesync::shardpair {

struct SideMasterOptions {
  // Names the master's secret and channel prefix.
  std::string name;
  // Outlives the master.
  fakecluster::Cluster* cluster = nullptr;
  std::string clusterJWTSecret;
  int64_t maxDocumentSize = 0;
  // A target; a source refuses incoming synchronization, as the agent's
  // master does.
  bool incomingSyncAllowed = false;
  std::shared_ptr<logging::Service> logs;
};

// The shard status reports a master accepted, in arrival order.
class ShardReports {
 public:
  void Add(bool incoming, const syncapi::ShardStatusEntries& entries);
  syncapi::ShardStatusEntries Incoming() const;
  syncapi::ShardStatusEntries Outgoing() const;

 private:
  mutable std::mutex mu_;
  syncapi::ShardStatusEntries incoming_;  // guarded by mu_
  syncapi::ShardStatusEntries outgoing_;  // guarded by mu_
};

class SideMaster {
 public:
  // Throws std::runtime_error when a part does not start or the master
  // does not lead within 60 s.
  explicit SideMaster(SideMasterOptions options);
  // Stops the master, its server and its cluster service.
  ~SideMaster();
  SideMaster(const SideMaster&) = delete;
  SideMaster& operator=(const SideMaster&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& Endpoint() const { return endpoint_; }
  const std::string& JWTSecret() const { return jwtSecret_; }
  // A REST client of the master, authenticated with its JWT secret.
  const std::shared_ptr<syncapi::API>& Client() const { return client_; }
  syncmaster::SyncMaster& Master() { return served_->Master(); }
  const ShardReports& Reports() const { return reports_; }

 private:
  class recordingMasterAPI;

  const SideMasterOptions options_;
  const std::string jwtSecret_;
  std::string endpoint_;
  ShardReports reports_;
  std::shared_ptr<cluster::MasterConfig> clusterConfig_;
  std::unique_ptr<cluster::Cluster> clusterService_;
  std::shared_ptr<direct::DirectLocalMQ> queue_;
  std::unique_ptr<syncmaster::ServedMaster> served_;
  std::shared_ptr<syncapi::API> client_;
  ScopedContext running_{WithCancel(Background())};
  std::jthread clusterServiceThread_;
  std::jthread masterThread_;
};

// The access package with which a target's master reaches a source's
// master: a CA of its own and a client certificate it signed for
// `clientName`, as the platform's target holds them. A plain-HTTP master
// admits every caller; a synchronize request must carry the package all
// the same.
syncapi::TLSAuthentication AccessPackage(const std::string& clientName);

}  // namespace corvanesync::shardpair

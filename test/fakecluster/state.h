// The state that every endpoint of one simulated cluster shares. Internal
// to the simulation: tests use the Cluster (fakecluster.h).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "fakecluster/admin_store.h"
#include "fakecluster/agency.h"
#include "fakecluster/analyzers.h"
#include "fakecluster/auth.h"
#include "fakecluster/cursors.h"
#include "fakecluster/databases.h"
#include "fakecluster/document_store.h"
#include "fakecluster/endpoint.h"
#include "fakecluster/graphs.h"
#include "fakecluster/jobs.h"
#include "fakecluster/journal.h"
#include "fakecluster/key_exchanges.h"
#include "fakecluster/options.h"
#include "fakecluster/replication_batches.h"
#include "fakecluster/roles.h"
#include "fakecluster/transactions.h"
#include "fakecluster/users.h"
#include "fakecluster/views.h"

namespace corvanesync::fakecluster {

struct State {
  explicit State(ClusterOptions opts);

  // Makes the servers every role asks for (not listening yet). Called once,
  // before any request; the server list does not change after it.
  void AddServers();
  // The servers of one role, by index.
  const std::vector<Endpoint*>& Servers(Role role) const { return by_role[static_cast<size_t>(role)]; }
  // The server with that ID, of any role; null when none has it.
  Endpoint* FindById(std::string_view id) const;
  // The agent that leads the agency; null when the leader index names none.
  Endpoint* AgencyLeader() const;
  // Drops what the server keeps only in memory, as its restart does: a
  // coordinator's cursors; a DB server's replication batches (their key
  // exchanges with them), and its reboot ID rises.
  void ForgetMemoryOf(const Endpoint& server);

  const ClusterOptions options;
  Clock& clock;
  const MonoTime started;
  Authenticator auth;
  AdminStore admin;
  DatabaseStore databases;
  UserStore users;
  DocumentStore documents;
  JobStore jobs;
  ViewStore views;
  GraphStore graphs;
  AnalyzerStore analyzers;
  CursorStore cursors{clock};
  TransactionStore transactions;
  Journal journal;
  AgencyStore agency;
  AgencyStore transient;
  ReplicationBatches batches;
  KeyExchanges key_exchanges;
  std::atomic<int> agency_leader{0};
  // Every server, in the order of kRoles, then by index.
  std::vector<std::unique_ptr<Endpoint>> servers;
  std::array<std::vector<Endpoint*>, kRoles.size()> by_role;
};

}  // namespace corvanesync::fakecluster

// The settings a simulated cluster starts with.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/certificates/tls_config.h"
#include "base/runtime/clock.h"
#include "fakecluster/document_store.h"
#include "fakecluster/journal.h"
#include "fakecluster/users.h"

namespace corvanesync::fakecluster {

struct ClusterOptions {
  // How many servers of each role start (see roles.h).
  int coordinators = 3;
  int agents = 3;
  int dbservers = 0;
  // Fixed ports, by index; a missing entry or 0 picks a free port.
  std::vector<int> coordinator_ports = {};
  std::vector<int> agent_ports = {};
  std::vector<int> dbserver_ports = {};
  // "127.0.0.1" or "::1".
  std::string host = "127.0.0.1";
  // TLS on every endpoint when set.
  std::optional<certificates::TLSServerConfig> tls = std::nullopt;
  // The cluster's JWT secret; empty picks a random one (read it back with
  // Cluster::jwt_secret()).
  std::string jwt_secret = {};
  // Lifetime of the tokens "/_open/auth" hands out.
  std::chrono::seconds token_ttl = std::chrono::hours(1);
  // The users; "root" without password and with "rw" on every database,
  // as a fresh server has, unless replaced.
  std::vector<UserSpec> users = {UserSpec{.name = "root", .password = "", .active = true, .grants = {{"*", "rw"}}}};
  // What "/_api/version" tells.
  std::string server = "corvane";
  std::string version = "3.11.4";
  std::string license = "enterprise";
  // What the metrics tell of the disk, in bytes.
  int64_t disk_total_bytes = int64_t{100} << 30;
  int64_t disk_free_bytes = int64_t{60} << 30;
  // The requests the journal keeps (the last ones).
  size_t journal_capacity = kDefaultJournalCapacity;
  // The bytes each DB server's write-ahead log holds before it drops its
  // oldest entries (see document_store.h).
  size_t wal_max_bytes = kDefaultWalMaxBytes;
  // The agent that leads at the start.
  int agency_leader = 0;
  // How long the agency's long poll waits for a change before it answers
  // that there was none, unless the request asks for another "timeout".
  // Under the agency client's 10 s attempt window, so that a poll never
  // counts as a failed attempt.
  std::chrono::milliseconds agency_poll_wait = std::chrono::seconds(5);
  // Time for token expiry, agency TTLs and log dates; RealClock() when
  // null. Must outlive the cluster.
  Clock* clock = nullptr;
};

}  // namespace corvanesync::fakecluster

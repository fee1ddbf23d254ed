// The route sets of the simulated servers, one file per concern; which
// role serves which is in the role table (roles.cpp):
// server_routes.cpp (version, role, ID, echo, endpoints, login),
// admin_routes.cpp (mode, logs, statistics, metrics, shutdown, auth reload),
// database_routes.cpp (databases, users, grants), agency_routes.cpp,
// agency_poll_routes.cpp (the agency's long poll),
// cluster_routes.cpp (health, asynchronous jobs, JavaScript transactions),
// collection_routes.cpp, document_routes.cpp, index_routes.cpp (the
// document store's collections, documents and indexes).
#pragma once

#include <string_view>

#include "fakecluster/endpoint.h"
#include "http/server/router.h"

namespace corvanesync::fakecluster {

struct State;

void InstallServerRoutes(State& state, Endpoint& endpoint);
void InstallAdminRoutes(State& state, Endpoint& endpoint);
void InstallDatabaseRoutes(State& state, Endpoint& endpoint);
void InstallAgencyRoutes(State& state, Endpoint& endpoint);
void InstallAgencyPollRoute(State& state, Endpoint& endpoint);
void InstallClusterRoutes(State& state, Endpoint& endpoint);
// views.cpp, analyzers.cpp, graphs.cpp (named graphs).
void InstallViewRoutes(State& state, Endpoint& endpoint);
void InstallAnalyzerRoutes(State& state, Endpoint& endpoint);
void InstallGraphRoutes(State& state, Endpoint& endpoint);
// cursor_routes.cpp (cursors, query checks and plans), transactions.cpp.
void InstallCursorRoutes(State& state, Endpoint& endpoint);
void InstallTransactionRoutes(State& state, Endpoint& endpoint);
// DB servers: replication batches, key exchanges, the write-ahead-log tail.
void InstallReplicationRoutes(State& state, Endpoint& endpoint);
// shard_routes.cpp: a DB server's databases and the shards it leads.
void InstallShardRoutes(State& state, Endpoint& endpoint);
// shard_data_routes.cpp: a DB server's count and truncation of a shard.
void InstallShardDataRoutes(State& state, Endpoint& endpoint);
void InstallCollectionRoutes(State& state, Endpoint& endpoint);
void InstallDocumentRoutes(State& state, Endpoint& endpoint);
void InstallIndexRoutes(State& state, Endpoint& endpoint);
// figures_routes.cpp (a collection's document and index sizes).
void InstallFiguresRoutes(State& state, Endpoint& endpoint);

// Registers a route; a pattern the router refuses is a bug of the
// simulation, reported on stderr.
void Route(httpserver::Router& router, std::string_view method, std::string_view pattern, httpserver::Handler handler);

}  // namespace corvanesync::fakecluster

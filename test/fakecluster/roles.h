// The kinds of server a simulated cluster runs and everything that differs
// between them, in one table: a new role is one row, a new rule one column,
// never a condition spread over the routes.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace corvanesync::fakecluster {

enum class Role { kCoordinator, kAgent, kDBServer };

// Every role, in the order the cluster starts and lists its servers.
inline constexpr std::array<Role, 3> kRoles = {Role::kCoordinator, Role::kAgent, Role::kDBServer};

struct State;
class Endpoint;
struct ClusterOptions;

// Adds one concern's routes to an endpoint's router (routes.h).
using RouteSet = void (*)(State& state, Endpoint& endpoint);

struct RoleInfo {
  Role role;
  // Servers are named "<name>-<index>"; DescribeJson lists them under `plural`.
  std::string_view name;
  std::string_view plural;
  // The first part of the server ID ("CRDN-0000000a-...").
  std::string_view id_prefix;
  // What "/_admin/server/role" and the version details tell.
  std::string_view server_role;
  // The "mode" of "/_admin/server/role" (left out when empty).
  std::string_view role_mode;
  // How many servers of the role start, and their fixed ports by index.
  int ClusterOptions::*count;
  std::vector<int> ClusterOptions::*ports;
  // What the role serves, after the steps every request goes through.
  std::vector<RouteSet> routes;
  // Rules of those steps:
  // - agency requests are served by the leading agent only; the others
  //   answer 307 to it;
  bool follows_agency_leader;
  // - a request for a database that does not exist is answered 404
  //   before it is routed.
  bool requires_database;
};

const RoleInfo& Describe(Role role);

}  // namespace corvanesync::fakecluster

/*
 * Holds the one table that tells the server roles apart: their names, option fields, route sets
 * and request rules. Describe hands out a role's row by reference, and code such as the route
 * installers reads its role's values from there.
 */
#include "fakecluster/roles.h"

#include "fakecluster/options.h"
#include "fakecluster/routes.h"

namespace corvanesync::fakecluster {
namespace {

// Rows must stand in the order of the Role enumerators, since Describe uses the enumerator as the
// index: kDBServer is 2, the third row. A forgotten row would still compile, as an empty one.
const std::array<RoleInfo, kRoles.size()> kTable = {{
    {.role = Role::kCoordinator,
     .name = "coordinator",
     .plural = "coordinators",
     .id_prefix = "CRDN",
     .server_role = "COORDINATOR",
     .role_mode = "default",
     .count = &ClusterOptions::coordinators,
     .ports = &ClusterOptions::coordinator_ports,
     .routes = {InstallServerRoutes, InstallAdminRoutes, InstallDatabaseRoutes, InstallClusterRoutes,
                InstallCollectionRoutes, InstallFiguresRoutes, InstallDocumentRoutes, InstallIndexRoutes,
                InstallViewRoutes, InstallAnalyzerRoutes, InstallGraphRoutes, InstallCursorRoutes,
                InstallTransactionRoutes},
     .follows_agency_leader = false,
     .requires_database = true},
    {.role = Role::kAgent,
     .name = "agent",
     .plural = "agents",
     .id_prefix = "AGNT",
     .server_role = "AGENT",
     .role_mode = "",
     .count = &ClusterOptions::agents,
     .ports = &ClusterOptions::agent_ports,
     .routes = {InstallServerRoutes, InstallAgencyRoutes, InstallAgencyPollRoute},
     .follows_agency_leader = true,
     .requires_database = false},
    {.role = Role::kDBServer,
     .name = "dbserver",
     .plural = "dbservers",
     .id_prefix = "PRMR",
     .server_role = "PRIMARY",
     .role_mode = "",
     .count = &ClusterOptions::dbservers,
     .ports = &ClusterOptions::dbserver_ports,
     .routes = {InstallServerRoutes, InstallReplicationRoutes, InstallShardRoutes, InstallShardDataRoutes},
     .follows_agency_leader = false,
     .requires_database = false},
}};

}  // namespace

// The reference stays valid while the program runs, so route handlers may capture it.
const RoleInfo& Describe(Role role) { return kTable[static_cast<size_t>(role)]; }

}  // namespace corvanesync::fakecluster

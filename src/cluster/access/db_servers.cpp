/*
 * Walks a health report once and collects the IDs of entries with a data-holding role, leaving out
 * the others, such as coordinators and agents.
 */
#include "cluster/access/db_servers.h"

namespace corvanesync::access {

namespace v2 = ::corvanesync::corvanedb;

std::vector<v2::ServerID> GetDBServerIDs(const v2::ClusterHealth& health) {
  std::vector<v2::ServerID> ids;
  for (const auto& [id, server] : health.Health) {
    if (server.Role == v2::ServerRoleDBServer || server.Role == v2::ServerRoleSingle ||
        server.Role == v2::ServerRoleSingleActive || server.Role == v2::ServerRoleSinglePassive) {
      ids.push_back(id);
    }
  }
  return ids;
}

}  // namespace corvanesync::access

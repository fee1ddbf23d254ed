#include "fakecluster/routes.h"

namespace corvanesync::fakecluster {

void InstallDatabaseRoutes(State&, Endpoint&) {}

}  // namespace corvanesync::fakecluster

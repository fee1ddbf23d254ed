#include "fakecluster/routes.h"

namespace corvanesync::fakecluster {

void InstallAdminRoutes(State&, Endpoint&) {}

}  // namespace corvanesync::fakecluster

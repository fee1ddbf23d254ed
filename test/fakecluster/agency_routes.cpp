#include "fakecluster/routes.h"

namespace corvanesync::fakecluster {

void InstallAgencyRoutes(State&, Endpoint&) {}

}  // namespace corvanesync::fakecluster

// The control commands' connection to the local cluster.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "cluster/access/client.h"
#include "syncapi/authentication.h"

namespace corvanesync::migration {

// A cluster client over `endpoints` with `auth`'s JWT secret, without
// re-authentication, endpoint refresh or agency connection. The servers'
// certificates are verified: against auth's CA certificate when it has one,
// else against the system's trusted roots. Errors: "can not create
// certificate: ..." for an unusable CA text, a described client error.
// Builds only; the first request opens a connection.
Result<std::shared_ptr<access::Client>> InitLocalClusterConnection(const std::vector<std::string>& endpoints,
                                                                   const syncapi::Authentication& auth);

}  // namespace corvanesync::migration

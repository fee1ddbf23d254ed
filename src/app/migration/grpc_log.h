// gRPC's own log lines (a failed TLS handshake, a dropped connection) go
// through the project's logger, so that they take the configured form
// (--log.json), reach --log.file and stand above a live display, instead of
// gRPC writing its own format straight to standard error.
#pragma once

#include "base/logging/logger.h"

namespace corvanesync::migration {

// From now on, every line gRPC logs is an event of `log`: gRPC's debug,
// info and error severities become those levels, with the fields "file"
// and "line" of gRPC's source. gRPC still decides which severities it
// emits (GRPC_VERBOSITY, errors only by default). May be called again to
// replace the logger; safe while gRPC logs from its own threads.
void RouteGRPCLogs(logging::Logger log);

}  // namespace corvanesync::migration

// The text the status monitor shows, apart from the monitor itself (a
// member of baseMigrationCommand).
#pragma once

#include <string>

#include "app/migration/replication_status.h"
#include "base/runtime/event.h"

namespace corvanesync::cmd {

// Whole seconds as hours, minutes and seconds, leading zero units left out
// and every lower unit written: "0s", "45s", "2m0s", "1h0m5s". Rounded to
// the nearest second.
std::string FormatElapsed(Duration elapsed);

// The status's text; on a console the elapsed time in front ("%s\n%s");
// the hint about 'stop' after a status that is all in sync and in progress.
std::string MonitorProgressText(const migration::DeploymentReplicationStatus& status, Duration elapsed, bool console);

}  // namespace corvanesync::cmd

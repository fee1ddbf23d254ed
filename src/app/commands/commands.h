// The commands of the executable besides `version`. Each is built from the
// project name and references to the program's logger and logging-service
// holders (filled later by the start-up step).
//
// `status` reports the agent's presence and the replication's status on the
// platform, once or continuously (--watch), and with --return-all-in-sync
// exits with code 1 unless all shards are in sync.
//
// The others' work comes with the agent; until then each has its flags,
// checks them (start, stop: the platform key, secret and deployment ID),
// logs its start-up line, runs the frame (arguments, PID file) and ends
// with the fatal "Command <name> is not available yet" (exit code 1),
// leaving no PID file behind.
#pragma once

#include <memory>
#include <string>

#include "app/cli/command.h"
#include "base/logging/logger.h"
#include "base/logging/service.h"

namespace corvanesync::cmd {

using LogServiceHolder = std::shared_ptr<logging::Service>;

std::unique_ptr<cli::Command> NewRunMigrationAgentCommand(const std::string& projectName, logging::Logger& log,
                                                          LogServiceHolder& logService);
std::unique_ptr<cli::Command> NewStartMigrationCommand(const std::string& projectName, logging::Logger& log,
                                                       LogServiceHolder& logService);
std::unique_ptr<cli::Command> NewStopMigrationCommand(const std::string& projectName, logging::Logger& log,
                                                      LogServiceHolder& logService);
std::unique_ptr<cli::Command> NewSetServerModeCommand(const std::string& projectName, logging::Logger& log,
                                                      LogServiceHolder& logService);
std::unique_ptr<cli::Command> NewGetMigrationStatusCommand(const std::string& projectName, logging::Logger& log,
                                                           LogServiceHolder& logService);

}  // namespace corvanesync::cmd

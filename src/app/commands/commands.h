// The commands of the executable besides `version`. Each is built from the
// project name and references to the program's logger and logging-service
// holders (filled later by the start-up step).
//
// `status` reports the agent's presence and the replication's status on the
// platform, once or continuously (--watch), and with --return-all-in-sync
// exits with code 1 unless all shards are in sync.
//
// `run-agent` is the migration agent that `start` launches (agent_command.h).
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

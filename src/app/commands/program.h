// The executable's command line: the root command "corvanesync-migration"
// with its commands, the flags every command has, and the start-up step
// that runs before any command (environment fallbacks, --version, logging).
//
// Not thread-safe: built and run on the main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/command.h"
#include "base/logging/logger.h"
#include "base/logging/service.h"

namespace corvanesync::cmd {

inline constexpr std::string_view kProjectName = "corvanesync-migration";

// What the start-up step fills; the commands keep references to the
// loggers and the service, so they log through what is configured after
// they were built.
struct Holders {
  bool showVersion = false;
  std::vector<std::string> logLevels;
  logging::LoggerOutputOptions logOutputOptions;
  std::shared_ptr<logging::Service> logService;
  logging::Logger cliLog;   // component "cli"; what the agent logs through
  logging::Logger rootLog;  // what the operator commands log through
};

class Program {
 public:
  // Builds the root with the commands version, start, stop,
  // set-server-mode, status and run-agent, and the persistent flags
  // --version and the logging flags.
  Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  cli::Command& Root() { return *root_; }
  Holders& holders() { return holders_; }

  // Runs the command line `args` (without the program name), with the
  // profiles the environment asks for. Returns the exit code: 0, or 1 for a
  // parser or profile error. A failing command ends the process itself
  // (fatal message, exit code 1).
  int Run(const cli::Args& args);

 private:
  Holders holders_;
  std::unique_ptr<cli::Command> root_;
};

// Prints "Version <v>, build <b>" and ends the process with exit code 0.
[[noreturn]] void RunShowVersion();

std::unique_ptr<cli::Command> NewVersionCommand();

}  // namespace corvanesync::cmd

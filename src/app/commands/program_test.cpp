// Flags filled from the command line and the environment, in-process.
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/commands/migration_command.h"
#include "app/commands/program.h"
#include "app/commands/scoped_env_testing.h"
#include "base/utils/strings.h"

namespace corvanesync::cmd {
namespace {

using testing::ScopedEnv;

// What a migration command sees when it runs, as "setting=value".
std::map<std::string, std::string> RunProbe(const std::vector<std::string>& args) {
  // A fresh Program for each call, so no flag value or log level set by one case is still there in
  // the next.
  Program program;
  std::map<std::string, std::string> seen;
  auto command = std::make_unique<cli::Command>("probe", "Record the settings");
  // Shared with the run hook below: the flags write into this object's fields, and the hook reads
  // them from there. `program` and `seen` are captured by reference, which holds because Run
  // returns before they go out of scope.
  auto self = std::make_shared<baseMigrationCommand>(std::string(kProjectName), program.holders().rootLog,
                                                     program.holders().logService);
  command->Run = [&, self](cli::Command&, const cli::Args&) {
    const Holders& h = program.holders();
    // Read inside the hook, because only then have the command line and the environment been
    // applied; before Run these would be the initial values. The last three entries ask the
    // loggers themselves, so they show the level in force and not just the text of --log.level.
    seen = {
        {"api-key", self->corvaneGraph.APIKey},
        {"api-secret", self->corvaneGraph.APISecret},
        {"api-endpoint", self->corvaneGraph.APIEndpoint},
        {"no-version-check", self->corvaneGraph.NoVersionCheck ? "true" : "false"},
        {"deployment-id", self->deploymentID},
        {"log.level", fmt::format("{}", fmt::join(h.logLevels, ","))},
        {"log.json", h.logOutputOptions.JSON ? "true" : "false"},
        {"log.time-format", h.logOutputOptions.TimeFormat},
        {"root-info", h.rootLog.Enabled(logging::Level::kInfo) ? "on" : "off"},
        {"root-debug", h.rootLog.Enabled(logging::Level::kDebug) ? "on" : "off"},
        {"cli-debug", h.cliLog.Enabled(logging::Level::kDebug) ? "on" : "off"},
    };
  };
  // Bound after the hook is set, the same order that NewSetServerModeCommand keeps.
  self->bindCommandFlags(*command);
  program.Root().AddCommand(std::move(command));
  std::vector<std::string> full = {"probe"};
  full.insert(full.end(), args.begin(), args.end());
  // EXPECT and not ASSERT, since ASSERT_EQ returns without a value and cannot stand in a function
  // that returns a map. If the hook did not run, `seen` is empty and the caller's lookup fails.
  EXPECT_EQ(program.Run(full), 0);
  return seen;
}

// Runs each case through the real parser and start-up step with a probe command. The order checked
// is the command line, then the CORVANESYNC_ variable, then the variable without that prefix, then
// the flag's default. The deprecated sandrel names fill the same fields as the corvane-graph
// names, so each pair is also checked for which name wins.
TEST(Program, FlagsComeFromCommandLineThenPrefixedThenUnprefixedVariables) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    // Only the settings named here are compared; the others that the probe records may have any
    // value.
    std::map<std::string, std::string> expect;
  };
  // Two cases need care. The levels "info", "debug", "cli=warn" give root debug on, as "debug" is
  // the last entry without '=', and cli debug off through its own entry. With
  // --sandrel.api-key=flag and CORVANE_GRAPH_API_KEY=env the result is "env": giving one name on
  // the command line does not keep the variable of the other name from being applied to the shared
  // field.
  const std::vector<Case> cases = {
      {"level list from the environment",
       {{"CORVANESYNC_LOG_LEVEL", "warn,cli=debug"}},
       {},
       {{"log.level", "warn,cli=debug"}, {"root-info", "off"}, {"cli-debug", "on"}}},
      {"last level without '=' is the default",
       {},
       {"--log.level", "info", "--log.level", "debug", "--log.level", "cli=warn"},
       {{"log.level", "info,debug,cli=warn"}, {"root-debug", "on"}, {"cli-debug", "off"}}},
      {"no level gives info", {}, {}, {{"root-info", "on"}, {"root-debug", "off"}}},
      {"an empty variable is absent",
       {{"CORVANESYNC_LOG_TIME_FORMAT", ""}, {"CORVANE_GRAPH_API_KEY", ""}},
       {},
       {{"log.time-format", "local-datestring"}, {"api-key", ""}}},
      {"the command line wins",
       {{"CORVANESYNC_LOG_LEVEL", "debug"},
        {"CORVANESYNC_CORVANE_GRAPH_API_KEY", "env"},
        {"CORVANE_GRAPH_API_KEY", "x"}},
       {"--log.level", "warn", "--corvane-graph.api-key", "flag"},
       {{"log.level", "warn"}, {"api-key", "flag"}}},
      {"prefixed wins over unprefixed",
       {{"CORVANESYNC_CORVANE_GRAPH_API_KEY", "prefixed"}, {"CORVANE_GRAPH_API_KEY", "plain"}},
       {},
       {{"api-key", "prefixed"}}},
      {"unprefixed only",
       {{"CORVANE_GRAPH_API_KEY", "k"}, {"CORVANE_GRAPH_API_SECRET", "s"}, {"CORVANE_GRAPH_DEPLOYMENT_ID", "d"}},
       {},
       {{"api-key", "k"}, {"api-secret", "s"}, {"deployment-id", "d"}}},
      {"current name's variable wins over the deprecated one",
       {{"SANDREL_API_KEY", "old"}, {"CORVANE_GRAPH_API_KEY", "new"}},
       {},
       {{"api-key", "new"}}},
      {"deprecated variables alone",
       {{"SANDREL_API_ENDPOINT", "old.example"}, {"SANDREL_DEPLOYMENT_ID", "old-id"}},
       {},
       {{"api-endpoint", "old.example"}, {"deployment-id", "old-id"}}},
      {"deprecated prefixed variable", {{"CORVANESYNC_SANDREL_API_SECRET", "old"}}, {}, {{"api-secret", "old"}}},
      {"a variable for one name applies when the other name was given",
       {{"CORVANE_GRAPH_API_KEY", "env"}},
       {"--sandrel.api-key", "flag"},
       {{"api-key", "env"}}},
      {"deprecated flag on the command line",
       {},
       {"--sandrel.deployment-id", "d1"},
       {{"deployment-id", "d1"}, {"api-endpoint", std::string(kDefaultCorvaneGraphAPIEndpoint)}}},
      {"boolean variable", {{"CORVANE_GRAPH_NO_VERSION_CHECK", "true"}}, {}, {{"no-version-check", "true"}}},
      {"unparsable boolean variable is ignored",
       {{"CORVANE_GRAPH_NO_VERSION_CHECK", "maybe"}, {"CORVANESYNC_LOG_JSON", "yes please"}},
       {},
       {{"no-version-check", "false"}, {"log.json", "false"}}},
      {"an install script's version number is no value of --version",
       {{"CORVANESYNC_VERSION", "2.1.0"}},
       {},
       {{"root-info", "on"}}},
      {"a variable that would not parse is not read for a flag given on the command line",
       {{"CORVANE_GRAPH_NO_VERSION_CHECK", "maybe"}, {"CORVANESYNC_LOG_JSON", "yes please"}},
       {"--corvane-graph.no-version-check=false", "--log.json"},
       {{"no-version-check", "false"}, {"log.json", "true"}}},
      {"bool flag without value", {}, {"--corvane-graph.no-version-check"}, {{"no-version-check", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stand before RunProbe and live to the end of the iteration, so that the next case
    // starts from the restored environment. An empty value is set as an empty string, not unset,
    // which is what the empty-variable case depends on.
    ScopedEnv env(c.env);
    const auto seen = RunProbe(c.args);
    for (const auto& [key, value] : c.expect) {
      auto it = seen.find(key);
      // Stops the test on an absent key, because the next line would otherwise dereference the end
      // iterator. A wrong value only fails the EXPECT, and the remaining keys are still compared.
      ASSERT_NE(it, seen.end()) << key;
      EXPECT_EQ(it->second, value) << key;
    }
  }
}

// Checks the default path first under a HOME set by the test, where the result is exact, then
// under the environment the test was started with.
TEST(Program, DefaultAgentPIDFileLiesInTheHomeDirectory) {
  {
    // "~/.run" as the operator's shell reads it.
    ScopedEnv home(std::map<std::string, std::string>{{"HOME", "/home/operator-elsewhere"}});
    EXPECT_EQ(baseMigrationCommand::getDefaultAgentPIDFile(),
              "/home/operator-elsewhere/.run/corvane-migration-agent.pid");
  }
  // HOME is restored here, as the block above has ended. Its value depends on the machine, so the
  // home form and the /var/run form are both accepted.
  const auto path = baseMigrationCommand::getDefaultAgentPIDFile();
  EXPECT_TRUE(path.ends_with("/.run/corvane-migration-agent.pid") || path == "/var/run/corvane-migration-agent.pid")
      << path;
}

}  // namespace
}  // namespace corvanesync::cmd

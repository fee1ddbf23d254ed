// Flags filled from environment variables when the command line left them
// unset.
#pragma once

#include <string>
#include <string_view>

#include "app/cli/flags.h"

namespace corvanesync::cli {

// The variable that stands for a flag: `prefix` followed by the flag's name
// in upper case with every "." and "-" turned into "_"
// ("log.time-format" -> "CORVANESYNC_LOG_TIME_FORMAT").
std::string EnvVarName(std::string_view prefix, std::string_view flagName);

// When `flag` is still unset and its variable holds a non-empty value, sets
// it as the command line would (a list reads comma-separated values, a
// deprecated flag reports its notice, the flag then counts as set). A value
// that does not parse for the flag's type is ignored: the flag keeps its
// value and stays unset.
void SetFlagFromEnv(FlagSet& flags, const Flag& flag, std::string_view prefix);

// The first pass, before any command runs: every unset flag of the set, in
// the order of the flag names, from its "CORVANESYNC_" variable.
void SetFlagValuesFromEnv(FlagSet& flags);

}  // namespace corvanesync::cli

#include "app/cli/env.h"

#include <cctype>

#include "base/os/platform.h"

namespace corvanesync::cli {

std::string EnvVarName(std::string_view prefix, std::string_view flagName) {
  std::string name(prefix);
  for (char c : flagName) {
    name += (c == '.' || c == '-') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

Status SetFlagFromEnv(FlagSet& flags, const Flag& flag, std::string_view prefix) {
  if (flag.changed) return Ok();
  const std::string name = EnvVarName(prefix, flag.name);
  const auto value = os::LookupEnv(name);
  if (!value || value->empty()) return Ok();
  // Refused as on the command line: a typo must not run with the default.
  CS_CHECK_WRAPF(flags.Set(flag.name, *value), "environment variable {}", name);
  return Ok();
}

Status SetFlagValuesFromEnv(FlagSet& flags) {
  for (const Flag* flag : flags.Sorted()) CS_CHECK(SetFlagFromEnv(flags, *flag, "CORVANESYNC_"));
  return Ok();
}

}  // namespace corvanesync::cli

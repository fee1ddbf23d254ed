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

void SetFlagFromEnv(FlagSet& flags, const Flag& flag, std::string_view prefix) {
  if (flag.changed) return;
  const auto value = os::LookupEnv(EnvVarName(prefix, flag.name));
  if (!value || value->empty()) return;
  // An environment value that does not parse is not an error of this run:
  // the flag keeps its default.
  (void)flags.Set(flag.name, *value);
}

void SetFlagValuesFromEnv(FlagSet& flags) {
  for (const Flag* flag : flags.Sorted()) SetFlagFromEnv(flags, *flag, "CORVANESYNC_");
}

}  // namespace corvanesync::cli

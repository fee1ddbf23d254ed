/*
 * Walks the raw arguments as flags and values and overwrites the chosen values in place.
 */
#include "app/cli/scrub_args.h"

#include <algorithm>
#include <cstring>

namespace corvanesync::cli {
namespace {

// Keeps the length and the terminating null, so the argument still ends where it did.
void Scrub(char* text) { std::memset(text, 'x', std::strlen(text)); }

}  // namespace

void ScrubFlagValues(int argc, char** argv, std::span<const std::string_view> names) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return;
    if (!arg.starts_with("--")) continue;
    const auto eq = arg.find('=');
    // For "--key=v" the '=' is at 5, so 3 characters from position 2 give "key".
    const std::string_view name = arg.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    if (eq != std::string_view::npos) {
      Scrub(argv[i] + eq + 1);
    } else if (i + 1 < argc) {
      // Advancing `i` consumes the value, so a value of "--" is overwritten and does not end the
      // scan.
      Scrub(argv[++i]);
    }
  }
}

}  // namespace corvanesync::cli

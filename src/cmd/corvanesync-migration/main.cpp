#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "internal/version/version.h"

int main(int argc, char** argv) {
  using namespace corvanesync;
  if (argc >= 2 && (std::string_view(argv[1]) == "version" || std::string_view(argv[1]) == "--version")) {
    fmt::print("Version {}, build {}\n", version::Version(), version::Build());
    return 0;
  }
  fmt::print(stderr, "Usage: corvanesync-migration version\n");
  return 2;
}

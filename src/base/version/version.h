// The version and build of this executable, fixed at build time.
#pragma once

#include <string>
#include <string_view>

namespace corvanesync::version {

// A semantic version whose build metadata is "sync" and the embedded sync
// engine's version: "0.1.0+sync0.1.0".
std::string_view Version();
// The commit built (short hash), looked up at every build.
std::string_view Build();

// The version of the embedded sync engine, taken from the build metadata of
// Version(): "1.1.0+sync2.19.4" gives "2.19.4".
std::string ExtractSyncVersion();

// ExtractSyncVersion for a given version text: an empty text and "dev" are
// returned as they are, so is a version without "+sync"; otherwise the
// build metadata (after the first "+") without its leading "sync".
std::string ExtractSyncVersionOf(std::string_view projectVersion);

}  // namespace corvanesync::version

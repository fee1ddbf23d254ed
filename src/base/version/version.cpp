/*
 * Exposes the version and build baked in by macros, and cuts the sync engine's version out of a
 * version text.
 */
#include "base/version/version.h"

#include "build_stamp.h"

#ifndef CORVANESYNC_VERSION
#define CORVANESYNC_VERSION "dev"
#endif

namespace corvanesync::version {

std::string_view Version() { return CORVANESYNC_VERSION; }
std::string_view Build() { return CORVANESYNC_BUILD; }

std::string ExtractSyncVersion() { return ExtractSyncVersionOf(Version()); }

std::string ExtractSyncVersionOf(std::string_view projectVersion) {
  constexpr std::string_view kSync = "sync";
  if (projectVersion.empty() || projectVersion == "dev") return std::string(projectVersion);
  if (projectVersion.find("+sync") == std::string_view::npos) return std::string(projectVersion);
  // For "1.1.0+sync2.19.4" this leaves "sync2.19.4", and the next step leaves "2.19.4". The cut is
  // at the first plus, so "1.0+a+sync2" gives "a+sync2".
  std::string_view metadata = projectVersion.substr(projectVersion.find('+') + 1);
  if (metadata.starts_with(kSync)) metadata.remove_prefix(kSync.size());
  return std::string(metadata);
}

}  // namespace corvanesync::version

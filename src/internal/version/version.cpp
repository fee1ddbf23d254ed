/*
 * Hands out the version and build texts, taken from macros the build may define, else from
 * defaults.
 */
#include "internal/version/version.h"

#ifndef CORVANESYNC_VERSION
#define CORVANESYNC_VERSION "dev"
#endif
#ifndef CORVANESYNC_BUILD
#define CORVANESYNC_BUILD "local"
#endif

namespace corvanesync::version {

std::string_view Version() { return CORVANESYNC_VERSION; }
std::string_view Build() { return CORVANESYNC_BUILD; }

}  // namespace corvanesync::version

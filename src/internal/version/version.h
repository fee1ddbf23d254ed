// The version and build of this executable, fixed at build time.
#pragma once

#include <string_view>

namespace corvanesync::version {

std::string_view Version();
std::string_view Build();

}  // namespace corvanesync::version

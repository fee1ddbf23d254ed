// Endpoint URL helpers shared by the driver, the sync REST client and the
// cluster service.
#pragma once

#include <string>
#include <string_view>

namespace corvanesync::driver::util {

// Replaces every "tcp://" by "http://" and every "ssl://" by "https://",
// scanning once from the left (a replacement is not scanned again). The
// database announces its endpoints with the tcp/ssl schemes.
std::string FixupEndpointURLScheme(std::string_view url);

}  // namespace corvanesync::driver::util

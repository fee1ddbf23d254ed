// The SPDY/3 header-compression dictionary.
#pragma once

#include <span>

namespace corvanesync::tunnel {

// The dictionary's bytes, static for the program's life.
std::span<const unsigned char> HeaderDictionary();

}  // namespace corvanesync::tunnel

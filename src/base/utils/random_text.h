// Random bytes, and random texts drawn from the 62 letters and digits A-Z,
// a-z, 0-9, for identifiers that must not be guessed or repeated (action
// IDs, handshake IDs, tokens, server IDs). The bytes come from the system's
// secure random source.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/errors/error.h"

namespace corvanesync::utils {

// `n` characters, each drawn uniformly. Throws std::runtime_error only when
// the secure random source fails, which leaves nothing safe to go on with.
std::string RandomAlphanumeric(std::size_t n);

// Fills `out` from the secure random source; "RAND_bytes failed" when it
// cannot.
Status RandomBytes(std::span<unsigned char> out);

}  // namespace corvanesync::utils

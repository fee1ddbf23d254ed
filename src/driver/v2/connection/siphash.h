// SipHash-2-4 with a 64-bit output, through OpenSSL 3's EVP_MAC "SIPHASH".
// Safe to call from any thread (each thread keeps its own MAC context).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/errors/error.h"

namespace corvanesync::connection {

using SipKey = std::array<unsigned char, 16>;

// The 8-byte tag read as a little-endian number, as the reference
// implementation's test vectors print it. Fails only when the OpenSSL
// provider lacks SipHash.
Result<uint64_t> SipHash24(const SipKey& key, std::string_view data);

}  // namespace corvanesync::connection

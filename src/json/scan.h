// Word-at-a-time scans of JSON text, shared by the Decoder's inline paths
// and its loops.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace corvanesync::json::detail {

// The bytes of the 16 at `p` that end a plain run of string bytes (where a
// string's text can no longer be copied as it stands: a quote, a
// backslash, a control byte or a byte past ASCII), as a bit mask, bit i for
// p[i].
inline unsigned SpecialMask16(const char* p) {
#ifdef __SSE2__
  // As signed bytes, those past ASCII are below 0x20 too.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
#else
  unsigned mask = 0;
  for (unsigned i = 0; i < 16; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) mask |= 1u << i;
  }
  return mask;
#endif
}

// How many of the 16 bytes at `p` come before the first that ends a plain
// run; 16 when none does.
inline std::size_t PlainPrefix16(const char* p) {
  return static_cast<std::size_t>(std::countr_zero(SpecialMask16(p) | 0x10000u));
}

// The number of up to 8 decimal digits held one per byte in `x` (values
// 0-9), the most significant in the lowest byte.
inline uint64_t EightDigits(uint64_t x) {
  x = x * 10 + (x >> 8);  // pairs of digits in every other byte
  constexpr uint64_t kMask = 0x000000FF000000FFULL;
  constexpr uint64_t kMul1 = 100 + (1000000ULL << 32);
  constexpr uint64_t kMul2 = 1 + (10000ULL << 32);
  return ((((x & kMask) * kMul1) + (((x >> 16) & kMask) * kMul2)) >> 32) & 0xFFFFFFFF;
}

// Reads the decimal digits from `p` (before `end`) into `value` and returns
// the end of them. Stops after the 19th digit: more than 18 do not fit
// `value` in every case, and the caller refuses them.
inline const char* ScanDigits(const char* p, const char* end, uint64_t& value) {
  const char* const start = p;
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    while (end - p >= 8 && p - start < 19) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // Digits become 0-9; in every other byte the high bit ends up set,
      // exact up to the first such byte, which is all that is used.
      const uint64_t x = w ^ 0x3030303030303030ULL;
      const uint64_t other = ((x + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL;
      const int n = other == 0 ? 8 : std::countr_zero(other) / 8;
      if (n == 0) break;
      v = v * kPow10[n] + EightDigits(x << (64 - 8 * n));
      p += n;
      if (n < 8) {
        value = v;
        return p;
      }
    }
  }
  for (; p < end && p - start < 19; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) break;
    v = v * 10 + digit;
  }
  value = v;
  return p;
}

}  // namespace corvanesync::json::detail

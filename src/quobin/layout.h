// Byte-level helpers of the value layout that the reader, the builder and
// the stream reader share. Every read here is bounds-checked by its caller
// or by itself; none touches a byte outside the span it is given.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "quobin/value_type.h"

namespace corvanesync::quobin::layout {

// The little-endian unsigned number in the `width` bytes at `at`; the
// caller has checked that they lie inside `bytes`.
inline uint64_t ReadUInt(std::span<const uint8_t> bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{bytes[at + i]} << (8 * i);
  return v;
}

// Appends the little-endian `width` bytes of v.
template <class Buffer>
void AppendUInt(Buffer& out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<typename Buffer::value_type>(v >> (8 * i)));
}

// Appends the head (and for 127 bytes or more the 8-byte length) of a
// string of `size` bytes: the short form holds up to 126.
template <class Buffer>
void AppendStringHead(Buffer& out, size_t size) {
  if (size <= 126) {
    out.push_back(static_cast<typename Buffer::value_type>(0x40 + size));
    return;
  }
  out.push_back(static_cast<typename Buffer::value_type>(0xbf));
  AppendUInt(out, size, 8);
}

// A compact array (0x13) or object (0x14): no index table, variable-length
// byte length and count.
inline bool IsCompactHead(uint8_t head) { return head == 0x13 || head == 0x14; }

consteval std::array<uint8_t, 256> MakeFixedSizes() {
  std::array<uint8_t, 256> sizes{};
  for (int h : {0x00, 0x01, 0x0a, 0x17, 0x18, 0x19, 0x1a, 0x1e, 0x1f}) sizes[h] = 1;
  for (int h = 0x1b; h <= 0x1d; ++h) sizes[h] = 9;
  for (int h = 0x20; h <= 0x27; ++h) sizes[h] = static_cast<uint8_t>(1 + h - 0x1f);
  for (int h = 0x28; h <= 0x2f; ++h) sizes[h] = static_cast<uint8_t>(1 + h - 0x27);
  for (int h = 0x30; h <= 0x3f; ++h) sizes[h] = 1;
  for (int h = 0x40; h <= 0xbe; ++h) sizes[h] = static_cast<uint8_t>(1 + h - 0x40);
  sizes[0xf0] = 2;
  sizes[0xf1] = 3;
  sizes[0xf2] = 5;
  sizes[0xf3] = 9;
  return sizes;
}

inline constexpr std::array<uint8_t, 256> kFixedSizes = MakeFixedSizes();

// The size of a value whose head alone decides it, or 0 when the size
// depends on a length field (or the head is unassigned).
inline uint8_t FixedSize(uint8_t head) { return kFixedSizes[head]; }

// How a variable-sized head stores its length.
enum class LengthForm : uint8_t {
  kFixed,      // FixedSize gives the size
  kCompound,   // the byte length in `width` bytes at offset 1
  kCompact,    // a forward variable-length byte length at offset 1
  kPrefixed,   // a `width`-byte length L at offset 1; total 1 + width + L
  kUnassigned  // an unassigned head: its size cannot be known
};
struct LengthField {
  LengthForm form;
  uint8_t width;  // of the length field, for kCompound and kPrefixed
};
LengthField LengthFieldOf(uint8_t head);

// The most bytes a variable-length number of 64 bits takes (7 bits each).
inline constexpr size_t kMaxVarLength = 10;

// A forward variable-length number starting at `at`: its value and its
// byte count; nullopt when it runs past `bytes` or past kMaxVarLength bytes.
struct VarNumber {
  uint64_t value;
  size_t length;
};
std::optional<VarNumber> ReadForwardVar(std::span<const uint8_t> bytes, size_t at);
// A backward variable-length number whose last byte is at `last`, read no
// lower than `floor`; nullopt when it would cross `floor` or run past
// kMaxVarLength bytes.
std::optional<VarNumber> ReadBackwardVar(std::span<const uint8_t> bytes, size_t last, size_t floor);
// The bytes a variable-length number needs (1 for 0).
size_t VarLength(uint64_t value);

// The smallest header size of a width-coded compound head (0x02-0x12).
uint8_t MinHeaderSize(uint8_t head);
// The width of a width-coded compound head: 1, 2, 4 or 8.
uint8_t CompoundWidth(uint8_t head);

}  // namespace corvanesync::quobin::layout

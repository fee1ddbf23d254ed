/*
 * Classifies head bytes by how their length is stored and decodes the variable-length numbers used
 * by compact values. LengthFieldOf tries the fixed-size table first, so its range tests concern
 * variable-sized heads alone, and it takes compound widths from CompoundWidth. The functions keep
 * no state.
 */
#include "quobin/layout.h"

#include <array>

namespace corvanesync::quobin::layout {

LengthField LengthFieldOf(uint8_t head) {
  if (FixedSize(head) != 0) return {LengthForm::kFixed, 0};
  if ((head >= 0x02 && head <= 0x09) || (head >= 0x0b && head <= 0x12)) {
    return {LengthForm::kCompound, CompoundWidth(head)};
  }
  if (head == 0x13 || head == 0x14) return {LengthForm::kCompact, 0};
  if (head == 0xbf) return {LengthForm::kPrefixed, 8};
  if (head >= 0xc0 && head <= 0xc7) return {LengthForm::kPrefixed, static_cast<uint8_t>(head - 0xbf)};
  if (head >= 0xc8 && head <= 0xcf) return {LengthForm::kPrefixed, static_cast<uint8_t>(head - 0xc7)};
  if (head >= 0xd0 && head <= 0xd7) return {LengthForm::kPrefixed, static_cast<uint8_t>(head - 0xcf)};
  if (head >= 0xf4) {
    static constexpr std::array<uint8_t, 4> kCustomWidths = {1, 2, 4, 8};
    // Three consecutive heads share a width: 0xf4-0xf6 take 1 byte, 0xf7-0xf9 take 2, 0xfa-0xfc
    // take 4 and 0xfd-0xff take 8.
    return {LengthForm::kPrefixed, kCustomWidths[(head - 0xf4) / 3]};
  }
  return {LengthForm::kUnassigned, 0};
}

std::optional<VarNumber> ReadForwardVar(std::span<const uint8_t> bytes, size_t at) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxVarLength && at + i < bytes.size(); ++i) {
    const uint8_t b = bytes[at + i];
    // The lowest 7 bits come first: b1 02 gives 0x31 + (2 << 7) = 305.
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) return VarNumber{value, i + 1};
  }
  return std::nullopt;
}

std::optional<VarNumber> ReadBackwardVar(std::span<const uint8_t> bytes, size_t last, size_t floor) {
  uint64_t value = 0;
  // i <= last must be tested before last - i, which would otherwise wrap around. Reading 02 ac
  // from its last byte gives 0x2c + (2 << 7) = 300.
  for (size_t i = 0; i < kMaxVarLength && i <= last && last - i >= floor && last - i < bytes.size(); ++i) {
    const uint8_t b = bytes[last - i];
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) return VarNumber{value, i + 1};
  }
  return std::nullopt;
}

size_t VarLength(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

uint8_t MinHeaderSize(uint8_t head) {
  // Per width-coded family, the header sizes for widths 1, 2, 4 and 8: a
  // family without index table stores no count.
  static constexpr std::array<uint8_t, 4> kWithoutTable = {2, 3, 5, 9};
  // Head, length and count take 1 + 2 * width bytes, but at width 8 the count sits at the end of
  // the value, leaving 1 + 8 = 9.
  static constexpr std::array<uint8_t, 4> kWithTable = {3, 5, 9, 9};
  if (head >= 0x02 && head <= 0x05) return kWithoutTable[head - 0x02];
  if (head >= 0x06 && head <= 0x09) return kWithTable[head - 0x06];
  if (head >= 0x0b && head <= 0x0e) return kWithTable[head - 0x0b];
  return kWithTable[head - 0x0f];
}

uint8_t CompoundWidth(uint8_t head) {
  // The head must lie in 0x02-0x09 or 0x0b-0x12; 0x0a would make the shift negative. Head 0x08 is
  // 2 past 0x06, so its width is 1 << 2 = 4.
  const int first = head <= 0x05 ? 0x02 : head <= 0x09 ? 0x06 : head <= 0x0e ? 0x0b : 0x0f;
  return static_cast<uint8_t>(1u << (head - first));
}

}  // namespace corvanesync::quobin::layout

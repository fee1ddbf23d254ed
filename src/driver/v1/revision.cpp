/*
 * Converts revisions to their text and back, and gives the JSON and the binary codec that same
 * conversion. The reverse table is computed from the alphabet at compile time, so the two cannot
 * drift apart.
 */
#include "driver/v1/revision.h"

namespace corvanesync::driver {
namespace {

constexpr std::string_view kRevisionAlphabet = "-_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The digit of every byte; 0 for bytes outside the alphabet.
constexpr std::array<uint8_t, 256> kRevisionDigits = [] {
  std::array<uint8_t, 256> digits{};
  for (size_t i = 0; i < kRevisionAlphabet.size(); ++i) {
    digits[static_cast<uint8_t>(kRevisionAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return digits;
}();

}  // namespace

std::string RevisionText(RevisionUInt64 rev) {
  // Built from the end: 11 digits of 6 bits hold 64 bits.
  char buf[12];
  size_t at = sizeof(buf);
  // For 64 this writes "-" (64 & 63 is 0), then "_" (64 >> 6 is 1), giving "_-"; for 0 it writes
  // nothing.
  for (uint64_t v = rev.value; v != 0; v >>= 6) buf[--at] = kRevisionAlphabet[v & 0x3f];
  return std::string(buf + at, sizeof(buf) - at);
}

RevisionUInt64 ParseRevisionText(std::string_view text) {
  uint64_t v = 0;
  // Unsigned overflow wraps, and the cast keeps the index from going negative where char is
  // signed.
  for (const char c : text) v = v * 64 + kRevisionDigits[static_cast<uint8_t>(c)];
  return RevisionUInt64{v};
}

}  // namespace corvanesync::driver

namespace corvanesync::json {

Status Codec<driver::RevisionUInt64>::Encode(Writer& w, const driver::RevisionUInt64& v) {
  w.String(driver::RevisionText(v));
  return Ok();
}

Status Codec<driver::RevisionUInt64>::Decode(Decoder& d, driver::RevisionUInt64& v) {
  // Taken before anything is consumed, so a type error points at the start of the value.
  const std::size_t at = d.InputOffset();
  const ValueKind kind = CS_TRY(d.PeekKind());
  if (kind != ValueKind::kString) {
    const std::string raw(CS_TRY(d.ReadRaw()));
    return Fail(d.TypeError(raw, kTypeName, at));
  }
  std::string text;
  CS_CHECK(d.ReadString(text));
  v = driver::ParseRevisionText(text);
  return Ok();
}

}  // namespace corvanesync::json

namespace corvanesync::quobin {

Status Codec<driver::RevisionUInt64>::Encode(Builder& b, const driver::RevisionUInt64& v) {
  return b.AddValue(NewStringValue(driver::RevisionText(v)));
}

Status Codec<driver::RevisionUInt64>::Decode(const Slice& s, driver::RevisionUInt64& v) {
  const std::string text = CS_TRY(s.GetString());
  v = driver::ParseRevisionText(text);
  return Ok();
}

}  // namespace corvanesync::quobin

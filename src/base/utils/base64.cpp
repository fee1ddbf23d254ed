/*
 * Converts bytes to base64 text and back by table lookup, in two alphabets that differ only in
 * their last two characters. Both encoders share one loop, which takes the alphabet and the
 * padding choice as arguments. The decoders look characters up in reverse tables built at compile
 * time. Decode gathers groups of four and reports where the text went wrong, while DecodeURL runs
 * a bit buffer over the text and returns nothing on failure.
 */
#include "base/utils/base64.h"

#include <array>
#include <cstdint>

namespace corvanesync::base64 {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

// Maps each byte value to its place in the alphabet, 0 to 63, or to -1 when it is not there. The
// index goes through unsigned char because a plain char may be negative.
constexpr Table Reverse(std::string_view alphabet) {
  Table t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdValues = Reverse(kStd);
constexpr Table kURLValues = Reverse(kURL);

// Full groups of three bytes, then the tail of one or two bytes with or
// without padding.
void AppendWith(std::string& out, std::string_view in, std::string_view alphabet, bool pad) {
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t i) { return uint32_t{static_cast<unsigned char>(in[i])}; };
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i == in.size()) return;
  const bool two = i + 1 < in.size();
  // A missing second byte counts as zero bits: "f" (0x66) gives n = 0x660000, so the sextets are
  // 25 and 32, "Zg".
  const uint32_t n = (byte(i) << 16) | (two ? byte(i + 1) << 8 : 0);
  out += alphabet[n >> 18];
  out += alphabet[(n >> 12) & 63];
  if (two) out += alphabet[(n >> 6) & 63];
  if (pad) out.append(two ? 1 : 2, '=');
}

}  // namespace

void Append(std::string& out, std::string_view bytes) { AppendWith(out, bytes, kStd, true); }

std::string Encode(std::string_view bytes) {
  std::string out;
  Append(out, bytes);
  return out;
}

std::string EncodeURL(std::string_view bytes) {
  std::string out;
  AppendWith(out, bytes, kURL, false);
  return out;
}

// On failure `out` keeps the groups decoded so far; on success `bad` is left untouched.
bool Decode(std::string_view text, std::string& out, std::size_t& bad) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int sextets = 0;  // in the current group of four
  int pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Padding may only fill the last one or two places of the last group.
    if (c == '=' && sextets >= 2) {
      ++pad;
      ++sextets;
    } else {
      // A '=' in the first two places of a group also lands here and is refused, as the table
      // holds -1 for it.
      const int v = kStdValues[static_cast<unsigned char>(c)];
      if (v < 0 || pad > 0) {
        bad = i;
        return false;
      }
      acc = (acc << 6) | static_cast<uint32_t>(v);
      ++sextets;
    }
    if (sextets < 4) continue;
    // Moves a padded group up to its full 24 bits: "Zg==" leaves 0x660, and a shift by 12 makes it
    // 0x660000, whose top byte is 'f'.
    acc <<= 6 * pad;
    out += static_cast<char>(acc >> 16);
    if (pad < 2) out += static_cast<char>(acc >> 8);
    if (pad < 1) out += static_cast<char>(acc);
    acc = 0;
    sextets = 0;
    if (pad > 0) {
      // Nothing but line breaks may follow the padded group.
      for (std::size_t j = i + 1; j < text.size(); ++j) {
        if (text[j] != '\r' && text[j] != '\n') {
          bad = j;
          return false;
        }
      }
      return true;
    }
  }
  if (sextets != 0) {
    bad = text.size();
    return false;
  }
  return true;
}

std::optional<std::string> DecodeURL(std::string_view text) {
  // One character over a multiple of four carries six bits, too few for a byte. The check at the
  // end would miss this for "A", whose bits are all zero.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = kURLValues[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace corvanesync::base64

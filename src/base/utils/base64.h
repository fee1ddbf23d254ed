// Base64 in its two forms this system meets: the standard alphabet with
// padding (HTTP Basic authorization, byte fields of wire records, client
// cache keys) and the URL alphabet without padding (JWT segments). Decoding
// is strict in both, so that two different texts never decode to the same
// bytes. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvanesync::base64 {

// Appends the padded standard-alphabet encoding of `bytes` to `out`.
void Append(std::string& out, std::string_view bytes);
std::string Encode(std::string_view bytes);

// The unpadded URL-alphabet encoding of `bytes`.
std::string EncodeURL(std::string_view bytes);

// Decodes padded standard base64 into `out`. Line breaks are skipped, as
// MIME-wrapped text has them. False when the text is not valid; `bad` is
// then the offset of the first offending byte (the text's length when it
// ends short of a full group).
bool Decode(std::string_view text, std::string& out, std::size_t& bad);

// Decodes unpadded URL-alphabet base64; nothing when `text` holds padding,
// other characters or non-zero left-over bits.
std::optional<std::string> DecodeURL(std::string_view text);

}  // namespace corvanesync::base64

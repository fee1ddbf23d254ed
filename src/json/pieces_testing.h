// For the decoder's tests: input handed out a few bytes at a time.
#pragma once

#include <algorithm>
#include <span>
#include <string>

#include "json/decoder.h"

namespace corvanesync::json {

// Hands out `text` `piece` bytes at a time.
inline ReadFunc Pieces(std::string text, std::size_t piece) {
  return [text = std::move(text), piece, at = std::size_t{0}](std::span<char> buf) mutable -> Result<std::size_t> {
    const std::size_t n = std::min({piece, buf.size(), text.size() - at});
    std::copy_n(text.data() + at, n, buf.data());
    at += n;
    return n;
  };
}

}  // namespace corvanesync::json

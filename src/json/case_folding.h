// Unicode simple case folding, for matching record keys without regard to
// case: two texts are equal under folding when, character by character,
// their foldings are equal (so "K", "k" and the Kelvin sign U+212A agree,
// and so do "σ", "ς" and "Σ"). The table comes from Unicode's case folding
// data (scripts/gen-case-folding). Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace corvanesync::json {

// The simple case folding of `c`: its C or S mapping, else `c` itself.
char32_t SimpleFold(char32_t c);

// `a` and `b` decoded as UTF-8 (an invalid byte reads as U+FFFD) have the
// same number of characters and equal foldings at each position.
bool UnicodeEqualFold(std::string_view a, std::string_view b);

}  // namespace corvanesync::json

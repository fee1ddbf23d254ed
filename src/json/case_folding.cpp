/*
 * Folds one character at a time through a sorted compile-time table, and compares two UTF-8 texts
 * by stepping through both in parallel.
 */
#include "json/case_folding.h"

#include <algorithm>
#include <iterator>

#include "base/utils/utf8.h"

namespace corvanesync::json {

namespace {

struct Folding {
  char32_t from;
  char32_t to;
};

constexpr Folding kFoldings[] = {
#include "json/case_folding_table.inc"
};

// The binary search in SimpleFold needs this order.
static_assert(std::ranges::is_sorted(kFoldings, {}, &Folding::from));

}  // namespace

char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  const auto* it = std::ranges::lower_bound(kFoldings, c, {}, &Folding::from);
  // The search stops at the first entry not below c, which may be for a different character.
  return it != std::end(kFoldings) && it->from == c ? it->to : c;
}

bool UnicodeEqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const utf8::Decoded x = utf8::Decode(a.substr(i));
    const utf8::Decoded y = utf8::Decode(b.substr(j));
    if (x.rune != y.rune && SimpleFold(x.rune) != SimpleFold(y.rune)) return false;
    // The sizes can differ for equal characters: k takes one byte, the Kelvin sign three.
    i += x.size;
    j += y.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace corvanesync::json

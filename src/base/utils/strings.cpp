/*
 * Trims, compares and splits text held in string views. HasPrefixFold relies on EqualFold, which
 * folds each byte with LowerAscii; the views that TrimSpace and Split return share the caller's
 * storage and must not outlive it.
 */
#include "base/utils/strings.h"

#include <algorithm>

#include <openssl/crypto.h>

namespace corvanesync::utils {
namespace {

// Unlike std::tolower, this does not depend on the locale and accepts negative char values.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  // For "  a b\t" begin is 2 and the last kept index is 4, so the length is 4 - 2 + 1 = 3.
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  // A separator at the very end sets start to s.size(); find then fails and substr gives the final
  // empty part.
  for (size_t start = 0;;) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal sizes return at once, which also keeps CRYPTO_memcmp from reading past the shorter
  // text; for equal sizes it has no early exit.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvanesync::utils

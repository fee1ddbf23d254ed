// Small text helpers shared by every package: trimming, ASCII
// case-insensitive comparison and splitting. They work on bytes and never
// allocate unless they return a container; protocol tokens (header names,
// "bearer", level names) are ASCII, so ASCII folding is what they need.
#pragma once

#include <string_view>
#include <vector>

namespace corvanesync::utils {

// `s` without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimSpace(std::string_view s);

// Equality ignoring the case of ASCII letters; other bytes compare exactly.
bool EqualFold(std::string_view a, std::string_view b);

// Whether `s` starts with `prefix`, ignoring the case of ASCII letters.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// The parts of `s` between the separators, empty parts included: "a//b"
// gives {"a", "", "b"}, "" gives {""}. The views point into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep);

// Equality in a time that depends only on the lengths, so that a caller
// cannot find a secret (a token) byte by byte.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace corvanesync::utils

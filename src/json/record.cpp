/*
 * Builds the ordered field list of a record and matches incoming keys against field names.
 * Discover walks embedded records one depth per pass: the expand callbacks report fields through
 * AddField and queue embedded types for the next pass, while the counts in Discovery reveal a type
 * reached twice at one depth. Sorting then groups equal names, at most one field per name
 * survives, and the survivors return to declaration order. For matching, FoldKindOf picks a
 * comparison from the name and EqualFold runs it on a key.
 */
#include "json/record.h"

#include <algorithm>

#include "base/utils/strings.h"
#include "base/utils/utf8.h"
#include "json/case_folding.h"

namespace corvanesync::json {

namespace {

constexpr std::string_view kTagPunctuation = "!#$%&()*+-./:<=>?@[]^_{|}~ ";

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsLatin1Letter(char32_t c) {
  if (c < 0x80) return IsAsciiLetter(static_cast<unsigned char>(c));
  // ª, µ, º and the accented letters; × and ÷ are not letters.
  return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7);
}

// Clearing bit 0x20 maps a to A but also { to [, so the name must consist of ASCII letters. The
// key may hold anything, since no byte but a letter masks to A..Z.
bool SimpleLetterEqualFold(std::string_view s, std::string_view t) {
  if (s.size() != t.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xDF) != (static_cast<unsigned char>(t[i]) & 0xDF)) return false;
  }
  return true;
}

// Needs an ASCII name. The key has its own index because U+017F takes two bytes and U+212A three,
// so sizes can't be compared up front: Kind matches a six-byte key that begins with the Kelvin
// sign.
bool EqualFoldRight(std::string_view s, std::string_view t) {
  std::size_t j = 0;
  for (const char sc : s) {
    if (j >= t.size()) return false;
    const auto a = static_cast<unsigned char>(sc);
    const auto b = static_cast<unsigned char>(t[j]);
    if (b < 0x80) {
      if (a != b && !(IsAsciiLetter(a) && (a & 0xDF) == (b & 0xDF))) return false;
      ++j;
      continue;
    }
    const utf8::Decoded d = utf8::Decode(t.substr(j));
    switch (a) {
      case 's':
      case 'S':
        if (d.rune != 0x17F) return false;
        break;
      case 'k':
      case 'K':
        if (d.rune != 0x212A) return false;
        break;
      default:
        return false;
    }
    j += d.size;
  }
  return j == t.size();
}

bool PathLess(const std::vector<int>& a, const std::vector<int>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

bool IsValidTag(std::string_view name) {
  if (name.empty()) return false;
  std::size_t i = 0;
  while (i < name.size()) {
    const utf8::Decoded d = utf8::Decode(name.substr(i));
    if (!d.valid) return false;
    i += d.size;
    const char32_t c = d.rune;
    if (c < 0x80 && kTagPunctuation.find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (c >= '0' && c <= '9') continue;
    if (c <= 0xFF ? IsLatin1Letter(c) : true) continue;
    return false;
  }
  return true;
}

FoldKind FoldKindOf(std::string_view name) {
  bool nonLetter = false;
  bool special = false;
  for (const char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) return FoldKind::kUnicode;
    const unsigned char upper = b & 0xDF;
    if (upper < 'A' || upper > 'Z') {
      nonLetter = true;
    } else if (upper == 'K' || upper == 'S') {
      special = true;
    }
  }
  // Tested before nonLetter, as EqualFoldRight also handles other characters: task_id has an s, a
  // k and an underscore and must get kRight.
  if (special) return FoldKind::kRight;
  if (nonLetter) return FoldKind::kAscii;
  return FoldKind::kSimpleLetter;
}

// kind must come from FoldKindOf on this same name: kSimpleLetter applied to a[ would accept the
// key a{.
bool EqualFold(FoldKind kind, std::string_view name, std::string_view key) {
  switch (kind) {
    case FoldKind::kSimpleLetter:
      return SimpleLetterEqualFold(name, key);
    case FoldKind::kAscii:
      return utils::EqualFold(name, key);
    case FoldKind::kRight:
      return EqualFoldRight(name, key);
    case FoldKind::kUnicode:
      return UnicodeEqualFold(name, key);
  }
  return false;
}

namespace detail {

int Discovery::PreviousCount(const void* type) const {
  for (const auto& [t, n] : previousCount) {
    if (t == type) return n;
  }
  return 0;
}

// A count of 1 makes Expand queue the type; later sightings just raise the count, which AddField
// reads one pass later through PreviousCount.
int Discovery::CountNext(const void* type) {
  for (auto& [t, n] : currentCount) {
    if (t == type) return ++n;
  }
  currentCount.emplace_back(type, 1);
  return 1;
}

bool Discovery::Visit(const void* type) {
  if (std::find(visited.begin(), visited.end(), type) != visited.end()) return false;
  visited.push_back(type);
  return true;
}

void Discovery::AddField(const Pending& at, std::string_view declName, std::string_view key, unsigned opts,
                         bool quotable, int position, PathStep step, std::size_t slot) {
  const bool tagged = IsValidTag(key);
  FieldInfo f;
  f.name = std::string(tagged ? key : declName);
  f.tagged = tagged;
  f.index = at.index;
  f.index.push_back(position);
  f.omitEmpty = (opts & options::omitempty) != 0;
  f.quoted = (opts & options::quoted) != 0 && quotable;
  f.steps = at.steps;
  f.steps.push_back(step);
  f.slot = slot;
  found.push_back(f);
  // The type was reached through two embeddings at the same depth: a second
  // copy makes its fields conflict, as both embeddings would supply them.
  if (PreviousCount(at.type) > 1) found.push_back(std::move(f));
}

std::vector<FieldInfo> Discover(Pending root, void* entries) {
  Discovery d;
  d.next.push_back(std::move(root));
  while (!d.next.empty()) {
    // Moved out first because expand appends to d.next while this depth is being walked.
    std::vector<Pending> current = std::move(d.next);
    d.next.clear();
    // currentCount was filled while the depth above expanded, so it describes the types about to
    // be visited now. If two embedded records both embed Leaf, its count is 2 and its fields are
    // added twice.
    d.previousCount = std::move(d.currentCount);
    d.currentCount.clear();
    for (const Pending& p : current) {
      if (!d.Visit(p.type)) continue;
      p.expand(d, p, entries);
    }
  }

  std::vector<FieldInfo>& all = d.found;
  std::stable_sort(all.begin(), all.end(), [](const FieldInfo& a, const FieldInfo& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.index.size() != b.index.size()) return a.index.size() < b.index.size();
    if (a.tagged != b.tagged) return a.tagged;
    return PathLess(a.index, b.index);
  });

  std::vector<FieldInfo> kept;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t end = i + 1;
    while (end < all.size() && all[end].name == all[i].name) ++end;
    if (end - i == 1) {
      kept.push_back(std::move(all[i]));
    } else {
      // Only the shallowest fields of the run compete.
      std::size_t shallow = i + 1;
      while (shallow < end && all[shallow].index.size() == all[i].index.size()) ++shallow;
      // Two untagged fields at paths [0,0] and [1,0] give a tagged count of zero and a run of two,
      // so the name is dropped; if one were tagged, that one would be kept.
      std::size_t taggedCount = 0;
      for (std::size_t k = i; k < shallow; ++k) taggedCount += all[k].tagged ? 1 : 0;
      // Sorted tagged-first, so a single tagged field is the run's first.
      if (taggedCount == 1 || (taggedCount == 0 && shallow - i == 1)) kept.push_back(std::move(all[i]));
    }
    // Deeper fields are skipped too, so a dropped name doesn't fall back to them.
    i = end;
  }
  // Sorting by name served just the grouping. Paths compare position by position, so the order
  // [0], [1,0], [2] puts promoted fields where their record stands.
  std::sort(kept.begin(), kept.end(),
            [](const FieldInfo& a, const FieldInfo& b) { return PathLess(a.index, b.index); });
  return kept;
}

}  // namespace detail

}  // namespace corvanesync::json

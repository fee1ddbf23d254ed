/*
 * Registering a flag pairs it with a closure that parses text and writes straight into a variable
 * the caller owns, so that variable must outlive the flag. Set looks the flag up, runs its closure
 * and only then marks it as given. Sets hold shared pointers, so a flag merged into a second set
 * keeps one mark and one parser state wherever it is reached. The help is built from the same
 * records, sorted by name.
 */
#include "app/cli/flags.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "base/utils/strings.h"

namespace corvanesync::cli {
namespace {

// Compares whole spellings, case included: "True" passes, while "tRUE" and "yes" fail.
Result<bool> ParseBool(std::string_view text) {
  constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(kTrue, text) != kTrue.end()) return true;
  if (std::ranges::find(kFalse, text) != kFalse.end()) return false;
  return Fail(errors::Newf("\"{}\" is not a boolean", text));
}

// Decimal with an optional sign, within the int range.
Result<int> ParseInt(std::string_view text) {
  // from_chars takes no leading '+', which a command line may carry.
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  int value = 0;
  // from_chars stops at the first character it cannot use and still reports success, so `end` has
  // to be checked too: "12a" yields 12 with `end` on the 'a' and is refused below.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail(errors::Newf("\"{}\" is out of range", text));
  // The sign comparison catches "+-1": with the plus removed it would read as -1, but the original
  // text does not start with '-'. A lone "+" leaves no digits and fails through `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.starts_with('-') != text.starts_with('-')) {
    return Fail(errors::Newf("\"{}\" is not an integer", text));
  }
  return value;
}

}  // namespace

// A false default is stored as an empty default text, so the help mentions a default only when it
// is true.
void FlagSet::Bool(std::string name, bool& target, bool defaultValue, std::string usage) {
  target = defaultValue;
  Add(std::make_shared<Flag>(Flag{.name = std::move(name),
                                  .usage = std::move(usage),
                                  .type = FlagType::kBool,
                                  .defaultText = defaultValue ? "true" : "",
                                  .parse = [&target](std::string_view value) -> Status {
                                    // CS_TRY leaves the closure before the assignment when parsing
                                    // fails, so the setting keeps its earlier value.
                                    target = CS_TRY(ParseBool(value));
                                    return Ok();
                                  }}));
}

void FlagSet::String(std::string name, std::string& target, std::string defaultValue, std::string usage) {
  target = defaultValue;
  Add(std::make_shared<Flag>(Flag{.name = std::move(name),
                                  .usage = std::move(usage),
                                  .type = FlagType::kString,
                                  .defaultText = std::move(defaultValue),
                                  .parse = [&target](std::string_view value) -> Status {
                                    target = value;
                                    return Ok();
                                  }}));
}

// The setting receives its default at registration, before any parsing. A default of 0 is left out
// of the help; 8629 appears as "(default 8629)".
void FlagSet::Int(std::string name, int& target, int defaultValue, std::string usage) {
  target = defaultValue;
  Add(std::make_shared<Flag>(Flag{.name = std::move(name),
                                  .usage = std::move(usage),
                                  .type = FlagType::kInt,
                                  .defaultText = defaultValue == 0 ? "" : std::to_string(defaultValue),
                                  .parse = [&target](std::string_view value) -> Status {
                                    target = CS_TRY(ParseInt(value));
                                    return Ok();
                                  }}));
}

// The list is emptied at registration; a caller that wants default entries has to fill it
// afterwards.
void FlagSet::StringList(std::string name, std::vector<std::string>& target, std::string usage) {
  target.clear();
  Add(std::make_shared<Flag>(Flag{.name = std::move(name),
                                  .usage = std::move(usage),
                                  .type = FlagType::kStringList,
                                  .parse = [&target, replaced = false](std::string_view value) mutable -> Status {
                                    // `replaced` lives in the closure and survives between calls.
                                    // With a default of x, setting "a,b" clears the x and gives a,
                                    // b; setting "c" next gives a, b, c.
                                    if (!replaced) target.clear();
                                    replaced = true;
                                    for (auto part : utils::Split(value, ',')) target.emplace_back(part);
                                    return Ok();
                                  }}));
}

// Has to follow the flag's registration: a name not found is silently ignored. The notice goes on
// the shared flag, so other sets holding it see it too.
void FlagSet::MarkDeprecated(std::string_view name, std::string notice) {
  if (Flag* flag = Lookup(name)) flag->deprecated = std::move(notice);
}

void FlagSet::Add(std::shared_ptr<Flag> flag) { flags_.push_back(std::move(flag)); }

void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& flag : other.flags_) {
    // An existing name wins, which lets the set merged first shadow later ones. The pointer is
    // copied, not the flag, so setting it through either set marks it in both.
    if (Lookup(flag->name) == nullptr) flags_.push_back(flag);
  }
}

Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = std::ranges::find_if(flags_, [&](const auto& f) { return f->name == name; });
  return it == flags_.end() ? nullptr : it->get();
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) return Fail(errors::Newf("unknown flag: --{}", name));
  CS_CHECK_WRAPF(flag->parse(value), "invalid argument \"{}\" for \"--{}\" flag", value, name);
  // Reached only after a successful parse, so a refused value leaves the flag unset and prints no
  // deprecation notice.
  flag->changed = true;
  if (!flag->deprecated.empty())
    fmt::print(stderr, "Flag --{} has been deprecated, {}\n", flag->name, flag->deprecated);
  return Ok();
}

// The pointers are borrowed: they stay valid only while some set still holds the flags.
std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> sorted;
  for (const auto& flag : flags_) sorted.push_back(flag.get());
  std::ranges::sort(sorted, {}, &Flag::name);
  return sorted;
}

std::string FlagSet::Usages() const {
  std::vector<std::pair<std::string, std::string>> lines;
  // The lines are collected first because the column width is known only after the longest left
  // part has been seen.
  size_t width = 0;
  for (const Flag* flag : Sorted()) {
    if (!flag->deprecated.empty()) continue;
    std::string left = "      --" + flag->name;
    if (flag->type == FlagType::kString) left += " string";
    if (flag->type == FlagType::kStringList) left += " strings";
    if (flag->type == FlagType::kInt) left += " int";
    std::string right = flag->usage;
    if (!flag->defaultText.empty()) {
      right += flag->type == FlagType::kString ? fmt::format(" (default \"{}\")", flag->defaultText)
                                               : fmt::format(" (default {})", flag->defaultText);
    }
    // Has to come before the move below, which takes the text out of `left`.
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  // Pads to the widest left part plus three spaces: beside a 29-character entry, a 19-character
  // one gets 10 more.
  for (const auto& [left, right] : lines) out += fmt::format("{:<{}}   {}\n", left, width, right);
  return out;
}

}  // namespace corvanesync::cli

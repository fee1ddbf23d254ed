// Typed command-line flags and the sets that hold them.
//
// A flag writes a setting that the command owns (bound by reference when the
// flag is registered) and keeps its own mark of having been set. Two flags
// may write the same setting (a deprecated name and its successor); each
// still has its own mark, so a rule that asks "was this flag given?" looks at
// the flag, never at the setting.
//
// Not thread-safe: flags are registered at program start and set while the
// command line is parsed, both on the main thread before any command runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace corvanesync::cli {

enum class FlagType { kBool, kString, kStringList, kInt };

struct Flag {
  std::string name = {};  // without the leading "--"
  std::string usage = {};
  FlagType type = FlagType::kString;
  std::string defaultText = {};  // shown in the help; empty shows no default
  // Non-empty for a deprecated flag: hidden from the help, and this text is
  // reported whenever the flag is set.
  std::string deprecated = {};
  bool changed = false;  // set from the command line or the environment
  // Parses `value` and writes the setting; fails, writing nothing, when the
  // value does not parse for the flag's type.
  std::function<Status(std::string_view value)> parse = {};
};

// The flags of one command (its own, or its persistent ones), in the order
// of registration. Sets share flags by pointer: the complete set of a
// command holds the same flags as the sets of the commands they came from.
class FlagSet {
 public:
  // A bool given without a value is true; values parse as "1", "t", "T",
  // "true", "TRUE", "True" and "0", "f", "F", "false", "FALSE", "False".
  void Bool(std::string name, bool& target, bool defaultValue, std::string usage);
  void String(std::string name, std::string& target, std::string defaultValue, std::string usage);
  // A decimal integer with an optional sign; anything else, or a value out
  // of the int range, does not parse.
  void Int(std::string name, int& target, int defaultValue, std::string usage);
  // Comma-separated values; the first setting replaces the default, every
  // later one appends, so repeated flags accumulate in their order.
  void StringList(std::string name, std::vector<std::string>& target, std::string usage);
  // Marks a registered flag deprecated with the given notice.
  void MarkDeprecated(std::string_view name, std::string notice);

  void Add(std::shared_ptr<Flag> flag);
  // Adds the flags of `other` whose names this set does not hold yet.
  void AddFlagSet(const FlagSet& other);

  // nullptr when the set holds no flag of that name.
  Flag* Lookup(std::string_view name) const;

  // Sets the flag as the command line does: parses the value, marks the flag
  // set and reports a deprecated flag's notice on standard error. Fails for
  // an unknown flag or a value that does not parse ("invalid argument ...").
  Status Set(std::string_view name, std::string_view value);

  // In the order of registration.
  const std::vector<std::shared_ptr<Flag>>& InOrder() const { return flags_; }
  // Sorted by name.
  std::vector<Flag*> Sorted() const;

  // The help lines of the visible flags, sorted by name.
  std::string Usages() const;

 private:
  std::vector<std::shared_ptr<Flag>> flags_;
};

}  // namespace corvanesync::cli

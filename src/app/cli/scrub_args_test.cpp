/*
 * Runs whole argument lists through the scrubber and compares every argument, so changes to
 * neighbouring ones show up as well.
 */
#include "app/cli/scrub_args.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanesync::cli {
namespace {

TEST(ScrubFlagValues, OverwritesTheNamedFlagsValuesInPlace) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> scrubbed;
  };
  // The cases include an empty value, a named flag with nothing after it, a longer name sharing
  // the prefix, and a single dash.
  const std::vector<Case> cases = {
      {{"prog", "status", "--secret=abc", "--key", "k"}, {"prog", "status", "--secret=xxx", "--key", "k"}},
      {{"prog", "--secret", "abcd", "--other", "v"}, {"prog", "--secret", "xxxx", "--other", "v"}},
      {{"prog", "--old-secret=", "--secret"}, {"prog", "--old-secret=", "--secret"}},
      {{"prog", "--", "--secret=abc"}, {"prog", "--", "--secret=abc"}},
      {{"prog", "--secretive=abc", "-secret=abc"}, {"prog", "--secretive=abc", "-secret=abc"}},
  };
  const std::string_view names[] = {"secret", "old-secret"};
  // Copied because the scrubber writes into the strings.
  for (auto c : cases) {
    std::vector<char*> argv;
    // The pointers reach into the strings' own buffers, so `c.args` must not change size before
    // the comparison.
    for (auto& a : c.args) argv.push_back(a.data());
    ScrubFlagValues(static_cast<int>(argv.size()), argv.data(), names);
    EXPECT_EQ(c.args, c.scrubbed);
  }
}

}  // namespace
}  // namespace corvanesync::cli

// Integer flags: what parses, what is refused, and how the help shows them.
#include "app/cli/flags.h"

#include <string>

#include <gtest/gtest.h>

namespace corvanesync::cli {
namespace {

TEST(IntFlag, ParsesDecimalIntegersAndRefusesTheRestWithoutWriting) {
  struct Case {
    std::string value;
    bool ok;
    int want;
  };
  // Both sides of the upper int limit are covered, then text that from_chars would accept in part
  // ("12a", "1.5", "0x10") and the sign cases handled separately from it.
  const Case cases[] = {
      {"8629", true, 8629},
      {"0", true, 0},
      {"-1", true, -1},
      {"+16", true, 16},
      {"2147483647", true, 2147483647},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"", false, 0},
      {"12a", false, 0},
      {" 12", false, 0},
      {"1.5", false, 0},
      {"0x10", false, 0},
      {"+", false, 0},
      {"+-1", false, 0},
  };
  for (const auto& c : cases) {
    // A new set for each case, so the mark of an earlier success cannot carry over.
    FlagSet flags;
    // Starts at 0, unlike the default, so finding 8629 after a refusal also shows that
    // registration wrote the default.
    int port = 0;
    flags.Int("agent.master-port", port, 8629, "The port");
    auto st = flags.Set("agent.master-port", c.value);
    EXPECT_EQ(st.has_value(), c.ok) << "value \"" << c.value << "\"";
    EXPECT_EQ(port, c.ok ? c.want : 8629) << "value \"" << c.value << "\"";
    // For the value 8629, equal to the default, this mark is what tells a set flag from an
    // untouched one.
    EXPECT_EQ(flags.Lookup("agent.master-port")->changed, c.ok) << "value \"" << c.value << "\"";
    if (!c.ok) {
      EXPECT_NE(st.error().Message().find("invalid argument \"" + c.value + "\" for \"--agent.master-port\" flag"),
                std::string::npos)
          << st.error().Message();
    }
  }
}

TEST(IntFlag, HelpShowsTheTypeAndANonZeroDefault) {
  FlagSet flags;
  int port = 0;
  int tasks = 0;
  flags.Int("agent.master-port", port, 8629, "The port.");
  // The zero default must leave no "(default ...)" text, and the shorter name shows the padding.
  flags.Int("retries", tasks, 0, "Retries.");
  EXPECT_EQ(port, 8629);
  EXPECT_EQ(flags.Usages(),
            "      --agent.master-port int   The port. (default 8629)\n"
            "      --retries int             Retries.\n");
}

}  // namespace
}  // namespace corvanesync::cli

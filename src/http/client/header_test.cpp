/*
 * Runs one Header through adding, looking up, replacing and deleting fields, to show that names
 * match without regard to case while each stored field keeps a spelling it was given.
 */
#include "http/client/header.h"

#include <gtest/gtest.h>

namespace corvanesync::http {
namespace {

TEST(Header, LookupsIgnoreCaseAndNamesKeepTheirSpelling) {
  Header h{{"Content-Type", "a"}, {"x-corvane-trx-id", "1"}};
  h.Add("X-Corvane-Trx-Id", "2");
  EXPECT_EQ(h.Get("content-type"), "a");
  EXPECT_EQ(h.Get("X-CORVANE-TRX-ID"), "1");
  EXPECT_EQ(h.Values("x-corvane-trx-id"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(h.Has("CONTENT-TYPE"));
  EXPECT_EQ(h.Get("missing"), "");

  h.Set("X-CORVANE-TRX-ID", "3");
  EXPECT_EQ(h.Values("x-corvane-trx-id"), std::vector<std::string>{"3"});
  h.Del("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  // Two fields carried this name before Set and one is left, under the spelling passed to Set, not
  // the spelling that was stored first.
  ASSERT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Fields()[0].first, "X-CORVANE-TRX-ID");
}

}  // namespace
}  // namespace corvanesync::http

/*
 * Round-trips a record holding an optional nested record: Marshal must give one exact text, and
 * Unmarshal of that text must restore every member.
 */
#include "pkg/json/codec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/json/errors.h"

namespace corvanesync::json {
namespace {

struct Bar {
  std::string name;
};
CS_RECORD(Bar, CS_FIELD(name, "name"))

struct Foo {
  std::string id;
  int64_t count = 0;
  std::optional<Bar> bar;
};
CS_RECORD(Foo, CS_FIELD(id, "id"), CS_FIELD(count, "count", omitempty), CS_FIELD(bar, "bar"))

TEST(Codec, SmokeRoundTrip) {
  Foo f{"a<b", 3, Bar{"x"}};
  auto text = Marshal(f);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, R"({"id":"a\u003cb","count":3,"bar":{"name":"x"}})");
  Foo g;
  auto st = Unmarshal(*text, g);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(g.id, "a<b");
  EXPECT_EQ(g.count, 3);
  ASSERT_TRUE(g.bar);
  EXPECT_EQ(g.bar->name, "x");
}

}  // namespace
}  // namespace corvanesync::json

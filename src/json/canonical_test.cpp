/*
 * Compares the canonical text with expected literals: number forms, string escapes and member
 * order. Generic values go through a helper that turns an encoding error into a test failure. The
 * record case also runs plain Marshal on the same value, to show that only generic integers come
 * out differently.
 */
#include "json/canonical.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvanesync::json {
namespace {

using Json = nlohmann::json;

struct CanonicalRecord {
  // This is 2^53 + 1, which no double holds, so its last digit tells an exact integer from one
  // rounded to a double.
  int64_t zebra = 9007199254740993;
  Json extra;
  std::string alpha;
};
CS_RECORD(CanonicalRecord, CS_FIELD(zebra, "zebra"), CS_FIELD(extra, "extra"), CS_FIELD(alpha, "alpha"))

std::string Canonical(const Json& v) {
  auto text = CanonicalMarshal(v);
  // Not fatal: a failed case yields the empty text and the remaining cases still run.
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

TEST(CanonicalMarshal, NumbersInTheEcmaScriptForm) {
  struct Case {
    Json value;
    std::string text;
  };
  const Case cases[] = {
      {Json(1), "1"},
      {Json(1.0), "1"},
      {Json(1.5), "1.5"},
      {Json(-2.25), "-2.25"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e-7), "1e-7"},
      {Json(0.000001), "0.000001"},
      {Json(0.1), "0.1"},
      {Json(123456789012), "123456789012"},
      // Held as a double, an integer beyond 2^53 is rounded.
      {Json(int64_t{9007199254740993}), "9007199254740992"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709552000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Canonical(c.value), c.text) << c.value.dump();
}

TEST(CanonicalMarshal, EscapesAndInvalidBytes) {
  // The NUL is appended as a char, since a literal converted to std::string would end at it.
  const std::string in = std::string("q\" b\\ n\n r\r t\t bs\b nul") + '\0' + " <>& \u2028\u2029 bad\xff end";
  EXPECT_EQ(Canonical(Json(in)),
            R"("q\" b\\ n\n r\r t\t bs\u0008 nul\u0000 \u003c\u003e\u0026 \u2028\u2029 bad\ufffd end")");
}

TEST(CanonicalMarshal, GenericKeysSortedRecordMembersInDeclaredOrder) {
  EXPECT_EQ(Canonical(Json::parse(R"({"b":[3,{"z":1,"a":true}],"a":null,"B":false})")),
            R"({"B":false,"a":null,"b":[3,{"a":true,"z":1}]})");
  CanonicalRecord r;
  // The same integer as zebra, but generic: x is rounded to end in 992 while zebra keeps 993.
  r.extra = Json::parse(R"({"y":2,"x":9007199254740993})");
  r.alpha = "a";
  EXPECT_EQ(CanonicalMarshal(r).value(),
            R"({"zebra":9007199254740993,"extra":{"x":9007199254740992,"y":2},"alpha":"a"})");
  // Marshal itself keeps generic integers exact.
  EXPECT_EQ(Marshal(r).value(), R"({"zebra":9007199254740993,"extra":{"x":9007199254740993,"y":2},"alpha":"a"})");
}

}  // namespace
}  // namespace corvanesync::json

/*
 * Pins down which Endpoint operations compare normalised entries and which compare exact texts,
 * and how failures are worded. Most tests run a table of inputs through one or two calls; error
 * texts are matched by their start, so the parser's own wording at the end stays open. The last
 * test calls both endpoint sources through their common interface.
 */
#include "syncapi/endpoint.h"

#include <gtest/gtest.h>

namespace corvanesync::syncapi {
namespace {

TEST(Endpoint, EqualsIgnoresOrderAndPathsButCountsDuplicates) {
  struct Case {
    Endpoint a, b;
    bool equals, equalsOrder;
  };
  // The fourth pair has equal sizes but differs once sorted: m1, m1 against m1, m2. In the query
  // rows only the path is dropped, so "?x=1" still tells two entries apart. The last row sets an
  // unset list against one that is set but empty; both comparisons call them equal.
  const Case cases[] = {
      {{"https://m1:8629", "https://m2:8629"}, {"https://m2:8629/_api", "https://m1:8629"}, true, false},
      {{"https://m1:8629", "https://m2:8629"}, {"https://m1:8629", "https://m2:8629"}, true, true},
      {{"https://m1:8629"}, {"https://m1:8629", "https://m1:8629"}, false, false},
      {{"https://m1:8629", "https://m1:8629"}, {"https://m1:8629", "https://m2:8629"}, false, false},
      {{"https://m1:8629?x=1"}, {"https://m1:8629/p?x=1"}, true, false},
      {{"https://m1:8629?x=1"}, {"https://m1:8629"}, false, false},
      {{}, Endpoint(std::vector<std::string>{}), true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Equals(c.b), c.equals) << c.a.size() << " " << c.b.size();
    // Equals must be symmetric, so each pair is also tried the other way round.
    EXPECT_EQ(c.b.Equals(c.a), c.equals);
    EXPECT_EQ(c.a.EqualsOrder(c.b), c.equalsOrder);
  }
}

TEST(Endpoint, ContainsAndIntersectionCompareNormalisedButReturnOwnTexts) {
  const Endpoint mine{"https://m2:8629/_api", "https://m1:8629", "https://m3:8629", "https://m1:8629"};
  const Endpoint theirs{"https://m1:8629/x", "https://m2:8629"};
  EXPECT_TRUE(mine.Contains("https://m2:8629"));
  EXPECT_TRUE(mine.Contains("https://m1:8629/whatever"));
  EXPECT_FALSE(mine.Contains("https://m4:8629"));
  // m3 has no partner and drops out, m1 stays twice because this list holds it twice, and the m2
  // entry keeps its "/_api" although the other list writes it without a path.
  EXPECT_EQ(mine.Intersection(theirs).Entries(),
            (std::vector<std::string>{"https://m1:8629", "https://m1:8629", "https://m2:8629/_api"}));
  EXPECT_TRUE(mine.Intersection(Endpoint{"https://m9:1"}).IsEmpty());
}

TEST(Endpoint, MergeIsASortedUnionOfExactTexts) {
  const Endpoint e{"https://b:1", "https://a:1", "https://a:1/p", "https://b:1"};
  EXPECT_EQ(e.Merge(e.Entries()).Entries(), (std::vector<std::string>{"https://a:1", "https://a:1/p", "https://b:1"}));
  const std::vector<std::string> more{"https://0:1", "https://b:1"};
  EXPECT_EQ(e.Merge(more).Entries(),
            (std::vector<std::string>{"https://0:1", "https://a:1", "https://a:1/p", "https://b:1"}));
  EXPECT_EQ(Endpoint{}.Merge().size(), 0u);
}

TEST(Endpoint, CloneIsIndependentAndKeepsAnUnsetListUnset) {
  Endpoint e{"https://a:1"};
  Endpoint c = e.Clone();
  // Replacing the original must leave the clone with the old entry.
  e = Endpoint{"https://b:1"};
  EXPECT_EQ(c.Entries(), (std::vector<std::string>{"https://a:1"}));
  EXPECT_EQ(Endpoint{}.Clone(), Endpoint{});
  // operator== keeps unset and empty apart, unlike Equals and EqualsOrder in the first test.
  EXPECT_NE(Endpoint{}, Endpoint(std::vector<std::string>{}));
}

TEST(Endpoint, URLsDropPathsAndFailOnTheFirstUnparsableEntry) {
  // Only the path goes: user information, query and fragment of the second entry come back
  // unchanged.
  EXPECT_EQ(Endpoint({"https://a:1/x/y", "http://u@b:2?q#f"}).URLs().value(),
            (std::vector<std::string>{"https://a:1", "http://u@b:2?q#f"}));
  // Two entries are bad, a broken percent escape and ":c"; the message has to name the earlier
  // one.
  auto bad = Endpoint({"https://a:1", "http://b/%zz", ":c"}).URLs();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("can not parse the URL http://b/%zz: ", 0), 0u) << bad.error().Message();
}

TEST(Endpoint, ValidateReportsTheFirstInvalidOrHostlessEntry) {
  struct Case {
    Endpoint e;
    std::string prefix;  // empty: valid
  };
  const Case cases[] = {
      {{}, ""},
      {{"https://m1:8629", "tcp://:8529"}, ""},
      {{"https://m1:8629", "bareword", "http://%zz"}, "Endpoint 'bareword' is missing a host"},
      {{"http://m1/%zz"}, "Endpoint 'http://m1/%zz' is invalid: "},
      {{"http:///path"}, "Endpoint 'http:///path' is missing a host"},
  };
  for (const Case& c : cases) {
    Status st = c.e.Validate();
    if (c.prefix.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.prefix;
      EXPECT_EQ(st.error().Message().rfind(c.prefix, 0), 0u) << st.error().Message();
    }
  }
}

TEST(ParseEndpoint, Cases) {
  struct Case {
    std::string text;
    bool fix;
    std::string want;  // the URL, or the start of the error's text
    bool ok;
  };
  const Case cases[] = {
      {"tcp://db1:8529", true, "http://db1:8529", true},
      {"ssl://db1:8529/_db/x?y=1#z", true, "https://db1:8529", true},
      {"tcp://db1:8529", false, "tcp://db1:8529", true},
      {"https://db1:8529/path?", false, "https://db1:8529", true},
      {"http://user:pw@[::1]:80/a", false, "http://user:pw@[::1]:80", true},
      {"", false, "empty value", false},
      {"tcp://:8529", true, "the endpoint \"http://:8529\" is missing a hostname", false},
      {"bareword", false, "the endpoint \"bareword\" is missing a hostname", false},
      {":8529", false, "the endpoint \":8529\" is invalid: ", false},
      {"http://db1/%zz", false, "the endpoint \"http://db1/%zz\" is invalid: ", false},
  };
  for (const Case& c : cases) {
    Result<std::string> r = ParseEndpoint(c.text, c.fix);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
    }
  }
  // Callers can recognise this failure by its error value, not just by its text.
  EXPECT_TRUE(ParseEndpoint("", true).error().Is(ErrEmptyValue()));
}

TEST(EndpointsCreator, SourcesTellWhetherTheyAreInternalAndFixed) {
  const Endpoint list{"https://m1:8629"};
  const InternalEndpoints in = NewInternalEndpoints(list);
  const ExternalEndpoints fixed = NewExternalEndpoints(list, true);
  const ExternalEndpoints loose = NewExternalEndpoints(list, false);
  // Base pointers make the calls below go through the virtual functions.
  const EndpointsCreator* sources[] = {&in, &fixed, &loose};
  const bool internal[] = {true, false, false};
  const bool useFixed[] = {false, true, false};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sources[i]->GetEndpoints(), list);
    EXPECT_EQ(sources[i]->IsInternal(), internal[i]);
    EXPECT_EQ(sources[i]->UseFixedEndpoints(), useFixed[i]);
  }
  // A source is also an Endpoint itself, so list methods work on it directly.
  EXPECT_TRUE(in.Contains("https://m1:8629/_api"));
}

}  // namespace
}  // namespace corvanesync::syncapi

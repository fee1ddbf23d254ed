#include "json/record.h"

#include <gtest/gtest.h>

#include "json/codec.h"

namespace corvanesync::json {
namespace {

// X untagged in both embedded records: a conflict at one depth drops it.
// y (tagged) and Y (untagged) differ in case only: both stay.
// z of the outer record hides the deeper z.
struct InnerA {
  int X = 0;
  int Y = 0;
};
CS_RECORD(InnerA, CS_FIELD(X, ""), CS_FIELD(Y, "y"))
struct InnerB {
  int X = 0;
  int Y = 0;
  int Z = 0;
};
CS_RECORD(InnerB, CS_FIELD(X, ""), CS_FIELD(Y, ""), CS_FIELD(Z, "z"))
struct Outer {
  InnerA a;
  InnerB b;
  int Z = 0;
};
CS_RECORD(Outer, CS_EMBED(a), CS_EMBED(b), CS_FIELD(Z, "z"))

// Exactly one tagged field among equally deep ones wins.
struct TaggedName {
  int Name = 0;
};
CS_RECORD(TaggedName, CS_FIELD(Name, "name"))
struct UntaggedName {
  int name = 0;
};
CS_RECORD(UntaggedName, CS_FIELD(name, ""))
struct OneTagged {
  UntaggedName u;
  TaggedName t;
};
CS_RECORD(OneTagged, CS_EMBED(u), CS_EMBED(t))
struct TwoTagged {
  TaggedName t1;
  std::unique_ptr<TaggedName> t2;
  int other = 0;
};
CS_RECORD(TwoTagged, CS_EMBED(t1), CS_EMBED(t2), CS_FIELD(other, "other"))

// One type reached through two embeddings at the same depth conflicts
// with itself.
struct Leaf {
  int q = 0;
};
CS_RECORD(Leaf, CS_FIELD(q, "q"))
struct Via1 {
  Leaf leaf;
};
CS_RECORD(Via1, CS_EMBED(leaf))
struct Via2 {
  Leaf leaf;
  int w = 0;
};
CS_RECORD(Via2, CS_EMBED(leaf), CS_FIELD(w, "w"))
struct Diamond {
  Via1 v1;
  Via2 v2;
};
CS_RECORD(Diamond, CS_EMBED(v1), CS_EMBED(v2))

// A record that embeds itself is explored once.
struct Node {
  int v = 0;
  std::unique_ptr<Node> next;
};
CS_RECORD(Node, CS_FIELD(v, "v"), CS_EMBED(next))

// Base classes embed like members; a tagged embedded record is one field.
struct Base {
  std::string id;
};
CS_RECORD(Base, CS_FIELD(id, "id"))
struct Derived : Base {
  int n = 0;
  Base named;
};
CS_RECORD(Derived, CS_FIELD(n, "n"), CS_BASE(Base), CS_FIELD(named, "named"))

// Unusable tag names fall back to the member name; options still apply.
struct Tags {
  int semi = 0;
  int dash = 0;
  int quote = 0;
  int punct = 0;
};
CS_RECORD(Tags, CS_FIELD(semi, "a;b", omitempty), CS_FIELD(dash, "-"), CS_FIELD(quote, "x\"y"),
          CS_FIELD(punct, "!#$%&()*+-./:<=>?@[]^_{|}~ \u00e9"))

template <class R>
std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const FieldInfo& f : RecordFields<R, detail::JsonOps>().fields) out.push_back(f.name);
  return out;
}

TEST(RecordFields, PromotionAndDominanceFollowDepthThenTagging) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Names<Outer>(), (V{"y", "Y", "z"}));
  EXPECT_EQ(Names<OneTagged>(), (V{"name"}));
  EXPECT_EQ(Names<TwoTagged>(), (V{"other"}));
  EXPECT_EQ(Names<Diamond>(), (V{"w"}));
  EXPECT_EQ(Names<Node>(), (V{"v"}));
  EXPECT_EQ(Names<Derived>(), (V{"n", "id", "named"}));
  EXPECT_EQ(Names<Tags>(), (V{"semi", "quote", "!#$%&()*+-./:<=>?@[]^_{|}~ \u00e9"}));
  EXPECT_TRUE((RecordFields<Tags, detail::JsonOps>().fields[0].omitEmpty));
}

TEST(RecordFields, PromotedFieldsAreWrittenAndReadWhereTheirRecordStands) {
  Outer o;
  o.a = {1, 2};
  o.b = {3, 4, 5};
  o.Z = 6;
  EXPECT_EQ(Marshal(o).value(), R"({"y":2,"Y":4,"z":6})");

  OneTagged t;
  ASSERT_TRUE(Unmarshal(R"({"name":7})", t));
  EXPECT_EQ(t.t.Name, 7);
  EXPECT_EQ(t.u.name, 0);

  Derived d;
  d.id = "base";
  d.n = 1;
  d.named.id = "inner";
  EXPECT_EQ(Marshal(d).value(), R"({"n":1,"id":"base","named":{"id":"inner"}})");
}

TEST(RecordFields, SelfEmbeddingIsExploredOnce) {
  Node n;
  n.v = 1;
  EXPECT_EQ(Marshal(n).value(), R"({"v":1})");
  Node m;
  ASSERT_TRUE(Unmarshal(R"({"v":2,"next":{"v":3}})", m));
  EXPECT_EQ(m.v, 2);
  EXPECT_EQ(m.next, nullptr);  // "next" is no key of Node: it is promoted
}

struct PtrEmbed {
  std::shared_ptr<Leaf> leaf;
  int k = 0;
};
CS_RECORD(PtrEmbed, CS_EMBED(leaf), CS_FIELD(k, "k"))

TEST(RecordFields, EmbeddedPointerGetsCreatedByAPromotedKey) {
  PtrEmbed p;
  p.k = 1;
  EXPECT_EQ(Marshal(p).value(), R"({"k":1})");
  ASSERT_TRUE(Unmarshal(R"({"q":5})", p));
  ASSERT_NE(p.leaf, nullptr);
  EXPECT_EQ(p.leaf->q, 5);
  EXPECT_EQ(Marshal(p).value(), R"({"q":5,"k":1})");
}

TEST(KeyMatching, FoldingFollowsTheNamesLetters) {
  const struct {
    const char* name;
    const char* key;
    bool match;
  } cases[] = {
      {"Kind", "kind", true},
      {"Kind", "KIND", true},
      {"Kind", "\u212Aind", true},  // Kelvin sign
      {"Kind", "kinds", false},
      {"class", "CLA\u017F\u017F", true},  // long s
      {"a_b", "A_B", true},
      {"a_b", "A-B", false},
      {"Ab", "aB", true},
      {"Ab", "Abc", false},
      {"Ab", "A", false},
      {"id", "ID", true},
      {"id", "i\xc4", false},
      {"x1", "X1", true},
      {"x1", "X!", false},
      {"\u00e9t\u00e9", "\u00c9T\u00c9", true},
      {"\u00e9t\u00e9", "ete", false},
      // A name with a non-ASCII character folds every character by
      // Unicode's simple case folding.
      {"\u00e9sK", "\u00c9\u017F\u212A", true},                                    // long s, Kelvin sign
      {"\u03c3\u03bf\u03c6\u03bf\u03c2", "\u03a3\u039f\u03a6\u039f\u03a3", true},  // final sigma and capital
      {"\u03c3\u03bf\u03c6\u03bf\u03c2", "\u03c2\u03bf\u03c6\u03bf\u03c3", true},  // final and medial sigma
      {"\u03b8\u00e9", "\u03d1\u00c9", true},                                      // theta symbol
      {"\u00e5x", "\u212Bx", true},                                                // Angstrom sign
      {"\u00dfx", "\u1e9eX", true},                                                // capital sharp s
      {"\u0434\u043e\u043a", "\u0414\u041e\u041a", true},                          // Cyrillic
      {"\u10d0\u00e9", "\u1c90\u00c9", true},                                      // Georgian Mtavruli
      {"\U00010428\u00e9", "\U00010400\u00c9", true},                              // Deseret, beyond the BMP
      {"\u00dfx", "ssx", false},                                                   // full folding only, not simple
      {"\u0131\u00e9", "I\u00c9", false},                                          // dotless i has no simple folding
      {"\u00e9", "\u00c9\u00c9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(FoldKindOf(c.name), c.name, c.key), c.match) << c.name << " vs " << c.key;
  }
}

struct TwoIds {
  std::string ID;
  std::string Id;
};
CS_RECORD(TwoIds, CS_FIELD(ID, "ID"), CS_FIELD(Id, "Id"))

TEST(KeyMatching, ExactMatchComesBeforeTheFirstFoldedOne) {
  const struct {
    const char* text;
    const char* ID;
    const char* Id;
  } cases[] = {
      {R"({"Id":"x"})", "", "x"},           {R"({"ID":"x"})", "x", ""},          {R"({"id":"x"})", "x", ""},
      {R"({"iD":"x","Id":"y"})", "x", "y"}, {R"({"id":"x","ID":"y"})", "y", ""},  // the later member wins
  };
  for (const auto& c : cases) {
    TwoIds t;
    ASSERT_TRUE(Unmarshal(c.text, t)) << c.text;
    EXPECT_EQ(t.ID, c.ID) << c.text;
    EXPECT_EQ(t.Id, c.Id) << c.text;
  }
}

TEST(Tags, ValidityFollowsTheAllowedCharacters) {
  EXPECT_TRUE(IsValidTag("name"));
  EXPECT_TRUE(IsValidTag("a b"));
  EXPECT_TRUE(IsValidTag("\u00e9l\u00e8ve"));
  EXPECT_FALSE(IsValidTag(""));
  EXPECT_FALSE(IsValidTag("a;b"));
  EXPECT_FALSE(IsValidTag("a'b"));
  EXPECT_FALSE(IsValidTag("a\\b"));
  EXPECT_FALSE(IsValidTag("a`b"));
  EXPECT_FALSE(IsValidTag("a\tb"));
  EXPECT_FALSE(IsValidTag("a\xff"));
  EXPECT_FALSE(IsValidTag("\u00d7"));  // multiplication sign
}

struct NoMembers {};
CS_RECORD(NoMembers)

TEST(Record, ARecordWithoutMembersIsAnEmptyObject) {
  std::map<std::string, NoMembers> m{{"v", {}}};
  EXPECT_EQ(Marshal(m).value(), R"({"v":{}})");
  EXPECT_TRUE(Unmarshal(R"({"w":{"ignored":[1]}})", m));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_FALSE(Unmarshal(R"({"w":[]})", m));
}

}  // namespace
}  // namespace corvanesync::json

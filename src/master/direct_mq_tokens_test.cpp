// The queue token list on a manual clock: expiry strictly after the stored
// moment, renewal and cloning with their refusals, and the removal of
// expired tokens with every descendant they leave orphaned.
#include "master/direct_mq_tokens.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "json/codec.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;

// Each test gets an empty list and a clock of its own that stands still until advanced, so the
// times in the comments below count from the start of the test.
class DirectMQTokenListTest : public ::testing::Test {
 protected:
  // Adds a created token, or a clone of `parent`, as the service would.
  std::string Add(const std::string& parent = {}) {
    // The 10 s apply to created tokens only; a clone takes its parent's expiry. The parent must be
    // held and unexpired, or value() has no change to return.
    DirectMQTokenChange change =
        parent.empty() ? list_.Create(10s, clock_).value() : list_.Clone(parent, clock_).value();
    // Create and Clone leave the list as it is, so the entry has to be put in here.
    list_.Tokens[change.Token] = change.Entry;
    return change.Token;
  }

  ManualClock clock_;
  DirectMQTokenList list_;
};

TEST_F(DirectMQTokenListTest, TokensAre64LowerHexCharactersAndDiffer) {
  const std::string a = createDirectMQToken().value();
  const std::string b = createDirectMQToken().value();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST_F(DirectMQTokenListTest, ExpiresStrictlyAfterExpiresAt) {
  const std::string token = Add();
  struct Case {
    Duration after;
    bool valid;
  };
  // The middle case is the boundary: at exactly 10 s the token still counts as valid, and one
  // nanosecond later it does not.
  for (const Case& c : {Case{9s, true}, Case{10s, true}, Case{10s + 1ns, false}}) {
    // A separate clock per case leaves clock_ alone, and the renewals and clones are never stored,
    // so the cases do not affect each other.
    ManualClock at(clock_.Now() + c.after);
    EXPECT_EQ(list_.IsTokenValid(token, at), c.valid) << c.after.count();
    EXPECT_EQ(list_.Renew(token, 10s, at).has_value(), c.valid) << c.after.count();
    EXPECT_EQ(list_.Clone(token, at).has_value(), c.valid) << c.after.count();
  }
  EXPECT_FALSE(list_.IsTokenValid("unknown", clock_));
}

TEST_F(DirectMQTokenListTest, RenewAndCloneRefuseUnknownAndExpiredTokens) {
  const std::string token = Add();
  auto unknownRenew = list_.Renew("unknown", 10s, clock_);
  ASSERT_FALSE(unknownRenew);
  EXPECT_TRUE(syncapi::IsNotFound(unknownRenew.error()));
  auto unknownClone = list_.Clone("unknown", clock_);
  ASSERT_FALSE(unknownClone);
  EXPECT_TRUE(syncapi::IsNotFound(unknownClone.error()));

  // The token is past its 10 s but still in the list, so the refusal is a bad request and not the
  // "not found" of an unknown token.
  clock_.Advance(11s);
  auto renew = list_.Renew(token, 10s, clock_);
  ASSERT_FALSE(renew);
  EXPECT_TRUE(syncapi::IsBadRequest(renew.error()));
  EXPECT_EQ(renew.error().Message(), "token is expired: bad request");
  auto clone = list_.Clone(token, clock_);
  ASSERT_FALSE(clone);
  EXPECT_TRUE(syncapi::IsBadRequest(clone.error()));
  EXPECT_EQ(clone.error().Message(), "parent token is expired: bad request");
}

TEST_F(DirectMQTokenListTest, RenewKeepsTheParentAndCloneSharesTheExpiry) {
  const std::string root = Add();
  const std::string child = Add(root);
  EXPECT_EQ(list_.Tokens.at(child).ParentToken, root);
  EXPECT_EQ(list_.Tokens.at(child).ExpiresAt, list_.Tokens.at(root).ExpiresAt);
  // Renewed at 5 s, the child would live until 15 s and so outlive its root, which still expires
  // at 10 s; renewal does not cap a child at its parent's expiry.
  clock_.Advance(5s);
  DirectMQTokenChange renewed = list_.Renew(child, 10s, clock_).value();
  EXPECT_EQ(renewed.Token, child);
  EXPECT_EQ(renewed.Entry.ParentToken, root);
  EXPECT_EQ(renewed.Entry.ExpiresAt.ToWall(), clock_.Now() + 10s);
}

TEST_F(DirectMQTokenListTest, CloneOfACloneGoesWithTheRoot) {
  const std::string root = Add();
  const std::string clone = Add(root);
  const std::string grandchild = Add(clone);
  EXPECT_EQ(list_.Tokens.at(grandchild).ParentToken, clone);
  // All three share the expiry at 10 s, so at 11 s each is removed as expired in its own right and
  // none as an orphan.
  clock_.Advance(11s);
  std::vector<std::string> removed = list_.RemoveExpiredTokens(clock_);
  // Tokens are random, so their order in the map and in the result differs from run to run; both
  // sides are sorted before comparing.
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> all{root, clone, grandchild};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(removed, all);
  EXPECT_TRUE(list_.Tokens.empty());
}

TEST_F(DirectMQTokenListTest, ARenewedCloneGoesAsAnOrphanAfterTheExpiredRoot) {
  const std::string root = Add();
  const std::string clone = Add(root);
  clock_.Advance(5s);
  DirectMQTokenChange renewed = list_.Renew(clone, 10s, clock_).value();
  // The renewal is stored before the next clone is made, so the grandchild takes the new expiry at
  // 15 s and not the old one at 10 s.
  list_.Tokens[renewed.Token] = renewed.Entry;
  const std::string grandchild = Add(clone);
  const std::string other = Add();
  // At 11 s only the root has expired. The clone and grandchild, good until 15 s, go solely
  // because their chain is broken, while the other token has no parent and stays.
  clock_.Advance(6s);
  std::vector<std::string> removed = list_.RemoveExpiredTokens(clock_);
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_EQ(removed[0], root);  // the expired ones first, then the orphans
  // Only the part after the root is sorted, which keeps the check above that expired tokens come
  // before orphans.
  std::sort(removed.begin() + 1, removed.end());
  std::vector<std::string> orphans{clone, grandchild};
  std::sort(orphans.begin(), orphans.end());
  EXPECT_EQ(std::vector<std::string>(removed.begin() + 1, removed.end()), orphans);
  EXPECT_EQ(list_.Tokens.size(), 1u);
  EXPECT_TRUE(list_.Tokens.contains(other));
}

TEST_F(DirectMQTokenListTest, AnOrphanWaitsForSomeExpiry) {
  const std::string root = Add();
  list_.Tokens["orphan"] = {.ParentToken = "gone", .ExpiresAt = list_.Tokens.at(root).ExpiresAt};
  // Nothing has expired yet, so the call returns before it looks for orphans, and the entry with
  // the missing parent stays.
  EXPECT_TRUE(list_.RemoveExpiredTokens(clock_).empty());
  EXPECT_EQ(list_.Tokens.size(), 2u);
  clock_.Advance(11s);
  EXPECT_EQ(list_.RemoveExpiredTokens(clock_).size(), 2u);
}

// What a renewal tells of the token a peer holds: the token without a
// parent that the renewed one descends from, and which such tokens live.
TEST_F(DirectMQTokenListTest, ATokensRootIsItsAncestorWithoutAParentWhileTheChainHolds) {
  const std::string root = Add();
  const std::string clone = Add(root);
  const std::string grandchild = Add(clone);
  list_.Tokens["orphan"] = {.ParentToken = "gone", .ExpiresAt = list_.Tokens.at(root).ExpiresAt};
  // Two entries that name each other have no root. With six entries held, RootOf gives up after
  // seven look-ups and returns an empty string.
  list_.Tokens["loop-a"] = {.ParentToken = "loop-b", .ExpiresAt = list_.Tokens.at(root).ExpiresAt};
  list_.Tokens["loop-b"] = {.ParentToken = "loop-a", .ExpiresAt = list_.Tokens.at(root).ExpiresAt};
  const struct {
    std::string token;
    std::string root;
  } cases[] = {
      {root, root}, {clone, root}, {grandchild, root}, {"orphan", ""}, {"unknown", ""}, {"loop-a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(list_.RootOf(c.token), c.root) << c.token;

  // The root expires at 10 s and the token added now at 15 s, so both are live at 5 s and only the
  // later one at 11 s.
  clock_.Advance(5s);
  const std::string later = Add();
  std::vector<std::string> valid = list_.ValidTokensWithoutParent(clock_);
  std::sort(valid.begin(), valid.end());
  std::vector<std::string> roots{root, later};
  std::sort(roots.begin(), roots.end());
  // The clones, the orphan and the loop entries have not expired either; they are left out because
  // each names a parent.
  EXPECT_EQ(valid, roots);
  clock_.Advance(6s);
  // The root is still held here, since nothing was removed; its expiry alone keeps it out.
  EXPECT_EQ(list_.ValidTokensWithoutParent(clock_), std::vector<std::string>{later});
}

TEST_F(DirectMQTokenListTest, MinExpirationDuration) {
  // With no token to wait for, the caller's default comes back unchanged.
  EXPECT_EQ(list_.GetMinExpirationDuration(42s, clock_), 42s);
  Add();
  clock_.Advance(4s);
  EXPECT_EQ(list_.GetMinExpirationDuration(42s, clock_), 6s);
  // At 14 s the expiry lies 4 s back, and the result is held at zero instead of going negative.
  clock_.Advance(10s);
  EXPECT_EQ(list_.GetMinExpirationDuration(42s, clock_), Duration::zero());
}

TEST_F(DirectMQTokenListTest, StoredForm) {
  list_.StructureVersion = "0.2";
  // The two times differ in fraction and offset on purpose: the stored text must keep ".5Z" and
  // "+02:00" as they were parsed.
  list_.Tokens["a"] = {.ParentToken = {}, .ExpiresAt = json::Time::Parse("2024-05-06T07:08:09.5Z").value()};
  list_.Tokens["b"] = {.ParentToken = "a", .ExpiresAt = json::Time::Parse("2024-05-06T07:08:09+02:00").value()};
  EXPECT_EQ(json::Marshal(list_).value(),
            R"({"structureVersion":"0.2","tokens":{"a":{"expires-at":"2024-05-06T07:08:09.5Z"},)"
            R"("b":{"parent-token":"a","expires-at":"2024-05-06T07:08:09+02:00"}}})");
  // An empty token map is left out of the stored form, so only the version remains.
  EXPECT_EQ(json::Marshal(DirectMQTokenList{.StructureVersion = "0.2", .Tokens = {}}).value(),
            R"({"structureVersion":"0.2"})");
}

}  // namespace
}  // namespace corvanesync::syncmaster

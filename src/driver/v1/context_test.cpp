/*
 * Checks how context values end up in a request and in the returned settings, which key wins when
 * two write the same parameter, and how contexts are narrowed to one document. It also covers
 * endpoint scheme rewriting and path escaping. The settings tests mostly go through one helper
 * that applies a context to a fresh request, so no request is sent and no server is needed.
 */
#include "driver/v1/context.h"

#include <gtest/gtest.h>

#include "driver/v1/errors.h"
#include "driver/v1/http/request.h"
#include "driver/v1/util/endpoint.h"

namespace corvanesync::driver {
namespace {

using namespace std::chrono_literals;

// Applies a context on construction and keeps both results, the request and the settings, for
// inspection. The lookups return "<unset>" for a missing entry, so that a parameter never sent
// differs from one sent empty.
struct Applied {
  http::httpRequest req{"GET", "x"};
  contextSettings cs;
  explicit Applied(const Context& ctx) { cs = applyContextSettings(ctx, req); }
  std::string Query(const std::string& key) const {
    // The query map is itself optional and stays unset until a first parameter is added, so it is
    // tested before the lookup.
    if (!req.query() || !req.query()->contains(key)) return "<unset>";
    return req.query()->at(key).front();
  }
  std::string Header(const std::string& key) const {
    if (!req.headers() || !req.headers()->contains(key)) return "<unset>";
    return req.headers()->at(key);
  }
};

TEST(ContextSettings, LaterKeysOverrideEarlierQueryValues) {
  std::vector<std::string> details;
  // Starts from an explicit false to prove that the import details key replaces it, rather than
  // merely filling a gap.
  Context ctx = WithValue(Background(), keyDetails, false);
  ctx = WithValue(ctx, keyImportDetails, &details);
  Applied a(ctx);
  EXPECT_EQ(a.Query("details"), "true");
  EXPECT_EQ(a.cs.ImportDetails, &details);

  Context revs = WithValue(Background(), keyRevisions, std::vector<std::string>{"1", "2"});
  EXPECT_EQ(Applied(revs).Query("ignoreRevs"), "false");
  // Both keys write "ignoreRevs": the revisions put "false" there first, then the explicit true
  // replaces it.
  Applied both(WithValue(revs, keyIgnoreRevs, true));
  EXPECT_EQ(both.Query("ignoreRevs"), "true");
  EXPECT_EQ(both.cs.IgnoreRevs, std::optional<bool>(true));
}

TEST(ContextSettings, QueueTimeHeader) {
  const Context use = WithValue(Background(), keyUseQueueTimeout, true);
  EXPECT_EQ(Applied(WithValue(use, keyMaxQueueTime, Duration(2500ms))).Header("x-corvane-queue-time-seconds"), "2.5");
  EXPECT_EQ(Applied(WithValue(use, keyMaxQueueTime, Duration(30s))).Header("x-corvane-queue-time-seconds"), "30");
  // Neither a maximum nor a deadline is present here, so there is no time to report.
  EXPECT_EQ(Applied(use).Header("x-corvane-queue-time-seconds"), "<unset>");
  ScopedContext deadline(WithTimeout(use, 10s));
  const std::string left = Applied(deadline.ctx()).Header("x-corvane-queue-time-seconds");
  // The remaining time shrinks between creating the deadline and formatting it, so a range is
  // checked instead of exactly 10.
  EXPECT_GT(std::stod(left), 9.0);
  EXPECT_LE(std::stod(left), 10.0);
  EXPECT_EQ(FormatSeconds(Duration(50us)), "5e-05");
}

TEST(ContextSettings, OverwriteDirtyReadsAndTransactionHeaders) {
  // A false overwrite is not sent as "false" but left out.
  EXPECT_EQ(Applied(WithValue(Background(), keyOverwrite, false)).Query("overwrite"), "<unset>");
  EXPECT_EQ(Applied(WithValue(Background(), keyOverwrite, true)).Query("overwrite"), "true");

  // A null slot still asks for dirty reads; it only means that nobody is told the outcome.
  Applied plain(WithAllowDirtyReads(Background(), nullptr));
  EXPECT_EQ(plain.Header("x-corvane-allow-dirty-read"), "true");
  EXPECT_TRUE(plain.cs.AllowDirtyReads);
  EXPECT_EQ(plain.cs.DirtyReadFlag, nullptr);
  bool dirty = false;
  Applied slot(WithAllowDirtyReads(Background(), &dirty));
  EXPECT_EQ(slot.cs.DirtyReadFlag, &dirty);
  // Writes through the slot straight from the context, with no request or reply involved.
  setDirtyReadFlagIfRequired(WithAllowDirtyReads(Background(), &dirty), true);
  EXPECT_TRUE(dirty);

  Applied trx(WithValue(WithRevision(Background(), "_rev1"), keyTransactionID, TransactionID("99")));
  EXPECT_EQ(trx.Header("x-corvane-trx-id"), "99");
  EXPECT_EQ(trx.Header("If-Match"), "_rev1");
  // An empty context must leave the query untouched, not merely empty.
  EXPECT_EQ(Applied(Background()).req.query(), std::nullopt);
}

TEST(ContextSettings, KeysAreTypedObjectsNotTexts) {
  // Another key with the same text is a different key.
  static const ContextKey<bool> impostor{"corvanedb-details"};
  // The stored true is not found, because lookup goes by key object and not by its text.
  EXPECT_EQ(Applied(WithValue(Background(), impostor, true)).Query("details"), "<unset>");
}

TEST(ContextSettings, WithConfiguredDefaultsToTrue) {
  EXPECT_EQ(*WithConfigured(Background()).Value(keyConfigured), true);
  // Two values count as no choice, so the result is true although both are false.
  EXPECT_EQ(*WithConfigured(Background(), {false, false}).Value(keyConfigured), true);
  EXPECT_EQ(*WithConfigured(Background(), {false}).Value(keyConfigured), false);
}

TEST(ContextSettings, WithDocumentAtPicksThePerDocumentValues) {
  int first = 0, second = 0;
  Context ctx = WithValue(Background(), keyRevisions, std::vector<std::string>{"r0", "r1"});
  // Each element holds an int pointer, so the test can tell by address which slot was picked.
  ctx = WithReturnNew(ctx, std::vector<std::any>{&first, &second});
  auto at1 = withDocumentAt(ctx, 1);
  ASSERT_TRUE(at1);
  EXPECT_EQ(*at1->Value(keyRevision), "r1");
  // The cast succeeds only if the list was replaced by its element; had the whole vector stayed,
  // any_cast would throw.
  EXPECT_EQ(std::any_cast<int*>(at1->Value(keyReturnNew)->value), &second);
  // Index 2 is the first one past the two revisions, which pins the bound check.
  auto beyond = withDocumentAt(ctx, 2);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().Message(), "Index out of range: revisions");
  EXPECT_TRUE(IsInvalidArgument(beyond.error()));
}

TEST(Endpoints, SchemeFixupAndPathEscaping) {
  EXPECT_EQ(util::FixupEndpointURLScheme("tcp://10.0.0.1:8529"), "http://10.0.0.1:8529");
  EXPECT_EQ(util::FixupEndpointURLScheme("ssl://h:1"), "https://h:1");
  EXPECT_EQ(util::FixupEndpointURLScheme("http://h:1"), "http://h:1");
  // Both replacements apply to the same string, and the second one is not tied to its beginning.
  EXPECT_EQ(util::FixupEndpointURLScheme("tcp://ssl://"), "http://https://");
  EXPECT_EQ(*WithEndpoint(Background(), "ssl://h:1").Value(keyEndpoint), "https://h:1");

  EXPECT_EQ(pathEscape("my/db name;x?"), "my%2Fdb%20name%3Bx%3F");
  // Characters that may stand unescaped in a segment must come through unchanged.
  EXPECT_EQ(pathEscape("a-b_c.d~e:f@g&h=i+j$k"), "a-b_c.d~e:f@g&h=i+j$k");
  // "%2F" turns back into a slash, but "+" is not read as a space.
  EXPECT_EQ(pathUnescape("my%2Fdb+x"), "my/db+x");
  // Two kinds of malformed escape, one with digits that are not hex and one cut short, both give
  // an empty string instead of a partial result.
  EXPECT_EQ(pathUnescape("bad%zzescape"), "");
  EXPECT_EQ(pathUnescape("cut%2"), "");
}

}  // namespace
}  // namespace corvanesync::driver

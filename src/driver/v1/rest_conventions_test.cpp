// The conventions every version-1 operation follows: path segments, path
// joining, the request options of the context, and what reaches the server.
#include <gtest/gtest.h>

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/http/connection.h"
#include "driver/v1/http/loopback_server_testing.h"
#include "driver/v1/http/request.h"

namespace corvanesync::driver {
namespace {

using namespace std::chrono_literals;

// Slash, space, percent, question mark and hash are escaped, and a non-ASCII letter is escaped
// byte by byte, "ä" being C3 A4 in UTF-8. Dots are escaped only where the whole name is "." or
// "..", which a URL would take as a step in the path; "..." and "a.b" stay as they are.
TEST(RestConventions, EscapingTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "a%2Fb"}, {"my view", "my%20view"}, {"x:y@z", "x:y@z"}, {"-_.~$&+:=@", "-_.~$&+:=@"},
      {"%", "%25"},     {"a?b#c", "a%3Fb%23c"},   {"ä", "%C3%A4"},    {".", "%2E"},
      {"..", "%2E%2E"}, {"...", "..."},           {"a.b", "a.b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pathEscape(in), want) << in;
}

TEST(RestConventions, EmptyNamesAreRefusedAsSegments) {
  auto empty = nameSegment("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(IsInvalidArgument(empty.error()));
  EXPECT_EQ(empty.error().Message(), "name is empty");
  // The second argument is the word that the message uses for the missing value; without it the
  // message says "name".
  EXPECT_EQ(nameSegment("", "id").error().Message(), "id is empty");
  EXPECT_EQ(*nameSegment(".."), "%2E%2E");
}

TEST(RestConventions, JoinPathSkipsEmptyPartsAndCollapsesSlashes) {
  EXPECT_EQ(joinPath({"_db/x", "_api", "collection", "c"}), "_db/x/_api/collection/c");
  // The empty parts add no slash, the slashes at the joints merge into one, the double slash
  // inside a part collapses, and the one at the end is dropped.
  EXPECT_EQ(joinPath({"_db/x/", "", "/_api//cursor/", ""}), "_db/x/_api/cursor");
  EXPECT_EQ(joinPath({"", ""}), "");
}

// Uses a real loopback server because only the request target that arrives shows whether some
// layer on the way resolved the dots.
TEST(RestConventions, DotSegmentsReachTheServerUnresolved) {
  testing::LoopbackServer server([](const testing::SeenRequest&) { return testing::Action::Json(200, "{}"); });
  auto conn = http::NewConnection({.Endpoints = {server.Endpoint()}});
  ASSERT_TRUE(conn);
  for (const std::string& path : {"_db/d/_api/collection/" + pathEscape(".."), std::string("_db/d/./x/../y")}) {
    auto req = (*conn)->NewRequest("GET", path);
    ASSERT_TRUE(req);
    auto resp = (*conn)->Do(Background(), **req);
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/_db/d/_api/collection/%2E%2E");
  // Literal dot segments arrive as written too, with just a leading slash added; resolved, this
  // path would have become "/_db/d/y".
  EXPECT_EQ(seen[1].target, "/_db/d/./x/../y");
}

// Every option of the context with the query parameter or header it adds.
TEST(RestConventions, ContextOptionTable) {
  // The contexts below hold the addresses of details and job, so both are declared ahead of the
  // table and outlive it.
  std::vector<std::string> details;
  std::string job;
  struct Case {
    std::string name;
    Context ctx;
    std::string query;   // "key=value", or "" for none
    std::string header;  // "key: value", or "" for none
  };
  const Context bg = Background();
  // Some rows add nothing: a queue time whose switch is false, an overwrite of false, the leader
  // redirect and the job ID target. Other switches are sent when false too, such as keepNull and
  // isSystem. A list of revisions turns into ignoreRevs=false.
  const Case cases[] = {
      {"details", WithValue(bg, keyDetails, true), "details=true", ""},
      {"keepNull", WithValue(bg, keyKeepNull, false), "keepNull=false", ""},
      {"mergeObjects", WithValue(bg, keyMergeObjects, true), "mergeObjects=true", ""},
      {"silent", WithValue(bg, keySilent, true), "silent=true", ""},
      {"waitForSync", WithValue(bg, keyWaitForSync, true), "waitForSync=true", ""},
      {"allowDirtyReads", WithAllowDirtyReads(bg, nullptr), "", "x-corvane-allow-dirty-read: true"},
      {"queue time", WithValue(WithValue(bg, keyUseQueueTimeout, true), keyMaxQueueTime, Duration(1500ms)), "",
       "x-corvane-queue-time-seconds: 1.5"},
      {"queue time off", WithValue(WithValue(bg, keyUseQueueTimeout, false), keyMaxQueueTime, Duration(1500ms)), "",
       ""},
      {"transaction", WithValue(bg, keyTransactionID, TransactionID("t1")), "", "x-corvane-trx-id: t1"},
      {"returnOld", WithReturnOld(bg, 1), "returnOld=true", ""},
      {"returnNew", WithReturnNew(bg, 1), "returnNew=true", ""},
      {"revision", WithRevision(bg, "_r"), "", "If-Match: _r"},
      {"revisions", WithValue(bg, keyRevisions, std::vector<std::string>{"a"}), "ignoreRevs=false", ""},
      {"importDetails", WithValue(bg, keyImportDetails, &details), "details=true", ""},
      {"isRestore", WithValue(bg, keyIsRestore, true), "isRestore=true", ""},
      {"isSystem", WithValue(bg, keyIsSystem, false), "isSystem=false", ""},
      {"ignoreRevs", WithValue(bg, keyIgnoreRevs, true), "ignoreRevs=true", ""},
      {"enforceReplicationFactor", WithValue(bg, keyEnforceReplicationFactor, true), "enforceReplicationFactor=true",
       ""},
      {"configured", WithConfigured(bg), "configured=true", ""},
      {"followLeaderRedirect", WithValue(bg, keyFollowLeaderRedirect, true), "", ""},
      {"dbserverID", WithValue(bg, keyDBServerID, std::string("PRMR-1")), "DBserver=PRMR-1", ""},
      {"batchID", WithValue(bg, keyBatchID, std::string("7")), "batchId=7", ""},
      {"jobIDResponse", WithValue(bg, keyJobIDResponse, &job), "", ""},
      {"overwriteMode", WithValue(bg, keyOverwriteMode, OverwriteMode("replace")), "overwriteMode=replace", ""},
      {"dropCollections", WithValue(bg, keyDropCollections, true), "dropCollections=true", ""},
      {"refillIndexCaches", WithValue(bg, keyRefillIndexCaches, false), "refillIndexCaches=false", ""},
      {"overwrite", WithValue(bg, keyOverwrite, true), "overwrite=true", ""},
      {"overwrite false", WithValue(bg, keyOverwrite, false), "", ""},
      {"asyncID", WithValue(bg, keyAsyncID, std::string("9")), "", "x-corvane-async-id: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each case keeps the settings of one row out of the next.
    http::httpRequest req("GET", "x");
    applyContextSettings(c.ctx, req);
    std::string query;
    // The query may be null when no parameter was added, which leaves the text empty and matches a
    // row that expects none.
    if (req.query()) {
      // All parameters are joined, so an unexpected extra one breaks the comparison, though only
      // the first value of each key is looked at.
      for (const auto& [k, vs] : *req.query()) query += (query.empty() ? "" : "&") + k + "=" + vs.front();
    }
    EXPECT_EQ(query, c.query);
    std::string header;
    if (req.headers()) {
      // Headers are joined in the same way, so a row that expects only a query also proves that no
      // header was added.
      for (const auto& [k, v] : *req.headers()) header += (header.empty() ? "" : "; ") + k + ": " + v;
    }
    EXPECT_EQ(header, c.header);
  }
}

}  // namespace
}  // namespace corvanesync::driver

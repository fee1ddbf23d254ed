/*
 * Tests request building and body encoding in memory, with no connection opened. Some cases read
 * the encoded body straight from the request's builder, others build a PreparedRequest and inspect
 * its URL, headers and body. Expected bodies are compared as exact text, so member order and
 * spacing count as well as content.
 */
#include "driver/v1/http/request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver/v1/errors.h"

namespace corvanesync::driver::http {
namespace {

std::string Body(const httpRequest& r) {
  auto b = r.bodyBuilder().GetBody();
  return b ? *b : "<none>";
}

// Compares names exactly, so a header is found only if it was stored in canonical form. The result
// points into `p` and must not outlive it.
const std::string* FindHeader(const PreparedRequest& p, std::string_view name) {
  for (const auto& [k, v] : p.header.Fields()) {
    if (k == name) return &v;
  }
  return nullptr;
}

TEST(HttpRequest, BuildsUrlFromEndpointPathAndSortedQuery) {
  httpRequest r("GET", "/_db/my%2Fdb/_api/x");
  r.SetQuery("x", "1").SetQuery("x", "2").SetQuery("a b", "c&d");
  auto p = r.createHTTPRequest("http://user@127.0.0.1:8529/ignored/path");
  ASSERT_TRUE(p) << p.error().Message();
  // The endpoint's path is dropped but its user information stays, and "my%2Fdb" is not escaped
  // again. Of the two values for "x" only the last is left, and "a b" sorts before "x".
  EXPECT_EQ(p->url, "http://user@127.0.0.1:8529/_db/my%2Fdb/_api/x?a+b=c%26d&x=2");
  EXPECT_EQ(p->body, nullptr);
  // An address without "://" is refused even though host and port are there.
  EXPECT_FALSE(httpRequest("GET", "x").createHTTPRequest("127.0.0.1:8529"));
}

TEST(HttpRequest, HeadersAreCanonicalAndBodyHeadersWin) {
  httpRequest r("POST", "_api/x");
  r.SetHeader("x-corvane-driver", "%s %d {}").SetHeader("content-length", "999");
  ASSERT_TRUE(r.SetBody(Json{{"a", 1}}));
  auto p = r.createHTTPRequest("http://127.0.0.1:1");
  ASSERT_TRUE(p);
  // A header value is sent exactly as given, never read as a format.
  ASSERT_NE(FindHeader(*p, "X-Corvane-Driver"), nullptr);
  EXPECT_EQ(*FindHeader(*p, "X-Corvane-Driver"), "%s %d {}");
  // {"a":1} is 7 bytes long, and that count replaces the caller's 999.
  EXPECT_EQ(*FindHeader(*p, "Content-Length"), "7");
  EXPECT_EQ(*FindHeader(*p, "Content-Type"), "application/json");
  EXPECT_EQ(*p->body, R"({"a":1})");
}

TEST(HttpRequest, WrittenIsClearedByEachBuild) {
  httpRequest r("GET", "x");
  r.WroteRequest();
  EXPECT_TRUE(r.Written());
  // Cloning copies the flag; only a build clears it.
  EXPECT_TRUE(r.Clone()->Written());
  ASSERT_TRUE(r.createHTTPRequest("http://127.0.0.1:1"));
  EXPECT_FALSE(r.Written());
}

TEST(JsonBody, TwoValuesMergeWithTheFirstWinning) {
  struct Case {
    Json first, second;
    std::string want;
  };
  const Case cases[] = {
      {Json{{"x", 1}}, Json{{"x", 2}, {"y", 3}}, R"({"x":1,"y":3})"},
      {Json::object(), Json{{"x", 2}, {"y", 3}}, R"({"x":2,"y":3})"},
      {Json{{"x", 1}}, Json(nullptr), R"({"x":1})"},
  };
  for (const Case& c : cases) {
    httpRequest r("POST", "x");
    // The first argument is the merge side, so its x of 1 replaces the 2 while y comes through
    // from the second.
    ASSERT_TRUE(r.SetBody(c.first, c.second));
    EXPECT_EQ(Body(r), c.want);
  }
  httpRequest r("POST", "x");
  EXPECT_EQ(r.SetBody().error().Message(), "Must provide at least 1 body");
  EXPECT_EQ(r.SetBody(1, 2, 3).error().Message(), "Must provide at most 2 bodies");
  // An array cannot be merged, so the call fails although the other side is a valid object.
  EXPECT_FALSE(r.SetBody(Json{{"x", 1}}, Json::array({1})));
}

TEST(JsonBody, ArraysAndImportLines) {
  httpRequest r("POST", "x");
  auto err = r.SetBodyArray(Json{{"a", 1}});
  ASSERT_FALSE(err);
  EXPECT_TRUE(IsInvalidArgument(err.error()));
  EXPECT_EQ(err.error().Message(), "bodyArray must be slice, got map");
  EXPECT_EQ(r.SetBodyArray(42).error().Message(), "bodyArray must be slice, got int");

  // Entries pair up by index: the first pair adds b, and in the second the merge list's 9 replaces
  // 2.
  ASSERT_TRUE(r.SetBodyArray(std::vector<Json>{Json{{"a", 1}}, Json{{"a", 2}}},
                             std::vector<Json>{Json{{"b", 1}}, Json{{"a", 9}}}));
  EXPECT_EQ(Body(r), R"([{"a":1,"b":1},{"a":9}])");

  // Pointers let a document be missing altogether; the null one must still take up a line, so that
  // line numbers match positions in the list.
  const std::vector<const Json*> docs = {new Json{{"k", "a"}}, nullptr, new Json{{"k", "b"}}};
  ASSERT_TRUE(r.SetBodyImportArray(docs));
  EXPECT_EQ(Body(r), "{\"k\":\"a\"}\n\n{\"k\":\"b\"}\n");
  for (const Json* d : docs) delete d;
  // A null document is a missing one however it is given.
  ASSERT_TRUE(r.SetBodyImportArray(std::vector<Json>{Json{{"k", "a"}}, Json(nullptr), Json{{"k", "b"}}}));
  EXPECT_EQ(Body(r), "{\"k\":\"a\"}\n\n{\"k\":\"b\"}\n");
  // Here null shows up only in the encoded text, and it still gives an empty line. The 1 shows
  // that a line need not be an object.
  ASSERT_TRUE(r.SetBodyImportArray(std::vector<RawObject>{{"null"}, {"1"}}));
  EXPECT_EQ(Body(r), "\n1\n");
}

TEST(HttpRequest, ZipContentTypeSwitchesToRawBody) {
  httpRequest r("POST", "x");
  ASSERT_TRUE(r.SetBody(Json{{"a", 1}}));
  // Both name and value use unusual case, as the switch must ignore case in each.
  r.SetHeader("CONTENT-TYPE", "Application/ZIP");
  EXPECT_EQ(Body(r), "<none>");
  // The raw builder takes only bytes, so the JSON value that was accepted before the switch now
  // fails.
  EXPECT_FALSE(r.SetBody(Json{{"a", 1}}));
  ASSERT_TRUE(r.SetBody(Bytes{'P', 'K'}));
  auto p = r.createHTTPRequest("http://127.0.0.1:1");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->body, "PK");
  EXPECT_EQ(*FindHeader(*p, "Content-Type"), "application/zip");

  httpRequest other("POST", "x");
  ASSERT_TRUE(other.SetBody(Json{{"a", 1}}));
  // A type other than zip keeps both the JSON builder and the body already set.
  other.SetHeader("Content-Type", "text/plain");
  EXPECT_EQ(Body(other), R"({"a":1})");
}

TEST(HttpRequest, CloneCopiesQueryHeadersAndSharesBody) {
  httpRequest r("PUT", "x");
  r.SetQuery("q", "1").SetHeader("h", "v");
  ASSERT_TRUE(r.SetBody(Json{{"a", 1}}));
  auto c = r.Clone();
  c->SetQuery("q", "2");
  auto& clone = static_cast<httpRequest&>(*c);
  EXPECT_EQ(r.query()->at("q").front(), "1");
  EXPECT_EQ(clone.headers()->at("h"), "v");
  // Compares pointers, not text: the clone must hold the same string object, not an equal copy.
  EXPECT_EQ(r.bodyBuilder().GetBody(), clone.bodyBuilder().GetBody());
}

}  // namespace
}  // namespace corvanesync::driver::http

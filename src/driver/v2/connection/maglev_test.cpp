/*
 * Checks the hash, the prime search, the table, the key extraction and finally the selector behind
 * a real connection. The Maglev cases before the last build selectors on made-up URLs and need no
 * server; the last one starts three simulated coordinators and compares the client's choices with
 * the requests the cluster recorded.
 */
#include "driver/v2/connection/maglev.h"

#include <gtest/gtest.h>

#include <set>

#include "driver/v2/connection/call.h"
#include "driver/v2/connection/siphash.h"
#include "fixtures/driver_v2_connection.h"

namespace corvanesync::connection {
namespace {

// From eleven URLs on, byte order differs from number order: "coordinator-10" sorts before
// "coordinator-2". A position in List() is therefore not the number in the URL.
std::vector<std::string> Urls(int n) {
  std::vector<std::string> urls;
  for (int i = 0; i < n; ++i) urls.push_back("http://coordinator-" + std::to_string(i) + ":8529");
  return urls;
}

TEST(SipHash24, MatchesTheReferenceVectors) {
  // Key 00..0f, message 00..(len-1), from the reference implementation.
  SipKey key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  std::string message;
  for (int i = 0; i < 64; ++i) message.push_back(static_cast<char>(i));
  // The lengths cover an empty message, a single byte, and 63 bytes, which are seven full 8-byte
  // words and a 7-byte tail.
  const struct {
    size_t length;
    uint64_t want;
  } cases[] = {{0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull}, {63, 0x958a324ceb064572ull}};
  for (const auto& c : cases) EXPECT_EQ(SipHash24(key, message.substr(0, c.length)).value(), c.want) << c.length;
}

TEST(Maglev, NextPrime) {
  // The cases reach different parts of the test: 561 = 3 * 11 * 17 falls to trial division, 65537
  // has n - 1 = 2^16 and so d = 1 with s = 16, and 2^32 needs a result wider than 32 bits.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 2},
                                                 {1, 2},
                                                 {2, 2},
                                                 {3, 3},
                                                 {4, 5},
                                                 {6, 7},
                                                 {7, 7},
                                                 {8, 11},
                                                 {64, 67},
                                                 {65537, 65537},
                                                 {561, 563} /* Carmichael */,
                                                 {4294967296ull, 4294967311ull}};
  for (const auto& [n, want] : cases) EXPECT_EQ(findNextPrime(n), want) << n;
}

TEST(Maglev, TableSizesAndEveryEndpointHasEntries) {
  // One endpoint still gets two entries, as 2 is the smallest prime; a count that is itself prime,
  // such as 3 or 7, gets a table of exactly that size.
  const std::pair<int, size_t> cases[] = {{1, 2}, {3, 3}, {4, 5}, {6, 7}, {7, 7}, {64, 67}};
  for (const auto& [n, size] : cases) {
    auto m = maglevHashEndpoints::New(Urls(n), RequestDBNameValueExtractor).value();
    ASSERT_EQ(m->Table().size(), size) << n;
    // The table is never smaller than the list, so the first round of filling gives each endpoint
    // an entry. The set holds the distinct indexes and must therefore have n members.
    const std::set<uint32_t> used(m->Table().begin(), m->Table().end());
    EXPECT_EQ(used.size(), static_cast<size_t>(n)) << n;
  }
}

TEST(Maglev, TheEndpointOrderDoesNotMatter) {
  std::vector<std::string> urls = Urls(6);
  auto a = maglevHashEndpoints::New(urls, RequestDBNameValueExtractor).value();
  // Reversing and then swapping two URLs gives an order that is neither ascending nor descending.
  std::reverse(urls.begin(), urls.end());
  std::swap(urls[1], urls[4]);
  auto b = maglevHashEndpoints::New(urls, RequestDBNameValueExtractor).value();
  // Entries are only indexes, so equal tables mean equal choices only if the lists agree as well.
  EXPECT_EQ(a->Table(), b->Table());
  EXPECT_EQ(a->List(), b->List());
  for (const char* db : {"a", "b", "sales", "_system"}) {
    const std::string path = std::string("_db/") + db + "/_api/cursor";
    EXPECT_EQ(a->Get("", "POST", path).value(), b->Get("", "POST", path).value());
  }
}

TEST(Maglev, OneDatabaseGoesToOneEndpointAndAProvidedOneIsHonouredExactly) {
  auto m = maglevHashEndpoints::New(Urls(5), RequestDBNameValueExtractor).value();
  const std::string home = m->Get("", "GET", "_db/sales/_api/version").value();
  // Method, path after the name and surrounding blanks and slashes all vary, but the key stays
  // "sales".
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "_db/sales/_api/cursor"}, {"DELETE", "_db/sales/_api/cursor/12"}, {"PUT", "  /_db/sales/x/  "}}) {
    EXPECT_EQ(m->Get("", method, path).value(), home) << path;
  }
  // Keeps the last endpoint that is not home; with five in the list there is one.
  std::string other;
  for (const std::string& e : m->List()) {
    if (e != home) other = e;
  }
  // Only an exact match overrides the key: with "/" appended, or with an unknown host, the choice
  // falls back to home.
  EXPECT_EQ(m->Get(other, "GET", "_db/sales/_api/version").value(), other);
  EXPECT_EQ(m->Get(other + "/", "GET", "_db/sales/_api/version").value(), home);
  EXPECT_EQ(m->Get("http://elsewhere:1", "GET", "_db/sales/_api/version").value(), home);
}

TEST(Maglev, KeysOfTheExtractor) {
  const struct {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {"GET", "_db/_system/_api/database", "_system"}, {"GET", " /_db/sales/_api/x/ ", "sales"},
      {"GET", "_db/sales", "GET__db/sales"},           {"GET", "_api/version", "GET__api/version"},
      {"GET", "x/_db/sales/y", "GET_x/_db/sales/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestDBNameValueExtractor(c.method, c.path).value(), c.want) << c.path;

  // The empty provided endpoint matches nothing in the list, so Get has to call the extractor, and
  // its error must arrive behind the text naming method and path.
  auto failing = [](std::string_view, std::string_view) -> Result<std::string> { return Fail(errors::New("no key")); };
  auto m = maglevHashEndpoints::New(Urls(2), failing).value();
  const Result<std::string> r = m->Get("", "GET", "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "could not extract value for method 'GET' path 'p': no key");
}

TEST(Maglev, AnEmptyListBuildsAndEveryGetFails) {
  auto m = maglevHashEndpoints::New({}, RequestDBNameValueExtractor).value();
  // Even a provided endpoint does not help, because Get tests for an empty list before comparing.
  const Result<std::string> r = m->Get("http://x", "GET", "_api/version");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no endpoints known");
}

TEST(Maglev, AgainstThreeCoordinatorsEveryRequestOfOneDatabaseReachesOne) {
  auto cluster = testing::StartCoordinators(3);
  auto conn =
      NewHttpConnection({.Endpoint = NewMaglevHashEndpoints(cluster->endpoints(), RequestDBNameValueExtractor).value()})
          .value();
  ScopedContext ctx(WithTimeout(Background(), std::chrono::seconds(10)));
  RequestModifier auth = [&](Request& r) {
    r.AddHeader("Authorization", cluster->AuthorizationHeader());
    return Ok();
  };
  // Hit counts add up over the whole test, so each database is judged by the difference between
  // two snapshots.
  auto hits = [&] {
    std::vector<uint64_t> h;
    for (int i = 0; i < 3; ++i) h.push_back(cluster->journal().Hits("coordinator-" + std::to_string(i)));
    return h;
  };
  for (const char* db : {"_system", "sales", "hr", "ops", "a", "b"}) {
    const std::vector<uint64_t> before = hits();
    std::set<std::string> reached;
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      for (const char* rest : {"_admin/echo", "_api/version"}) {
        const Response r =
            CallWithChecks(ctx.ctx(), *conn, method, NewUrl({"_db", db, rest}), Output(), {}, {auth}).value();
        reached.insert(r.Endpoint());
      }
    }
    // This looks at the endpoint the client noted in each Response; the journal counts below show
    // independently where the requests arrived.
    ASSERT_EQ(reached.size(), 1u) << db;
    const std::vector<uint64_t> after = hits();
    int touched = 0;
    for (int i = 0; i < 3; ++i) {
      if (after[i] != before[i]) {
        ++touched;
        // Four methods times two paths make 8 requests, all expected at the one coordinator
        // touched.
        EXPECT_EQ(after[i] - before[i], 8u) << db;
      }
    }
    EXPECT_EQ(touched, 1) << db;
  }
}

}  // namespace
}  // namespace corvanesync::connection

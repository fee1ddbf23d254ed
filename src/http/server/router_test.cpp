/*
 * Drives a Router in memory, with no socket or server behind it: a fixed route table is built,
 * each request of a case table goes through Serve, and a recording writer keeps the answer for
 * comparison. The handlers write their route's name and the parameters they were given, so a body
 * shows both which route won and how its values were decoded. Registration failures and CleanPath
 * are checked directly, without a request.
 */
#include "http/server/router.h"

#include <gtest/gtest.h>

namespace corvanesync::httpserver {
namespace {

// Records what a handler answered.
class Recorder final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  // The first status wins and later calls change nothing; 0 stands for not set yet.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  // Writing before any WriteHeader fixes the status at 200, so a later WriteHeader has no effect.
  // Successive writes add up in body.
  Status Write(std::string_view data) override {
    if (status == 0) status = 200;
    body += data;
    return Ok();
  }
  Status Flush() override { return Ok(); }
  Result<std::unique_ptr<http::Conn>> Hijack() override { return Fail(errors::New("not here")); }
  // An answer that set headers but neither a status nor a body counts as 200.
  int Code() const { return status == 0 ? 200 : status; }

  Header header_;
  int status = 0;
  std::string body;
};

// Some routes compete for the same place: "/files/static" with "/files/:name", and
// "/_api/worker/configure" (POST) with "/_api/worker/:id" (GET). "/_api/sync/barrier" has two
// methods, so its Allow header must list both.
Router TestRouter() {
  Router r;
  auto named = [](std::string name) {
    // The name is captured by copy, because the handler is kept in the router long after named has
    // returned.
    return [name](const Context&, const Request&, ResponseWriter& w, const Params& p) {
      std::string out = name;
      // Pairs come out in the order values() yields them; the checksum case expects the pattern's
      // order, "checksum db=db1 col=c shardIndex=3".
      for (const auto& [k, v] : p.values()) out += fmt::format(" {}={}", k, v);
      // A failed write shows as the client's error.
      (void)w.Write(out);
    };
  };
  EXPECT_TRUE(r.Handle("GET", "/_api/task", named("tasks")));
  EXPECT_TRUE(r.Handle("GET", "/_api/task/id/:id", named("task")));
  EXPECT_TRUE(r.Handle("GET", "/_api/worker/:id", named("worker")));
  EXPECT_TRUE(r.Handle("POST", "/_api/worker/configure", named("configure")));
  EXPECT_TRUE(r.Handle("GET", "/_api/health", named("health")));
  EXPECT_TRUE(r.Handle("GET", "/_api/sync/barrier", named("barrier")));
  EXPECT_TRUE(r.Handle("DELETE", "/_api/sync/barrier", named("cancel-barrier")));
  EXPECT_TRUE(r.Handle("GET", "/_api/sync/database/:db/collection/:col/shard/:shardIndex/checksum", named("checksum")));
  EXPECT_TRUE(r.Handle("GET", "/debug/pprof/*path", named("pprof")));
  EXPECT_TRUE(r.Handle("GET", "/files/static", named("static")));
  EXPECT_TRUE(r.Handle("GET", "/files/:name", named("file")));
  return r;
}

struct Case {
  std::string method;
  std::string target;
  int status;
  std::string body;      // exact body, when not empty
  std::string location;  // expected Location, when not empty
  std::string allow;     // expected Allow, when not empty
};

TEST(Router, AnswersPeersAsTheRouteTableSays) {
  Router r = TestRouter();
  const Case cases[] = {
      {"GET", "/_api/task", 200, "tasks", "", ""},
      {"GET", "/_api/task/id/t1", 200, "task id=t1", "", ""},
      {"GET", "/_api/sync/database/db1/collection/c/shard/3/checksum", 200, "checksum db=db1 col=c shardIndex=3", "",
       ""},
      {"GET", "/debug/pprof/", 200, "pprof path=/", "", ""},
      {"GET", "/debug/pprof/heap/x", 200, "pprof path=/heap/x", "", ""},
      // Each parameter is decoded once: an escaped "/" or space stays inside
      // the value, and nothing in it is cleaned.
      {"GET", "/_api/worker/a%2Fb%20c", 200, "worker id=a/b c", "", ""},
      {"GET", "/files/..%2F..%2Fetc", 200, "file name=../../etc", "", ""},
      {"GET", "/_api/task/id/%252F", 200, "task id=%2F", "", ""},
      {"GET", "/_api/%74ask", 200, "tasks", "", ""},
      {"GET", "/_API/worker/a%2Fb", 301, "", "/_api/worker/a%2Fb", ""},
      // A static segment wins over a parameter at the same place.
      {"GET", "/files/static", 200, "static", "", ""},
      {"GET", "/files/other", 200, "file name=other", "", ""},
      // A parameter matches exactly one non-empty segment.
      {"GET", "/_api/task/id/", 404, "404 page not found\n", "", ""},
      {"GET", "/_api/task/t1", 404, "404 page not found\n", "", ""},
      // Trailing slash: 301 for GET, 307 otherwise; the query is kept.
      {"GET", "/_api/task/?x=1", 301, "", "/_api/task?x=1", ""},
      {"DELETE", "/_api/sync/barrier/", 307, "", "/_api/sync/barrier", ""},
      {"GET", "/debug/pprof", 301, "", "/debug/pprof/", ""},
      // Case-insensitive and cleaned paths redirect to the registered form.
      {"GET", "/_API/Health", 301, "", "/_api/health", ""},
      {"GET", "/_api//sync/./x/../barrier", 301, "", "/_api/sync/barrier", ""},
      {"GET", "/_API/worker/AbC", 301, "", "/_api/worker/AbC", ""},
      // A path known only for other methods.
      {"POST", "/_api/task", 405, "Method Not Allowed\n", "", "GET, OPTIONS"},
      {"PUT", "/_api/sync/barrier", 405, "Method Not Allowed\n", "", "DELETE, GET, OPTIONS"},
      {"OPTIONS", "/_api/sync/barrier", 200, "", "", "DELETE, GET, OPTIONS"},
      {"OPTIONS", "/nowhere", 404, "404 page not found\n", "", ""},
      {"GET", "/nowhere", 404, "404 page not found\n", "", ""},
      {"GET", "/", 404, "404 page not found\n", "", ""},
  };
  for (const Case& c : cases) {
    // Adds the method and target to a failure's message, since all cases share the expectations
    // below.
    SCOPED_TRACE(c.method + " " + c.target);
    Request req;
    req.method = c.method;
    req.target = c.target;
    size_t q = c.target.find('?');
    // Without a "?", q is npos and the whole target is the path. "/_api/task/?x=1" splits into
    // "/_api/task/" and "x=1". The path stays percent-encoded, as routing works on raw_path.
    req.raw_path = c.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = c.target.substr(q + 1);
    Recorder w;
    r.Serve(Background(), req, w);
    EXPECT_EQ(w.Code(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body);
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(w.header_.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    // Location and Allow are compared even when the case leaves them empty, so an unexpected
    // redirect target or method list fails too.
    EXPECT_EQ(w.header_.Get("Location"), c.location);
    EXPECT_EQ(w.header_.Get("Allow"), c.allow);
  }
}

// A duplicate is the same method with the same pattern: GET "/_api/task" is already in the table,
// while PUT on that path is new. The null handlers are never called, as nothing is served here.
TEST(Router, RefusesDuplicateAndMalformedRoutes) {
  Router r = TestRouter();
  EXPECT_FALSE(r.Handle("GET", "/_api/task", nullptr));
  EXPECT_TRUE(r.Handle("PUT", "/_api/task", nullptr));
  EXPECT_FALSE(r.Handle("GET", "relative", nullptr));
  EXPECT_FALSE(r.Handle("GET", "/a/:/b", nullptr));
  EXPECT_FALSE(r.Handle("GET", "/a/*rest/b", nullptr));
}

// In "/a/./b/../c" the "." drops out and ".." removes "b", leaving "/a/c". A ".." at the root
// stays there, and a final ".." leaves a trailing slash, so "/a/b/.." becomes "/a/".
TEST(Router, CleanPathResolvesDotsAndKeepsTrailingSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"}, {"a/b", "/a/b"}, {"//a//b/", "/a/b/"}, {"/a/./b/../c", "/a/c"}, {"/../..", "/"}, {"/a/b/..", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace corvanesync::httpserver

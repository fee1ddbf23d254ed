/*
 * Runs the answer helpers against an in-memory writer and compares status, headers and exact body
 * text, then feeds the body parser input it must refuse and input it must accept. The error cases
 * pin that the cause inside a wrapped error picks the status, while the full text becomes the
 * message.
 */
#include "syncapi/server/respond.h"

#include <gtest/gtest.h>

#include "syncapi/checksums.h"
#include "syncapi/sync_status.h"

namespace corvanesync::server {
namespace {

class Recorder final : public ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int s) override {
    // The first status sticks, 0 standing for none yet, so a later call cannot hide what was sent
    // first.
    if (status == 0) status = s;
  }
  Status Write(std::string_view data) override {
    body += data;
    return Ok();
  }
  Status Flush() override { return Ok(); }
  Result<std::unique_ptr<http::Conn>> Hijack() override { return Fail(errors::New("not here")); }

  http::Header header_;
  int status = 0;
  std::string body;
};

TEST(Respond, ErrorsAnswerWithTheStatusOfTheirCause) {
  struct Case {
    Error err;
    int status;
    std::string body;
    std::string location;
  };
  // Wrapping must not hide the cause: 409 is found beneath "while saving", and the message still
  // joins both texts. The last two rows have no known cause and fall through to 500.
  const Case cases[] = {
      {errors::Wrap(syncapi::NewStatusError(409, "conflict"), "while saving"), 409,
       R"({"error":"while saving: conflict"})", ""},
      {errors::Wrap(syncapi::NewRedirectToError("https://leader:8629/x"), "not the leader"), 307,
       R"({"error":"not the leader: redirect to https://leader:8629/x"})", "https://leader:8629/x"},
      {errors::Wrap(errors::DeadlineExceeded(), "fetching"), 408, R"({"error":"fetching: context deadline exceeded"})",
       ""},
      {errors::Wrap(errors::ContextCanceled(), "fetching"), 500,
       R"({"error":"context canceled: fetching: context canceled"})", ""},
      {errors::New("a <b> & c"), 500, R"({"error":"a \u003cb\u003e \u0026 c"})", ""},
      {errors::New(""), 500, R"({"error":"Unknown error"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    Recorder w;
    handleError(w, c.err);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.header_.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.header_.Get("Location"), c.location);
  }
}

TEST(Respond, SuccessesAreEmptyObjectsOrRecordsWithANewline) {
  // The overload without a record writes a bare "{}"; the one with a record ends in a newline,
  // even for default fields.
  Recorder none;
  ASSERT_TRUE(sendJSON(none, 200));
  EXPECT_EQ(none.body, "{}");
  Recorder empty;
  ASSERT_TRUE(sendJSON(empty, 200, syncapi::ChecksumSynchronizationRequestOptions{}));
  EXPECT_EQ(empty.body, "{\"timeout\":0}\n");
  Recorder role;
  ASSERT_TRUE(sendJSON(role, 201, syncapi::RoleInfo{.Role = "a&b"}));
  EXPECT_EQ(role.status, 201);
  EXPECT_EQ(role.body, "{\"role\":\"a\\u0026b\"}\n");
}

TEST(Respond, BodiesThatDoNotDecodeAreBadRequests) {
  // An empty body and "{" are not JSON; "[]" is, but not an object, and the last has text where a
  // number belongs.
  for (std::string body : {"", "{", "[]", R"({"timeout":"x"})"}) {
    SCOPED_TRACE(body);
    httpserver::Request req;
    req.body = body;
    syncapi::ChecksumSynchronizationRequestOptions target;
    auto st = parseBody(req, target);
    ASSERT_FALSE(st);
    EXPECT_TRUE(syncapi::IsBadRequest(st.error()));
    EXPECT_TRUE(st.error().Message().starts_with("Cannot parse request body: "));
    // Wrapping puts new text in front, so the cause's own text comes last.
    EXPECT_TRUE(st.error().Message().ends_with(": bad request"));
  }
  httpserver::Request req;
  req.body = R"({"timeout":3,"unknown":true})";
  syncapi::ChecksumSynchronizationRequestOptions target;
  ASSERT_TRUE(parseBody(req, target));
  EXPECT_EQ(target.Timeout.count(), 3);
}

}  // namespace
}  // namespace corvanesync::server

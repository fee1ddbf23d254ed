/*
 * Checks the HTTP connection, its codecs and the request, path and array helpers. For the sending
 * side, the echo route returns what the coordinator received; for the receiving side, an injected
 * fault supplies a chosen status, body and content type. The cluster's journal serves where the
 * raw sent bytes or the number of hits matter. The plain TEST cases need no cluster.
 */
#include "driver/v2/connection/connection.h"

#include <gtest/gtest.h>

#include "driver/v2/connection/array.h"
#include "driver/v2/shared/errors.h"
#include "fakecluster/fakecluster.h"
#include "fixtures/driver_v2_connection.h"

namespace corvanesync::connection {
namespace {

struct EchoReply {
  std::string path;
  std::string rawQuery;
  std::string requestBody;
  std::map<std::string, std::string> headers;
};
CS_RECORD(EchoReply, CS_FIELD(path, "path"), CS_FIELD(rawQuery, "rawQuery"), CS_FIELD(requestBody, "requestBody"),
          CS_FIELD(headers, "headers"))

struct VersionReply {
  shared::ResponseStruct envelope;
  std::string version;
};
// Embedding reads the envelope's fields from the same JSON object as version, so one flat reply
// can fill both.
CS_RECORD(VersionReply, CS_EMBED(envelope), CS_FIELD(version, "version"))

struct ArrayHolder {
  Array result;
};
CS_RECORD(ArrayHolder, CS_FIELD(result, "result"))

class HeaderAuth final : public Authentication {
 public:
  explicit HeaderAuth(std::string value) : value_(std::move(value)) {}
  Status RequestModifier(Request& r) const override {
    r.AddHeader("Authorization", value_);
    return Ok();
  }

 private:
  std::string value_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = testing::StartCoordinators();
    conn_ = NewHttpConnection({.Authentication = std::make_shared<HeaderAuth>(cluster_->AuthorizationHeader()),
                               .Endpoint = std::make_shared<testing::FixedEndpoint>(cluster_->endpoints()[0])})
                .value();
  }

  // Must be called before the request it is meant for. Times(1) uses the fault up with one reply,
  // so later requests reach the normal routes again; coordinator 0 is the one the fixture's
  // endpoint points at.
  void Fault(int status, std::string body, std::string type) {
    cluster_->coordinator(0).InjectFault(
        fakecluster::Fault::Respond(status, std::move(body), std::move(type)).Times(1));
  }

  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<Connection> conn_;
  // The ten seconds start when the fixture is built, so starting the cluster and all requests of a
  // case share them.
  ScopedContext ctx_{WithTimeout(Background(), std::chrono::seconds(10))};
};

TEST_F(ConnectionTest, SendsHeadersQueryAndBodyAndDecodesTheReply) {
  // The ".." cancels "x" when the parts are joined, so the coordinator sees /_admin/echo.
  Request req = conn_->NewRequest("POST", {"_admin", "x", "..", "echo"}).value();
  // Added out of order on purpose: the query is sent sorted by key, while the two values of "a"
  // keep the order they were added in. The escaping turns "&" into %26 and the space into a plus
  // sign.
  req.AddQuery("b", "two words");
  req.AddQuery("a", "1");
  req.AddQuery("a", "&");
  req.AddHeader("x-test", "v");
  req.SetBody(std::map<std::string, std::string>{{"k", "<&>"}});
  req.SetBody(std::optional<Value>());  // an absent body keeps the one set
  EchoReply echo;
  const Response resp = conn_->Do(ctx_.ctx(), req, echo).value();
  EXPECT_EQ(resp.Code(), 200);
  EXPECT_EQ(resp.Content(), "application/json");
  EXPECT_EQ(resp.Endpoint(), cluster_->endpoints()[0]);
  EXPECT_EQ(echo.path, "/_admin/echo");
  EXPECT_EQ(echo.rawQuery, "a=1&a=%26&b=two+words");
  EXPECT_EQ(echo.requestBody, "{\"k\":\"\\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ(echo.headers["X-Test"], "v");
  EXPECT_EQ(echo.headers["Content-Type"], "application/json");
  EXPECT_EQ(echo.headers["Accept"], "application/json");
}

TEST_F(ConnectionTest, AStatusOutsideTheAllowedCodesIsACorvaneError) {
  // Both replies carry status 404, which is not in the allowed list {200}. The envelope supplies
  // number 1202 and its message; the HTML body supplies neither, so the number stays 0 and the
  // message empty while the code still comes from the status.
  const struct {
    const char* name;
    std::string body;
    std::string type;
    int64_t num;
    std::string message;
  } cases[] = {
      {"envelope", R"({"error":true,"code":404,"errorNum":1202,"errorMessage":"no such document"})",
       "application/json; charset=utf-8", 1202, "no such document"},
      {"html", "<html>not found</html>", "text/html", 0, ""},
  };
  for (const auto& c : cases) {
    Fault(404, c.body, c.type);
    Request req = conn_->NewRequest("GET", {"_api", "version"}).value();
    VersionReply out;
    // A marker value: if Do decoded the error body into the output or reset it, the check below
    // would notice.
    out.version = "untouched";
    const Result<Response> r = conn_->Do(ctx_.ctx(), req, out, {200});
    ASSERT_FALSE(r) << c.name;
    const auto* e = errors::As<shared::CorvaneError>(r.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_TRUE(e->HasError) << c.name;
    EXPECT_EQ(e->Code, 404) << c.name;
    EXPECT_EQ(e->ErrorNum, c.num) << c.name;
    EXPECT_EQ(e->ErrorMessage, c.message) << c.name;
    EXPECT_EQ(out.version, "untouched") << c.name;
    // The extra wrapping shows that IsCodeError searches the causes and not just the outermost
    // error.
    EXPECT_TRUE(IsCodeError(errors::WithStack(r.error()), 404)) << c.name;
    EXPECT_FALSE(IsCodeError(r.error(), 409)) << c.name;
  }
}

TEST_F(ConnectionTest, WithoutAllowedCodesTheBodyIsDecodedWhateverTheStatus) {
  // No allowed codes are passed to Do, so even a 500 is a successful call and its envelope lands
  // in the output.
  Fault(500, R"({"error":true,"code":500,"errorNum":4,"errorMessage":"boom"})", "application/json");
  Request req = conn_->NewRequest("GET", {"_api", "version"}).value();
  VersionReply out;
  const Response resp = conn_->Do(ctx_.ctx(), req, out).value();
  EXPECT_EQ(resp.Code(), 500);
  EXPECT_EQ(out.envelope.ErrorNum, 4);
  EXPECT_EQ(out.envelope.String(), "Response error (Code: 500) (ErrorNum: 4): boom");

  // An empty body makes the codec report the end of the stream, which Do accepts, so the output
  // keeps its old value.
  Fault(204, "", "application/json");
  out.version = "kept";
  Request empty = conn_->NewRequest("GET", {"_api", "version"}).value();
  EXPECT_EQ(conn_->Do(ctx_.ctx(), empty, out).value().Code(), 204);
  EXPECT_EQ(out.version, "kept");

  // Status 200 does not help here: a body that is present but malformed fails the call.
  Fault(200, "{not json", "application/json");
  Request bad = conn_->NewRequest("GET", {"_api", "version"}).value();
  EXPECT_FALSE(conn_->Do(ctx_.ctx(), bad, out));
}

TEST_F(ConnectionTest, TheCodecFollowsTheRepliesContentType) {
  // The last two types match no codec, the upper-case one because the comparison is exact, so they
  // fall back to the connection's own type, JSON.
  const struct {
    std::string type;
    const Decoder* want;
  } cases[] = {
      {"text/plain", &bytesDecoder()},
      {"application/zip", &bytesDecoder()},
      {"application/octet-stream", &bytesDecoder()},
      {"application/json", &jsonDecoder()},
      {"application/x-quobin", &qbinDecoder()},
      {"APPLICATION/OCTET-STREAM", &jsonDecoder()},
      {"", &jsonDecoder()},
  };
  // Comparing addresses is enough, as each codec exists as one shared instance.
  for (const auto& c : cases) EXPECT_EQ(&conn_->Decoder(c.type), c.want) << c.type;

  // The charset parameter has to be dropped before the lookup. Otherwise the type would fall back
  // to JSON, which cannot fill a Bytes output.
  Fault(200, "raw bytes", "text/plain; charset=utf-8");
  Request req = conn_->NewRequest("GET", {"_api", "version"}).value();
  Bytes raw;
  ASSERT_TRUE(conn_->Do(ctx_.ctx(), req, raw));
  EXPECT_EQ(raw.data, "raw bytes");
}

TEST_F(ConnectionTest, TheCallersContentTypeIsKeptButTheBodyUsesTheConnectionsCodec) {
  Request req = conn_->NewRequest("PUT", {"_admin/echo"}).value();
  // The lower-case spelling must still count as a content type, so that the default is not sent in
  // its place. The header does not choose the codec: the body goes out as the JSON text [1,2] with
  // a newline.
  req.AddHeader("content-type", "application/x-quobin");
  req.SetBody(std::vector<int>{1, 2});
  EchoReply echo;
  ASSERT_TRUE(conn_->Do(ctx_.ctx(), req, echo));
  EXPECT_EQ(echo.headers["Content-Type"], "application/x-quobin");
  EXPECT_EQ(echo.requestBody, "[1,2]\n");
}

TEST_F(ConnectionTest, ABinaryConnectionSendsAndReadsBinaryValues) {
  // Shares the fixture's cluster but has its own content type, which sets both the Content-Type
  // and Accept headers as well as the body's codec.
  auto qconn = NewHttpConnection({.Authentication = std::make_shared<HeaderAuth>(cluster_->AuthorizationHeader()),
                                  .Endpoint = std::make_shared<testing::FixedEndpoint>(cluster_->endpoints()[0]),
                                  .ContentType = "application/x-quobin"})
                   .value();
  Request req = qconn->NewRequest("PUT", {"_admin/echo"}).value();
  req.SetBody(std::map<std::string, int>{{"n", 1}});
  EchoReply echo;
  auto resp = qconn->Do(ctx_.ctx(), req, echo);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Content(), "application/x-quobin");
  // The last journal entry is this request only as long as nothing else is sent first, so it is
  // read before the version request below.
  const fakecluster::JournalEntry sent = cluster_->journal().Entries().back();
  EXPECT_EQ(sent.header.Get("Content-Type"), "application/x-quobin");
  EXPECT_EQ(sent.header.Get("Accept"), "application/x-quobin");
  EXPECT_EQ(quobin::Slice(sent.body).JSONString().value(), R"({"n":1})");
  // The simulation hands the routes a binary body as its JSON text.
  EXPECT_EQ(echo.requestBody, R"({"n":1})");

  Request version = qconn->NewRequest("GET", {"_api", "version"}).value();
  VersionReply reply;
  ASSERT_TRUE(qconn->Do(ctx_.ctx(), version, reply));
  EXPECT_FALSE(reply.version.empty());
}

TEST(QbinCodec, EncodesAndDecodesThroughTheRecordDescriptions) {
  const EchoReply sent{.path = "/p", .rawQuery = "a=1", .requestBody = "", .headers = {{"X", "y"}}};
  const std::string bytes = qbinDecoder().Encode(Value::Of(sent)).value();
  auto text = quobin::Slice(bytes).JSONString();
  ASSERT_TRUE(text) << text.error().Message();
  // The members appear sorted by name, with headers first, and not in the order CS_RECORD lists
  // them.
  EXPECT_EQ(*text, R"({"headers":{"X":"y"},"path":"/p","rawQuery":"a=1","requestBody":""})");
  EchoReply back;
  ASSERT_TRUE(qbinDecoder().Reencode(Value::Of(sent), back));
  EXPECT_EQ(back.path, "/p");
  EXPECT_EQ(back.headers, sent.headers);
  // Raw bytes have no Quobin form, so encoding them is an error and not a pass-through.
  EXPECT_FALSE(qbinDecoder().Encode(Value::Of(Bytes{"raw"})));
}

TEST_F(ConnectionTest, FailuresBeforeSendingSendNothing) {
  class Failing final : public Authentication {
   public:
    Status RequestModifier(Request&) const override { return Fail(errors::New("no credentials")); }
  };
  // Taken before the failing call, so an equal count afterwards shows that the request never left.
  const size_t before = cluster_->journal().Hits("coordinator-0");
  // Replaces the fixture's working credentials on the live connection; the request started below
  // picks up the new ones.
  ASSERT_TRUE(conn_->SetAuthentication(std::make_shared<Failing>()));
  Request req = conn_->NewRequest("GET", {"_api", "version"}).value();
  const Result<Response> r = conn_->Do(ctx_.ctx(), req, Output());
  ASSERT_FALSE(r);
  // Cause goes down to the innermost error, so the check does not depend on context wrapped around
  // it.
  EXPECT_EQ(errors::Cause(r.error()).Message(), "no credentials");
  EXPECT_EQ(cluster_->journal().Hits("coordinator-0"), before);

  class NoEndpoint final : public Endpoint {
   public:
    Result<std::string> Get(std::string_view, std::string_view, std::string_view) const override {
      return Fail(errors::New("none"));
    }
    std::vector<std::string> List() const override { return {}; }
  };
  // With this selector the failure comes while the request is being built, before there is
  // anything to send. The selector's own text "none" is not the message; the caller sees the
  // endpoint it asked for.
  ASSERT_TRUE(conn_->SetEndpoint(std::make_shared<NoEndpoint>()));
  const Result<Request> none = conn_->NewRequestWithEndpoint("http://x", "GET", {"_api"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Unable to resolve endpoint for http://x");
}

TEST(Request, QueryHeadersAndPaths) {
  Request r("GET", "http://h:1", "/p", "http://h:1");
  // An empty value reads back as absent through GetQuery, yet the URL checked below still carries
  // "e=".
  r.AddQuery("e", "");
  EXPECT_FALSE(r.GetQuery("e"));
  EXPECT_FALSE(r.GetQuery("missing"));
  r.AddQuery("q", "1");
  EXPECT_EQ(r.GetQuery("q"), "1");
  r.AddHeader("content-type", "a");
  // Headers are stored under the exact spelling given, so this adds a second entry and the lookup
  // by the first spelling still finds "a".
  r.AddHeader("Content-Type", "b");
  EXPECT_EQ(r.GetHeader("content-type"), "a");
  EXPECT_EQ(r.Headers().size(), 2u);
  r.SetFragment("f");
  EXPECT_EQ(r.URL(), "http://h:1/p?e=&q=1#f");

  // Empty parts and "." vanish, and ".." removes the part before it. In a, .., .., b the first
  // ".." cancels a and the second has nothing left to cancel, so a relative path keeps it: "../b".
  // Under a leading "/" there is nothing above the root, so it is dropped and "/b" remains.
  const struct {
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {{"_db", "", "x", "_api"}, "_db/x/_api"},
      {{"/_db//x/", "./y"}, "/_db/x/y"},
      {{"a", "..", "..", "b"}, "../b"},
      {{"/", "..", "b"}, "/b"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.parts), c.want);
  EXPECT_EQ(CanonicalHeaderKey("x-corvane-TRX-id"), "X-Corvane-Trx-Id");
}

TEST(Array, ReadsElementByElement) {
  const struct {
    const char* json;
    std::vector<int> want;
  } cases[] = {{R"({"result":[]})", {}}, {R"({"result":[1, 2]})", {1, 2}}};
  for (const auto& c : cases) {
    ArrayHolder h;
    ASSERT_TRUE(json::Unmarshal(c.json, h)) << c.json;
    std::vector<int> got;
    // More must turn false after the last element, at once for the empty array, or the loop would
    // run into a failing Unmarshal.
    while (h.result.More()) {
      int v = 0;
      ASSERT_TRUE(h.result.Unmarshal(v)) << c.json;
      got.push_back(v);
    }
    EXPECT_EQ(got, c.want) << c.json;
    // Reading past the end is an error and does not yield a default value.
    int v = 0;
    EXPECT_FALSE(h.result.Unmarshal(v)) << c.json;
  }
  // An Array that was never filled from JSON behaves like one already read to its end.
  Array never;
  EXPECT_FALSE(never.More());
  int v = 0;
  EXPECT_FALSE(never.Unmarshal(v));
}

}  // namespace
}  // namespace corvanesync::connection

#include "tunnel/debugging.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvanesync::tunnel {
namespace {

TEST(MaskValue, OnlyAuthorizationCredentialsAreMasked) {
  struct Case {
    std::string key;
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"Authorization", "Bearer abc.def", "Bearer <masked>"},
      {"authorization", "bearer abc", "bearer <masked>"},
      {"AUTHORIZATION", "Basic dXNlcjpwdw==", "Basic <masked>"},
      {"Authorization", "Negotiate tok", "Negotiate <masked>"},
      {"Authorization", "Token abc", "<masked>"},  // an unknown type is masked whole
      {"Authorization", "abc", "<masked>"},
      {"Authorization", " Bearer abc", "<masked>"},  // a leading blank: the whole value is the type
      {"Authorization", "Bearer", "Bearer"},         // a type word alone is shown
      {"Authorization", "Bearer ", "Bearer"},
      {"Authorization", "", ""},
      {"X-Stream-Protocol-Version", "PortForwarding-v1", "PortForwarding-v1"},
      {"Proxy-Authorization", "Basic x", "Basic x"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskValue(c.key, c.value), c.shown) << c.key << ": " << c.value;
}

TEST(ToCurl, QuotesEveryHeaderAndMasksTheToken) {
  http::Request req{.method = "POST", .url = "https://fw.example/forwarder?x=1"};
  req.header.Add("Authorization", "Bearer secret-token");
  req.header.Add("X-Note", "say \"hi\"\n");
  EXPECT_EQ(ToCurl(req),
            "curl -v -XPOST  -H \"Authorization: Bearer <masked>\" -H \"X-Note: say \\\"hi\\\"\\n\" "
            "'https://fw.example/forwarder?x=1'");
}

// A transport that fails, or answers with a fixed header.
class ScriptedTransport final : public http::Transport {
 public:
  explicit ScriptedTransport(std::optional<Error> failure) : failure_(std::move(failure)) {}
  Result<http::Response> Do(const Context&, const http::Request&) override {
    if (failure_) return Fail(*failure_);
    return http::Response{.status = 404, .header = {{"Content-Type", "text/plain"}}, .body = "gone"};
  }

 private:
  std::optional<Error> failure_;
};

struct DebugFixture {
  std::shared_ptr<logging::MemoryWriter> writer = std::make_shared<logging::MemoryWriter>();
  ManualClock clock;
  logging::Logger log = logging::NewLogger({{.writer = writer}}, clock);

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& line : writer->Lines()) {
      const auto parsed = nlohmann::json::parse(line);
      EXPECT_EQ(parsed.value("level", ""), "info") << line;
      out.push_back(parsed.value("message", ""));
    }
    return out;
  }
};

TEST(DebuggingRoundTripper, EveryLevelLogsItsLinesInOrder) {
  DebugFixture f;
  auto debugging = NewDebuggingRoundTripper(
      f.log, std::make_shared<ScriptedTransport>(std::nullopt),
      {DebugLevel::kJustURL, DebugLevel::kURLTiming, DebugLevel::kCurlCommand, DebugLevel::kRequestHeaders,
       DebugLevel::kResponseStatus, DebugLevel::kResponseHeaders, DebugLevel::kDetailedTiming},
      f.clock);
  http::Request req{.method = "GET", .url = "http://x/y"};
  req.header.Add("Authorization", "Bearer t0k");
  auto answer = debugging->Do(Background(), req);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "gone");
  const std::vector<std::string> want{
      "GET http://x/y",
      "curl -v -XGET  -H \"Authorization: Bearer <masked>\" 'http://x/y'",
      "Request Headers:",
      "    Authorization: Bearer <masked>",
      "GET http://x/y 404 Not Found in 0 milliseconds",
      "HTTP Statistics: DNSLookup 0 ms Dial 0 ms TLSHandshake 0 ms Duration 0 ms",
      "Response Status: 404 Not Found in 0 milliseconds",
      "Response Headers:",
      "    Content-Type: text/plain",
  };
  EXPECT_EQ(f.Messages(), want);
}

TEST(DebuggingRoundTripper, AFailedRequestLogsNoStatusNorHeadersAndKeepsItsError) {
  DebugFixture f;
  auto debugging = NewDebuggingRoundTripper(f.log, std::make_shared<ScriptedTransport>(errors::New("dial refused")),
                                            {DebugLevel::kResponseStatus, DebugLevel::kResponseHeaders}, f.clock);
  auto answer = debugging->Stream(Background(), {.method = "POST", .url = "http://x/"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(), "dial refused");
  EXPECT_EQ(f.Messages(), (std::vector<std::string>{"Response Status:  in 0 milliseconds", "Response Headers:"}));
}

}  // namespace
}  // namespace corvanesync::tunnel

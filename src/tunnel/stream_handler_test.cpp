#include "tunnel/stream_handler.h"

#include <gtest/gtest.h>

namespace corvanesync::tunnel {
namespace {

// A stream that is only its opening headers.
class HeadersOnlyStream final : public Stream {
 public:
  explicit HeadersOnlyStream(http::Header h) : headers_(std::move(h)) {}
  Status Close() override { return Ok(); }
  const http::Header& Headers() const override { return headers_; }
  uint32_t Identifier() const override { return 2; }
  Result<size_t> Read(std::span<char>) override { return Fail(errors::EndOfStream()); }
  Status Reset() override { return Ok(); }
  Status Write(std::span<const char>) override { return Ok(); }

 private:
  http::Header headers_;
};

TEST(NewStreamHandler, QueuesDataStreamsAndRefusesTheRest) {
  struct Case {
    http::Header headers;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {{{"streamType", "data"}, {"requestID", "7"}}, ""},
      {{{"STREAMTYPE", "data"}, {"requestid", "8"}}, ""},
      {{{"requestID", "7"}}, "\"streamType\" header is required"},
      {{{"streamType", ""}, {"requestID", "7"}}, "\"streamType\" header is required"},
      {{{"streamType", "data"}}, "\"requestID\" header is required"},
      {{{"streamType", "error"}, {"requestID", "7"}}, "invalid stream type \"error\""},
      {{{"streamType", "Data"}, {"requestID", "7"}}, "invalid stream type \"Data\""},
  };
  for (const Case& c : cases) {
    StreamQueue queue(1);
    NewStreamHandler handler = GetNewStreamHandler(queue, Background());
    const Status verdict = handler(std::make_shared<HeadersOnlyStream>(c.headers), Event());
    if (c.refusal.empty()) {
      EXPECT_TRUE(verdict) << verdict.error().Message();
      EXPECT_EQ(queue.Size(), 1u);
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().Message(), c.refusal);
      EXPECT_EQ(queue.Size(), 0u);
    }
  }
}

}  // namespace
}  // namespace corvanesync::tunnel

#include "tunnel/frame.h"

#include <gtest/gtest.h>

namespace corvanesync::tunnel {
namespace {

TEST(SpdyFrame, EveryTypeSurvivesARoundTrip) {
  const std::vector<Frame> frames = {
      DataFrame{5, kFlagFin, "payload"},
      DataFrame{7, 0, ""},
      SynStreamFrame{.streamId = 3,
                     .associatedId = 1,
                     .priority = 5,
                     .slot = 2,
                     .flags = kFlagFin | kFlagUnidirectional,
                     .headerBlock = "block"},
      SynReplyFrame{3, kFlagFin, "reply"},
      RstStreamFrame{9, RstStatus::kRefusedStream},
      SettingsFrame{
          .flags = 1,
          .settings = {{0, SettingId::kInitialWindowSize, 1 << 20}, {1, SettingId::kMaxConcurrentStreams, 100}}},
      PingFrame{0xfffffffe},
      GoAwayFrame{11, GoAwayStatus::kProtocolError},
      HeadersFrame{13, kFlagFin, "more"},
      WindowUpdateFrame{0, 0x7fffffff},
      WindowUpdateFrame{15, 1},
  };
  for (const Frame& frame : frames) {
    std::string wire;
    AppendFrame(wire, frame);
    auto decoded = DecodeFrame(wire + "next");
    ASSERT_TRUE(decoded) << frame.index() << ": " << decoded.error().Message();
    EXPECT_EQ(decoded->first, frame) << frame.index();
    EXPECT_EQ(decoded->second, wire.size()) << frame.index();
  }
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(SpdyFrame, MalformedFramesAreRefused) {
  struct Case {
    const char* name;
    std::string wire;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"short header", Bytes({0x80, 3, 0, 6}), "truncated SPDY frame header"},
      {"short body", Bytes({0x80, 3, 0, 6, 0, 0, 0, 4, 0, 0}), "truncated SPDY frame: 2 of 4 bytes"},
      {"short data", Bytes({0, 0, 0, 1, 0, 0, 0, 3, 'a'}), "truncated SPDY frame: 1 of 3 bytes"},
      {"version 2", Bytes({0x80, 2, 0, 6, 0, 0, 0, 4, 0, 0, 0, 1}), "unsupported SPDY version 2"},
      {"control too long", Bytes({0x80, 3, 0, 1, 0, 0, 0x40, 0x01}),
       "SPDY control frame of 16385 bytes exceeds the maximum of 16384"},
      {"data of stream 0", Bytes({0, 0, 0, 0, 0, 0, 0, 0}), "SPDY data frame for stream 0"},
      {"ping of 5 bytes", Bytes({0x80, 3, 0, 6, 0, 0, 0, 5, 0, 0, 0, 1, 0}), "length 5 where 4 is needed"},
      {"reset of 4 bytes", Bytes({0x80, 3, 0, 3, 0, 0, 0, 4, 0, 0, 0, 1}), "length 4 where 8 is needed"},
      {"reset status 0", Bytes({0x80, 3, 0, 3, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0}), "status 0"},
      {"syn stream 0", Bytes({0x80, 3, 0, 1, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "stream ID 0"},
      {"syn stream short", Bytes({0x80, 3, 0, 1, 0, 0, 0, 4, 0, 0, 0, 1}), "length 4 where at least 10"},
      {"window delta 0", Bytes({0x80, 3, 0, 9, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0}), "window delta 0"},
      {"settings count", Bytes({0x80, 3, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1}), "1 entries in 4 bytes"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeFrame(c.wire);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_NE(decoded.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << decoded.error().Message();
  }
}

// The windows, not the codec, bound a data frame: every length the 24-bit
// field holds is read.
TEST(SpdyFrame, DataFramesOfEveryLengthAreRead) {
  for (const uint32_t length : {65537u, 131072u, 0xffffffu}) {
    std::string wire;
    AppendFrame(wire, DataFrame{7, kFlagFin, std::string(length, 'd')});
    auto decoded = DecodeFrame(wire);
    ASSERT_TRUE(decoded) << length << ": " << decoded.error().Message();
    EXPECT_EQ(decoded->second, kFrameHeaderSize + length);
    EXPECT_EQ(std::get<DataFrame>(decoded->first).data.size(), length);
  }
}

TEST(SpdyFrame, UnknownControlTypesAreIgnoredNotRefused) {
  auto decoded = DecodeFrame(Bytes({0x80, 3, 0, 10, 0, 0, 0, 2, 'x', 'y'}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first, Frame(UnknownFrame{10}));
  EXPECT_EQ(decoded->second, 10u);
}

}  // namespace
}  // namespace corvanesync::tunnel

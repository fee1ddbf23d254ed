// SPDY/3.1 frames and their binary form: the codec under the tunnel's
// multiplexed connection.
//
// Every frame starts with an 8-byte header, all integers big-endian. A
// control frame has the high bit set, then the 15-bit version (3), a 16-bit
// type, 8 bits of flags and a 24-bit length of what follows; a data frame has
// the high bit clear, then a 31-bit stream ID, flags and the length. Header
// blocks travel here compressed, as opaque bytes (header_block.h turns them
// into fields).
//
// Pure functions on values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors/error.h"

namespace corvanesync::tunnel {

inline constexpr uint16_t kSpdyVersion = 3;
inline constexpr size_t kFrameHeaderSize = 8;
// The largest control frame this side accepts: it carries at most a header
// block, for which 16 KiB is twice what every peer must accept. A peer
// announcing more is broken or hostile and the connection ends before
// anything is allocated for the body. Data frames of every length the
// 24-bit field allows are read; only the flow-control windows bound them.
inline constexpr uint32_t kMaxControlFrameLength = 16 * 1024;
// The most this side sends in one data frame.
inline constexpr uint32_t kMaxDataFrameLength = 64 * 1024;

inline constexpr uint8_t kFlagFin = 0x01;
inline constexpr uint8_t kFlagUnidirectional = 0x02;

enum class FrameType : uint16_t {
  kSynStream = 1,
  kSynReply = 2,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kHeaders = 8,
  kWindowUpdate = 9,
};

enum class RstStatus : uint32_t {
  kProtocolError = 1,
  kInvalidStream = 2,
  kRefusedStream = 3,
  kUnsupportedVersion = 4,
  kCancel = 5,
  kInternalError = 6,
  kFlowControlError = 7,
  kStreamInUse = 8,
  kStreamAlreadyClosed = 9,
  kFrameTooLarge = 11,
};

enum class GoAwayStatus : uint32_t { kOk = 0, kProtocolError = 1, kInternalError = 2 };

enum class SettingId : uint32_t {
  kUploadBandwidth = 1,
  kDownloadBandwidth = 2,
  kRoundTripTime = 3,
  kMaxConcurrentStreams = 4,
  kCurrentCwnd = 5,
  kDownloadRetransRate = 6,
  kInitialWindowSize = 7,
  kClientCertificateVectorSize = 8,
};

struct DataFrame {
  uint32_t streamId = 0;
  uint8_t flags = 0;
  std::string data;
  bool operator==(const DataFrame&) const = default;
};
struct SynStreamFrame {
  uint32_t streamId = 0;
  uint32_t associatedId = 0;
  uint8_t priority = 0;  // 3 bits
  uint8_t slot = 0;
  uint8_t flags = 0;
  std::string headerBlock;  // compressed
  bool operator==(const SynStreamFrame&) const = default;
};
struct SynReplyFrame {
  uint32_t streamId = 0;
  uint8_t flags = 0;
  std::string headerBlock;
  bool operator==(const SynReplyFrame&) const = default;
};
struct RstStreamFrame {
  uint32_t streamId = 0;
  RstStatus status = RstStatus::kCancel;
  bool operator==(const RstStreamFrame&) const = default;
};
struct Setting {
  uint8_t flags = 0;
  SettingId id = SettingId::kInitialWindowSize;  // 24 bits on the wire
  uint32_t value = 0;
  bool operator==(const Setting&) const = default;
};
struct SettingsFrame {
  uint8_t flags = 0;
  std::vector<Setting> settings;
  bool operator==(const SettingsFrame&) const = default;
};
struct PingFrame {
  uint32_t id = 0;
  bool operator==(const PingFrame&) const = default;
};
struct GoAwayFrame {
  uint32_t lastGoodStreamId = 0;
  GoAwayStatus status = GoAwayStatus::kOk;
  bool operator==(const GoAwayFrame&) const = default;
};
struct HeadersFrame {
  uint32_t streamId = 0;
  uint8_t flags = 0;
  std::string headerBlock;
  bool operator==(const HeadersFrame&) const = default;
};
struct WindowUpdateFrame {
  uint32_t streamId = 0;  // 0: the whole connection
  uint32_t delta = 0;     // 1 to 2^31-1
  bool operator==(const WindowUpdateFrame&) const = default;
};
// A control frame of a type this side does not know; the protocol has
// receivers ignore those.
struct UnknownFrame {
  uint16_t type = 0;
  bool operator==(const UnknownFrame&) const = default;
};

using Frame = std::variant<DataFrame, SynStreamFrame, SynReplyFrame, RstStreamFrame, SettingsFrame, PingFrame,
                           GoAwayFrame, HeadersFrame, WindowUpdateFrame, UnknownFrame>;

// Appends the binary form of `frame` to `out`. IDs and lengths are masked to
// their widths on the wire; callers keep them in range.
void AppendFrame(std::string& out, const Frame& frame);
// Appends only the 8-byte header of a data frame whose payload of `length`
// bytes the caller sends after it.
void AppendDataFrameHeader(std::string& out, uint32_t streamId, uint8_t flags, uint32_t length);

// The fixed header of a frame, read before its body.
struct FrameHeader {
  bool control = false;
  uint16_t type = 0;      // control frames
  uint32_t streamId = 0;  // data frames
  uint8_t flags = 0;
  uint32_t length = 0;  // of the body
};

// Reads a frame's header from its first 8 bytes. Fails on a control frame
// of another version than 3 or longer than kMaxControlFrameLength, and on a
// data frame of stream 0.
Result<FrameHeader> ParseFrameHeader(std::string_view header);

// Decodes the body of a frame whose header was parsed. Fails when the body
// is shorter than its type needs, when a fixed-length frame has another
// length, or when a value is out of its range (a zero stream ID, a window
// delta of 0).
Result<Frame> ParseFrameBody(const FrameHeader& header, std::string body);

// Decodes one whole frame from the start of `bytes` and returns it with the
// number of bytes it took. Fails as the two above, and on bytes that end
// before the frame does.
Result<std::pair<Frame, size_t>> DecodeFrame(std::string_view bytes);

}  // namespace corvanesync::tunnel

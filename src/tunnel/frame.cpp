#include "tunnel/frame.h"

namespace corvanesync::tunnel {

namespace {

constexpr uint32_t kStreamIdMask = 0x7fffffff;

void PutFrameU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

uint32_t GetFrameU32(std::string_view b, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

void PutControlHeader(std::string& out, FrameType type, uint8_t flags, size_t length) {
  PutFrameU32(out, 0x80000000u | uint32_t{kSpdyVersion} << 16 | static_cast<uint16_t>(type));
  PutFrameU32(out, uint32_t{flags} << 24 | (static_cast<uint32_t>(length) & 0xffffff));
}

// A frame whose body ends with a header block after `fixed` bytes.
void PutBlockFrame(std::string& out, FrameType type, uint8_t flags, std::string_view fixed, std::string_view block) {
  PutControlHeader(out, type, flags, fixed.size() + block.size());
  out.append(fixed);
  out.append(block);
}

struct Encoder {
  std::string& out;

  void operator()(const DataFrame& f) const {
    AppendDataFrameHeader(out, f.streamId, f.flags, static_cast<uint32_t>(f.data.size()));
    out.append(f.data);
  }
  void operator()(const SynStreamFrame& f) const {
    std::string fixed;
    PutFrameU32(fixed, f.streamId & kStreamIdMask);
    PutFrameU32(fixed, f.associatedId & kStreamIdMask);
    fixed.push_back(static_cast<char>((f.priority & 0x7) << 5));
    fixed.push_back(static_cast<char>(f.slot));
    PutBlockFrame(out, FrameType::kSynStream, f.flags, fixed, f.headerBlock);
  }
  void operator()(const SynReplyFrame& f) const {
    std::string fixed;
    PutFrameU32(fixed, f.streamId & kStreamIdMask);
    PutBlockFrame(out, FrameType::kSynReply, f.flags, fixed, f.headerBlock);
  }
  void operator()(const RstStreamFrame& f) const {
    PutControlHeader(out, FrameType::kRstStream, 0, 8);
    PutFrameU32(out, f.streamId & kStreamIdMask);
    PutFrameU32(out, static_cast<uint32_t>(f.status));
  }
  void operator()(const SettingsFrame& f) const {
    PutControlHeader(out, FrameType::kSettings, f.flags, 4 + 8 * f.settings.size());
    PutFrameU32(out, static_cast<uint32_t>(f.settings.size()));
    for (const Setting& s : f.settings) {
      PutFrameU32(out, uint32_t{s.flags} << 24 | (static_cast<uint32_t>(s.id) & 0xffffff));
      PutFrameU32(out, s.value);
    }
  }
  void operator()(const PingFrame& f) const {
    PutControlHeader(out, FrameType::kPing, 0, 4);
    PutFrameU32(out, f.id);
  }
  void operator()(const GoAwayFrame& f) const {
    PutControlHeader(out, FrameType::kGoAway, 0, 8);
    PutFrameU32(out, f.lastGoodStreamId & kStreamIdMask);
    PutFrameU32(out, static_cast<uint32_t>(f.status));
  }
  void operator()(const HeadersFrame& f) const {
    std::string fixed;
    PutFrameU32(fixed, f.streamId & kStreamIdMask);
    PutBlockFrame(out, FrameType::kHeaders, f.flags, fixed, f.headerBlock);
  }
  void operator()(const WindowUpdateFrame& f) const {
    PutControlHeader(out, FrameType::kWindowUpdate, 0, 8);
    PutFrameU32(out, f.streamId & kStreamIdMask);
    PutFrameU32(out, f.delta & kStreamIdMask);
  }
  void operator()(const UnknownFrame& f) const {
    PutFrameU32(out, 0x80000000u | uint32_t{kSpdyVersion} << 16 | f.type);
    PutFrameU32(out, 0);
  }
};

Error BadSpdyFrame(std::string_view what, uint16_t type) {
  return errors::Newf("malformed SPDY frame of type {}: {}", type, what);
}

Result<uint32_t> NonZeroStreamId(std::string_view body, size_t at, uint16_t type) {
  const uint32_t id = GetFrameU32(body, at) & kStreamIdMask;
  if (id == 0) return Fail(BadSpdyFrame("stream ID 0", type));
  return id;
}

Result<Frame> ParseControlBody(const FrameHeader& h, std::string body) {
  const uint16_t type = h.type;
  auto need = [&](size_t n, bool exact) -> Status {
    if (body.size() < n || (exact && body.size() != n)) {
      return Fail(
          BadSpdyFrame(fmt::format("length {} where {}{} is needed", body.size(), exact ? "" : "at least ", n), type));
    }
    return Ok();
  };
  switch (static_cast<FrameType>(type)) {
    case FrameType::kSynStream: {
      CS_TRY(need(10, false));
      SynStreamFrame f{.streamId = CS_TRY(NonZeroStreamId(body, 0, type)),
                       .associatedId = GetFrameU32(body, 4) & kStreamIdMask,
                       .priority = static_cast<uint8_t>(static_cast<unsigned char>(body[8]) >> 5),
                       .slot = static_cast<uint8_t>(body[9]),
                       .flags = h.flags,
                       .headerBlock = body.substr(10)};
      return f;
    }
    case FrameType::kSynReply: {
      CS_TRY(need(4, false));
      return SynReplyFrame{CS_TRY(NonZeroStreamId(body, 0, type)), h.flags, body.substr(4)};
    }
    case FrameType::kHeaders: {
      CS_TRY(need(4, false));
      return HeadersFrame{CS_TRY(NonZeroStreamId(body, 0, type)), h.flags, body.substr(4)};
    }
    case FrameType::kRstStream: {
      CS_TRY(need(8, true));
      const uint32_t status = GetFrameU32(body, 4);
      if (status == 0) return Fail(BadSpdyFrame("status 0", type));
      return RstStreamFrame{CS_TRY(NonZeroStreamId(body, 0, type)), static_cast<RstStatus>(status)};
    }
    case FrameType::kSettings: {
      CS_TRY(need(4, false));
      const uint32_t count = GetFrameU32(body, 0);
      if ((body.size() - 4) / 8 != count || (body.size() - 4) % 8 != 0) {
        return Fail(BadSpdyFrame(fmt::format("{} entries in {} bytes", count, body.size()), type));
      }
      SettingsFrame f{.flags = h.flags, .settings = {}};
      for (size_t at = 4; at < body.size(); at += 8) {
        const uint32_t word = GetFrameU32(body, at);
        f.settings.push_back(
            {static_cast<uint8_t>(word >> 24), static_cast<SettingId>(word & 0xffffff), GetFrameU32(body, at + 4)});
      }
      return f;
    }
    case FrameType::kPing:
      CS_TRY(need(4, true));
      return PingFrame{GetFrameU32(body, 0)};
    case FrameType::kGoAway:
      CS_TRY(need(8, true));
      return GoAwayFrame{GetFrameU32(body, 0) & kStreamIdMask, static_cast<GoAwayStatus>(GetFrameU32(body, 4))};
    case FrameType::kWindowUpdate: {
      CS_TRY(need(8, true));
      const uint32_t delta = GetFrameU32(body, 4) & kStreamIdMask;
      if (delta == 0) return Fail(BadSpdyFrame("window delta 0", type));
      return WindowUpdateFrame{GetFrameU32(body, 0) & kStreamIdMask, delta};
    }
  }
  return UnknownFrame{type};
}

}  // namespace

void AppendFrame(std::string& out, const Frame& frame) { std::visit(Encoder{out}, frame); }

void AppendDataFrameHeader(std::string& out, uint32_t streamId, uint8_t flags, uint32_t length) {
  PutFrameU32(out, streamId & kStreamIdMask);
  PutFrameU32(out, uint32_t{flags} << 24 | (length & 0xffffff));
}

Result<FrameHeader> ParseFrameHeader(std::string_view header) {
  if (header.size() < kFrameHeaderSize) return Fail(errors::New("truncated SPDY frame header"));
  const uint32_t first = GetFrameU32(header, 0);
  const uint32_t second = GetFrameU32(header, 4);
  FrameHeader h{.control = (first & 0x80000000u) != 0,
                .type = 0,
                .streamId = 0,
                .flags = static_cast<uint8_t>(second >> 24),
                .length = second & 0xffffff};
  if (h.control) {
    const uint16_t version = static_cast<uint16_t>((first >> 16) & 0x7fff);
    if (version != kSpdyVersion) return Fail(errors::Newf("unsupported SPDY version {}", version));
    h.type = static_cast<uint16_t>(first & 0xffff);
    if (h.length > kMaxControlFrameLength) {
      return Fail(
          errors::Newf("SPDY control frame of {} bytes exceeds the maximum of {}", h.length, kMaxControlFrameLength));
    }
  } else {
    h.streamId = first & kStreamIdMask;
    if (h.streamId == 0) return Fail(errors::New("SPDY data frame for stream 0"));
  }
  return h;
}

Result<Frame> ParseFrameBody(const FrameHeader& header, std::string body) {
  if (body.size() != header.length) {
    return Fail(errors::Newf("truncated SPDY frame: {} of {} bytes", body.size(), header.length));
  }
  if (!header.control) return DataFrame{header.streamId, header.flags, std::move(body)};
  return ParseControlBody(header, std::move(body));
}

Result<std::pair<Frame, size_t>> DecodeFrame(std::string_view bytes) {
  const FrameHeader header = CS_TRY(ParseFrameHeader(bytes));
  const size_t available = bytes.size() - kFrameHeaderSize;
  std::string body(bytes.substr(kFrameHeaderSize, std::min<size_t>(available, header.length)));
  Frame frame = CS_TRY(ParseFrameBody(header, std::move(body)));
  return std::pair{std::move(frame), kFrameHeaderSize + header.length};
}

}  // namespace corvanesync::tunnel

// For the tunnel's tests: the far end of a socket pair, speaking SPDY frames
// one at a time as a test scripts them; every read gives up after a bound
// instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "base/os/unique_fd.h"
#include "base/runtime/context.h"
#include "tunnel/frame.h"
#include "tunnel/header_block.h"
#include "tunnel/socket_conn.h"
#include "tunnel/spdy_session.h"

namespace corvanesync::tunnel::testing {

class ScriptedPeer {
 public:
  explicit ScriptedPeer(os::UniqueFd fd)
      : conn_(std::move(fd)), compressor_(*HeaderCompressor::New()), decompressor_(*HeaderDecompressor::New()) {}

  // The next frame; an unknown frame when none comes within the bound (a
  // test failure).
  Frame Next() {
    ScopedContext bounded(WithTimeout(Background(), std::chrono::seconds(10)));
    std::string header = ReadExactly(bounded.ctx(), kFrameHeaderSize);
    auto parsed = ParseFrameHeader(header);
    EXPECT_TRUE(parsed);
    if (!parsed) return UnknownFrame{};
    auto frame = ParseFrameBody(*parsed, ReadExactly(bounded.ctx(), parsed->length));
    EXPECT_TRUE(frame);
    if (!frame) return UnknownFrame{};
    Note(*frame);
    return *frame;
  }
  template <class T>
  T Expect() {
    Frame f = Next();
    EXPECT_TRUE(std::holds_alternative<T>(f)) << "frame of kind " << f.index();
    return std::holds_alternative<T>(f) ? std::get<T>(f) : T{};
  }
  // Reads what a new session announces first.
  SettingsFrame SkipHello() {
    SettingsFrame settings = Expect<SettingsFrame>();
    Expect<WindowUpdateFrame>();
    return settings;
  }
  void Send(const Frame& f) {
    std::string wire;
    AppendFrame(wire, f);
    SendBytes(wire);
  }
  void SendBytes(std::string_view wire) { ASSERT_TRUE(conn_.Write(Background(), wire)); }
  void Open(uint32_t id, const http::Header& headers, uint8_t flags = 0) {
    Send(SynStreamFrame{.streamId = id,
                        .associatedId = 0,
                        .priority = 0,
                        .slot = 0,
                        .flags = flags,
                        .headerBlock = *compressor_.Compress(headers)});
  }
  // Sends `bytes` on stream `id` in frames of at most `frameSize` bytes,
  // never past the windows the other side announced and granted, taking
  // its window updates as they come and passing over every other frame.
  // The last frame carries `lastFlags`. False when a window stays shut for
  // the read bound.
  bool SendWithinWindows(uint32_t id, size_t bytes, size_t frameSize = kMaxDataFrameLength, uint8_t lastFlags = 0) {
    const std::string payload(frameSize, 'w');
    while (bytes > 0) {
      auto window = streamWindows_.try_emplace(id, initialWindow_).first;
      const auto n = static_cast<size_t>(
          std::min({static_cast<int64_t>(bytes), static_cast<int64_t>(frameSize), window->second, sessionWindow_}));
      if (n == 0) {
        if (std::holds_alternative<UnknownFrame>(Next())) return false;
        continue;
      }
      bytes -= n;
      Send(DataFrame{id, bytes == 0 ? lastFlags : uint8_t{0}, payload.substr(0, n)});
      window->second -= static_cast<int64_t>(n);
      sessionWindow_ -= static_cast<int64_t>(n);
    }
    return true;
  }
  http::Header Inflate(const std::string& block) { return *decompressor_.Decompress(block); }
  HeaderCompressor& compressor() { return compressor_; }
  void Close() { conn_.Close(); }

 private:
  // Keeps the windows this side may send into.
  void Note(const Frame& frame) {
    if (const auto* s = std::get_if<SettingsFrame>(&frame)) {
      for (const Setting& setting : s->settings) {
        if (setting.id == SettingId::kInitialWindowSize) initialWindow_ = setting.value;
      }
    } else if (const auto* w = std::get_if<WindowUpdateFrame>(&frame)) {
      if (w->streamId == 0) {
        sessionWindow_ += w->delta;
      } else {
        streamWindows_.try_emplace(w->streamId, initialWindow_).first->second += w->delta;
      }
    }
  }

  std::string ReadExactly(const Context& ctx, size_t n) {
    std::string out(n, '\0');
    for (size_t at = 0; at < n;) {
      auto got = conn_.Read(ctx, std::span(out).subspan(at));
      if (!got) {
        ADD_FAILURE() << got.error().Message();
        return {};
      }
      at += *got;
    }
    return out;
  }

  SocketConn conn_;
  HeaderCompressor compressor_;
  HeaderDecompressor decompressor_;
  int64_t initialWindow_ = kInitialWindow;
  int64_t sessionWindow_ = kInitialWindow;
  std::map<uint32_t, int64_t> streamWindows_;
};

}  // namespace corvanesync::tunnel::testing

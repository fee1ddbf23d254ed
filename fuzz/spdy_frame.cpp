// The tunnel's SPDY frame codec on a peer's byte stream: frames are read
// one after another until one fails; each frame read is written again and
// must read back the same.
#include "harness.h"
#include "tunnel/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvanesync;
  std::string_view bytes = fuzz::AsText(data, size);
  while (!bytes.empty()) {
    auto decoded = tunnel::DecodeFrame(bytes);
    if (!decoded) break;
    const auto& [frame, used] = *decoded;
    CS_FUZZ_CHECK(used >= tunnel::kFrameHeaderSize && used <= bytes.size());
    std::string written;
    tunnel::AppendFrame(written, frame);
    auto again = tunnel::DecodeFrame(written);
    CS_FUZZ_CHECK(again && again->first == frame && again->second == written.size());
    bytes.remove_prefix(used);
  }
  return 0;
}

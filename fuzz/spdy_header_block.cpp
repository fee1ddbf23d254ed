// SPDY header blocks: the input's first byte chooses the compressed form
// (through one decompression context, the input split into blocks of the
// lengths its choice bytes give) or the plain form; a block read is written again and
// must read back to the same written form.
#include "harness.h"
#include "tunnel/header_block.h"

namespace {

void CheckHeaderBlockRoundTrip(const corvanesync::http::Header& header) {
  using namespace corvanesync;
  const std::string block = tunnel::EncodeHeaderBlock(header);
  auto again = tunnel::DecodeHeaderBlock(block);
  CS_FUZZ_CHECK(again.has_value());
  CS_FUZZ_CHECK(tunnel::EncodeHeaderBlock(*again) == block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvanesync;
  fuzz::FuzzInput in(data, size);
  if (in.TakeByte() % 2 == 0) {
    if (auto header = tunnel::DecodeHeaderBlock(in.Rest())) CheckHeaderBlockRoundTrip(*header);
    return 0;
  }
  auto decompressor = tunnel::HeaderDecompressor::New();
  CS_FUZZ_CHECK(decompressor.has_value());
  // Blocks of the lengths the choice bytes give, as a peer's frames carry them.
  while (!in.Rest().empty()) {
    const size_t length = in.TakeByte();
    auto header = decompressor->Decompress(in.TakeBytes(length));
    if (!header) break;
    CheckHeaderBlockRoundTrip(*header);
  }
  return 0;
}

// The streaming tokenizer: the input after its first bytes is read once
// whole and once from a source that hands it over in pieces of the sizes
// the first bytes choose, through a small window. Both readings must give
// the same tokens at the same offsets, and fail (if they do) the same way.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "harness.h"
#include "json/decoder.h"

namespace {

struct StreamReading {
  std::vector<corvanesync::json::Token> tokens;
  std::optional<std::string> failure;
};

StreamReading ReadAllTokens(corvanesync::json::Decoder& decoder) {
  StreamReading reading;
  // Bounded: every token consumes at least one byte.
  while (true) {
    auto token = decoder.NextToken();
    if (!token) {
      if (!corvanesync::errors::IsEOF(token.error())) reading.failure = token.error().Message();
      return reading;
    }
    reading.tokens.push_back(std::move(*token));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvanesync;
  fuzz::FuzzInput in(data, size);
  const size_t window = in.TakeByte();
  std::vector<size_t> pieces;
  for (int i = 0; i < 4; ++i) pieces.push_back(in.TakeByte() % 32 + 1);
  const std::string_view text = in.Rest();

  json::Decoder whole(text);
  const StreamReading expected = ReadAllTokens(whole);

  size_t at = 0;
  size_t call = 0;
  json::Decoder streamed(
      [&](std::span<char> buf) -> Result<size_t> {
        const size_t n = std::min({buf.size(), text.size() - at, pieces[call++ % pieces.size()]});
        std::copy_n(text.data() + at, n, buf.data());
        at += n;
        return n;
      },
      window);
  const StreamReading got = ReadAllTokens(streamed);

  CS_FUZZ_CHECK(got.failure == expected.failure);
  CS_FUZZ_CHECK(got.tokens.size() == expected.tokens.size());
  for (size_t i = 0; i < got.tokens.size(); ++i) {
    CS_FUZZ_CHECK(got.tokens[i].kind == expected.tokens[i].kind);
    CS_FUZZ_CHECK(got.tokens[i].text == expected.tokens[i].text);
    CS_FUZZ_CHECK(got.tokens[i].offset == expected.tokens[i].offset);
  }
  return 0;
}

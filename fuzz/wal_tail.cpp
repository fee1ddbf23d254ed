// A write-ahead-log tail's body as it arrives in pieces of the sizes the
// first bytes choose: the events read are written again, one after
// another, and must read back to the same events.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "cluster/access/wal_tail.h"
#include "harness.h"
#include "json/codec.h"

namespace {

using namespace corvanesync;

json::ReadFunc ReadInWalPieces(std::string_view text, std::vector<size_t> pieces) {
  return [text, pieces = std::move(pieces), at = size_t{0}, call = size_t{0}](std::span<char> buf) mutable {
    const size_t n = std::min({buf.size(), text.size() - at, pieces[call++ % pieces.size()]});
    std::copy_n(text.data() + at, n, buf.data());
    at += n;
    return Result<size_t>(n);
  };
}

Result<std::vector<std::string>> WrittenEvents(std::string_view text, std::vector<size_t> pieces) {
  std::vector<std::string> written;
  CS_CHECK(
      access::DecodeLoggerEvents(ReadInWalPieces(text, std::move(pieces)), [&](access::LoggerEvent&& event) -> Status {
        written.push_back(CS_TRY(json::Marshal(event)));
        return Ok();
      }));
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  std::vector<size_t> pieces;
  for (int i = 0; i < 3; ++i) pieces.push_back(in.TakeByte() % 64 + 1);
  auto events = WrittenEvents(in.Rest(), pieces);
  if (!events) return 0;
  std::string again;
  for (const std::string& event : *events) again += event + "\n";
  auto reread = WrittenEvents(again, {again.size() + 1});
  CS_FUZZ_CHECK(reread.has_value() && *reread == *events);
  return 0;
}

/*
 * Serves a string as a stream of bytes and collects a stream back into a string.
 */
#include "base/nctx/reader.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace corvanesync::nctx {
namespace {

class stringReader final : public Reader {
 public:
  explicit stringReader(std::string bytes) : bytes_(std::move(bytes)) {}

  ReadResult Read(std::span<std::byte> buf) override {
    // The end comes in a read of its own, after the one that gave the last bytes; an empty string
    // ends at once.
    if (at_ == bytes_.size()) return {0, errors::EndOfStream()};
    const size_t n = std::min(buf.size(), bytes_.size() - at_);
    std::memcpy(buf.data(), bytes_.data() + at_, n);
    at_ += n;
    return {n, Error()};
  }

 private:
  const std::string bytes_;
  size_t at_ = 0;
};

}  // namespace

std::shared_ptr<Reader> NewStringReader(std::string bytes) { return std::make_shared<stringReader>(std::move(bytes)); }

Result<std::string> ReadAll(Reader& in) {
  std::string out;
  std::array<std::byte, 16 * 1024> buf;
  for (;;) {
    ReadResult r = in.Read(buf);
    // Appended before the error is checked, as a reader may return its last bytes together with
    // the end.
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (errors::IsEOF(r.err)) return out;
    if (r.err) return Fail(r.err);
  }
}

}  // namespace corvanesync::nctx

#include "tunnel/header_block.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "tunnel/header_dictionary.h"

namespace corvanesync::tunnel {

namespace {

void PutHeaderLength(std::string& out, size_t n) {
  const auto v = static_cast<uint32_t>(n);
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Reads a 32-bit length and that many bytes from the front of `rest`.
Result<std::string_view> TakeHeaderString(std::string_view& rest) {
  if (rest.size() < 4) return Fail(errors::New("truncated SPDY header block"));
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(rest[i])); };
  const uint32_t n = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  rest.remove_prefix(4);
  if (rest.size() < n) return Fail(errors::New("truncated SPDY header block"));
  std::string_view s = rest.substr(0, n);
  rest.remove_prefix(n);
  return s;
}

std::string LowerHeaderName(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Error HeaderZlibError(std::string_view op, int rc) { return errors::Newf("SPDY header {}: zlib error {}", op, rc); }

struct HeaderListTooLarge final : ErrorPayload {};

// What a string of `n` bytes holds beyond itself: nothing when it fits in
// the string, else a heap copy with its terminator, which the allocator
// keeps with a word of its own in 16-byte steps.
size_t HeldStringSize(size_t n) {
  static const size_t inlineCapacity = std::string().capacity();
  return n <= inlineCapacity ? 0 : (n + 1 + sizeof(size_t) + 15) / 16 * 16;
}

struct HeaderListShape {
  size_t size = 0;    // what the fields would hold, counted until past the bound
  size_t fields = 0;  // how many there are, when within it
};

// What the fields of a well-formed block hold once decoded, in a list
// reserved to their number; stops counting past the bound. The block is
// read without copying.
Result<HeaderListShape> MeasureHeaderList(std::string_view rest, uint32_t pairs) {
  HeaderListShape shape;
  for (uint32_t i = 0; i < pairs && shape.size <= kMaxHeaderListSize; ++i) {
    const std::string_view name = CS_TRY(TakeHeaderString(rest));
    std::string_view value = CS_TRY(TakeHeaderString(rest));
    const size_t perField = sizeof(http::Header::Field) + HeldStringSize(name.size());
    for (;;) {
      const size_t nul = value.find('\0');
      shape.size += perField + HeldStringSize(std::min(nul, value.size()));
      ++shape.fields;
      if (nul == std::string_view::npos || shape.size > kMaxHeaderListSize) break;
      value.remove_prefix(nul + 1);
    }
  }
  return shape;
}

}  // namespace

std::string EncodeHeaderBlock(const http::Header& header) {
  // Sorted for a stable block; the order of values of one name stays.
  std::map<std::string, std::string> joined;
  for (const auto& [name, value] : header.Fields()) {
    auto [it, fresh] = joined.try_emplace(LowerHeaderName(name), value);
    if (!fresh) it->second.append(1, '\0').append(value);
  }
  std::string out;
  PutHeaderLength(out, joined.size());
  for (const auto& [name, value] : joined) {
    PutHeaderLength(out, name.size());
    out.append(name);
    PutHeaderLength(out, value.size());
    out.append(value);
  }
  return out;
}

Result<http::Header> DecodeHeaderBlock(std::string_view block) {
  std::string_view rest = block;
  if (rest.size() < 4) return Fail(errors::New("truncated SPDY header block"));
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(rest[i])); };
  const uint32_t pairs = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  rest.remove_prefix(4);
  const HeaderListShape shape = CS_TRY(MeasureHeaderList(rest, pairs));
  if (shape.size > kMaxHeaderListSize) {
    return Fail(errors::WithPayload(
        fmt::format("SPDY header block decodes to more than {} bytes of fields", kMaxHeaderListSize),
        std::make_shared<HeaderListTooLarge>()));
  }
  http::Header header;
  header.Reserve(shape.fields);
  for (uint32_t i = 0; i < pairs; ++i) {
    const std::string_view name = CS_TRY(TakeHeaderString(rest));
    if (name.empty()) return Fail(errors::New("SPDY header block with an empty name"));
    std::string_view value = CS_TRY(TakeHeaderString(rest));
    for (;;) {
      const size_t nul = value.find('\0');
      header.Add(std::string(name), std::string(value.substr(0, nul)));
      if (nul == std::string_view::npos) break;
      value.remove_prefix(nul + 1);
    }
  }
  if (!rest.empty()) return Fail(errors::Newf("SPDY header block with {} bytes left over", rest.size()));
  return header;
}

bool IsHeaderListTooLarge(const Error& err) { return errors::As<HeaderListTooLarge>(err) != nullptr; }

struct HeaderCompressor::Impl {
  z_stream z{};
  ~Impl() { deflateEnd(&z); }
};

HeaderCompressor::HeaderCompressor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeaderCompressor::HeaderCompressor(HeaderCompressor&&) noexcept = default;
HeaderCompressor& HeaderCompressor::operator=(HeaderCompressor&&) noexcept = default;
HeaderCompressor::~HeaderCompressor() = default;

Result<HeaderCompressor> HeaderCompressor::New() {
  auto impl = std::make_unique<Impl>();
  if (const int rc = deflateInit(&impl->z, Z_DEFAULT_COMPRESSION); rc != Z_OK) {
    // deflateEnd on a stream that never started is harmless.
    return Fail(HeaderZlibError("compression", rc));
  }
  const auto dict = HeaderDictionary();
  if (const int rc = deflateSetDictionary(&impl->z, dict.data(), static_cast<uInt>(dict.size())); rc != Z_OK) {
    return Fail(HeaderZlibError("compression", rc));
  }
  return HeaderCompressor(std::move(impl));
}

Result<std::string> HeaderCompressor::Compress(const http::Header& header) {
  std::string plain = EncodeHeaderBlock(header);
  z_stream& z = impl_->z;
  z.next_in = reinterpret_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  std::string out;
  // A sync flush is done once it leaves room in the output.
  do {
    const size_t have = out.size();
    out.resize(have + deflateBound(&z, z.avail_in) + 16);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = static_cast<uInt>(out.size() - have);
    if (const int rc = deflate(&z, Z_SYNC_FLUSH); rc != Z_OK && rc != Z_BUF_ERROR) {
      return Fail(HeaderZlibError("compression", rc));
    }
    out.resize(out.size() - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

struct HeaderDecompressor::Impl {
  z_stream z{};
  size_t received = 0;  // compressed bytes of every block so far
  size_t counted = 0;   // inflated past kUncountedHeaderBlockSize so far, in all blocks
  ~Impl() { inflateEnd(&z); }
};

HeaderDecompressor::HeaderDecompressor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeaderDecompressor::HeaderDecompressor(HeaderDecompressor&&) noexcept = default;
HeaderDecompressor& HeaderDecompressor::operator=(HeaderDecompressor&&) noexcept = default;
HeaderDecompressor::~HeaderDecompressor() = default;

Result<HeaderDecompressor> HeaderDecompressor::New() {
  auto impl = std::make_unique<Impl>();
  if (const int rc = inflateInit(&impl->z); rc != Z_OK) return Fail(HeaderZlibError("decompression", rc));
  return HeaderDecompressor(std::move(impl));
}

Result<http::Header> HeaderDecompressor::Decompress(std::string_view block) {
  z_stream& z = impl_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
  z.avail_in = static_cast<uInt>(block.size());
  impl_->received += block.size();
  const size_t budget = kInflateAllowance + kInflatePerByteReceived * impl_->received;
  std::string plain;
  size_t inflated = 0;
  char chunk[4096];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    int rc = inflate(&z, Z_SYNC_FLUSH);
    if (rc == Z_NEED_DICT) {
      const auto dict = HeaderDictionary();
      rc = inflateSetDictionary(&z, dict.data(), static_cast<uInt>(dict.size()));
      if (rc != Z_OK) return Fail(HeaderZlibError("decompression", rc));
      continue;
    }
    // Z_BUF_ERROR: nothing left to do with the input given.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(HeaderZlibError("decompression", rc));
    const size_t produced = sizeof chunk - z.avail_out;
    inflated += produced;
    // Past the bound the rest is inflated all the same and dropped: the
    // context stays in step with the peer's, so only this block's stream
    // need be refused, as long as the peer keeps within the budget.
    if (inflated <= kMaxHeaderBlockSize) plain.append(chunk, produced);
    if (inflated > kUncountedHeaderBlockSize) {
      impl_->counted += std::min(produced, inflated - kUncountedHeaderBlockSize);
      if (impl_->counted > budget) {
        return Fail(
            errors::Newf("SPDY header blocks inflate past their budget: {} bytes beyond {} per block for {} "
                         "bytes received",
                         impl_->counted, kUncountedHeaderBlockSize, impl_->received));
      }
    }
    if (rc == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out > 0)) break;
  }
  if (inflated > kMaxHeaderBlockSize) {
    return Fail(errors::WithPayload(fmt::format("SPDY header block inflates beyond {} bytes", kMaxHeaderBlockSize),
                                    std::make_shared<HeaderListTooLarge>()));
  }
  return DecodeHeaderBlock(plain);
}

}  // namespace corvanesync::tunnel

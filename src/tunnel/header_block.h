// SPDY/3 header blocks: the fields that open a stream or answer one, in
// their uncompressed form and through the connection's compression context.
//
// Uncompressed, a block is a 32-bit pair count, then per pair a 32-bit
// length and the name, a 32-bit length and the value (all big-endian).
// Names go out in lower case and come in in any case; several values of one
// name travel joined by a NUL byte. On the wire every block is compressed
// with zlib, primed with the protocol's dictionary, and each connection has
// one compression stream per direction whose history carries from block to
// block: a compressor and a decompressor must see every block of their
// direction, in order, or the next block cannot be read.
//
// Compressor and decompressor are not thread-safe; the connection calls
// each under its own lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "http/client/header.h"

namespace corvanesync::tunnel {

// The most a peer's header block may inflate to: a stream's opening fields
// are a few short names and values, so 64 KiB is generous; past it the
// block's stream is refused instead of filling memory.
inline constexpr size_t kMaxHeaderBlockSize = 64 * 1024;
// Inflating costs the reading thread time in proportion to what comes
// out, while every stream waits, and from the context's history a block of
// 100 bytes inflates to 64 KiB. So what the peer's blocks inflate to is
// bounded by what it sent: what a block inflates to past
// kUncountedHeaderBlockSize counts, and over one decompressor's life the
// count may reach kInflateAllowance plus kInflatePerByteReceived for every
// compressed byte it was given. A stream's opening fields take a hundred
// bytes or so and never count, however far the shared context shrinks
// them; frames of a few dozen bytes that each inflate to
// kUncountedHeaderBlockSize cost the reading thread a few times what as
// many ordinary streams do. A few blocks past kMaxHeaderBlockSize stay
// within the allowance.
inline constexpr size_t kUncountedHeaderBlockSize = 1024;
inline constexpr size_t kInflateAllowance = 1024 * 1024;
inline constexpr size_t kInflatePerByteReceived = 16;
// The most the fields of one block may hold once decoded, each counted at
// what it holds: its pair of strings, and the copy of a name or value too
// long to be kept inside its string. A value joins several with NUL bytes,
// and each of them becomes a field with its own copy of the name, so a
// small block could otherwise decode to a thousand times its size.
inline constexpr size_t kMaxHeaderListSize = 64 * 1024;

// The uncompressed form of `header`; fields of one name (any case) go out
// as one pair.
std::string EncodeHeaderBlock(const http::Header& header);
// Reads an uncompressed block; fails on a block that ends early, has bytes
// left over, or holds an empty name, and, before it copies anything, on one
// whose fields would hold more than kMaxHeaderListSize
// (IsHeaderListTooLarge).
Result<http::Header> DecodeHeaderBlock(std::string_view block);

// Whether `err` refused a block that inflates, or whose fields would be,
// too large. The block was inflated whole: the compression context is
// still in step with the peer's, and only the stream it came with need be
// refused.
bool IsHeaderListTooLarge(const Error& err);

class HeaderCompressor {
 public:
  // Fails when zlib cannot set up its stream (no memory).
  static Result<HeaderCompressor> New();
  HeaderCompressor(HeaderCompressor&&) noexcept;
  HeaderCompressor& operator=(HeaderCompressor&&) noexcept;
  ~HeaderCompressor();

  // The compressed form of `header`, ended with a sync flush so that the
  // peer can read it whole.
  Result<std::string> Compress(const http::Header& header);

 private:
  struct Impl;
  explicit HeaderCompressor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class HeaderDecompressor {
 public:
  static Result<HeaderDecompressor> New();
  HeaderDecompressor(HeaderDecompressor&&) noexcept;
  HeaderDecompressor& operator=(HeaderDecompressor&&) noexcept;
  ~HeaderDecompressor();

  // The fields of one compressed block. Fails on bytes zlib cannot inflate,
  // on a malformed uncompressed block, and once the blocks inflated past
  // their budget (kInflateAllowance above; it stops there, mid-block);
  // after such a failure the context is out of step with the peer's and
  // the connection must end. Otherwise a block that inflates beyond
  // kMaxHeaderBlockSize, or whose fields would be too large, is inflated
  // to its end all the same and fails with IsHeaderListTooLarge, the
  // context in step.
  Result<http::Header> Decompress(std::string_view block);

 private:
  struct Impl;
  explicit HeaderDecompressor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanesync::tunnel

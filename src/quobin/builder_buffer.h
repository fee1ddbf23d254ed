// The builder's growing byte buffer.
//
// When a write needs more room than there is, the capacity becomes the
// needed length plus that length clamped to 128 bytes..1 MiB: small values
// stay small, and a large one grows in bounded steps. The bytes live in a
// malloc'd block so that growing a large buffer can remap its pages rather
// than copy them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace corvanesync::quobin {

class builderBuffer {
 public:
  using value_type = uint8_t;

  builderBuffer() = default;
  builderBuffer(const builderBuffer&) = delete;
  builderBuffer& operator=(const builderBuffer&) = delete;
  ~builderBuffer();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

  void push_back(uint8_t b) {
    if (size_ == capacity_) reserveFor(1);
    data_[size_++] = b;
  }
  void append(const void* bytes, size_t n) {
    if (n == 0) return;
    if (capacity_ - size_ < n) reserveFor(n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  // Appends n zero bytes.
  void appendZeros(size_t n) {
    if (capacity_ - size_ < n) reserveFor(n);
    std::memset(data_ + size_, 0, n);
    size_ += n;
  }
  // Makes room for `extra` more bytes at once, so that a run of small
  // writes grows the buffer at most once.
  void reserve(size_t extra) {
    if (capacity_ - size_ < extra) reserveFor(extra);
  }
  // Drops the bytes from n on; n is at most size().
  void truncate(size_t n) { size_ = n; }
  void clear() { size_ = 0; }

 private:
  void reserveFor(size_t extra);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace corvanesync::quobin

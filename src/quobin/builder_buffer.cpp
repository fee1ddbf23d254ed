/*
 * Frees and enlarges the builder's malloc'd block; growth goes through realloc, which keeps the
 * bytes already written.
 */
#include "quobin/builder_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace corvanesync::quobin {
namespace {

constexpr size_t kMinGrowDelta = 128;
constexpr size_t kMaxGrowDelta = 1 << 20;

}  // namespace

builderBuffer::~builderBuffer() { std::free(data_); }

void builderBuffer::reserveFor(size_t extra) {
  const size_t needed = size_ + extra;
  const size_t capacity = needed + std::clamp(needed, kMinGrowDelta, kMaxGrowDelta);
  auto* grown = static_cast<uint8_t*>(std::realloc(data_, capacity));
  // On failure realloc leaves the old block allocated, so data_ keeps pointing at it for the
  // destructor.
  if (grown == nullptr) throw std::bad_alloc();
  data_ = grown;
  capacity_ = capacity;
}

}  // namespace corvanesync::quobin
